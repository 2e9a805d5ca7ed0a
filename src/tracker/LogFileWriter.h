// Writing the message log into a log file (the message log file at close, the production logs,
// a log recovered from an interrupted run) without holding the log in memory: the file's content
// is a snapshot, the run's spool as it stood when the file was asked for (from its start, or from
// where the previous production log ended) plus any lines still held only in memory, copied by
// the kernel where it can. The file is created under a temporary name beside its own at once, so
// that a folder that cannot take it is known before any copying, and takes its name only when it
// is whole and on the disk: a reader never sees half a log, and a file of the same name is
// replaced in one step.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <utility>

namespace corvex {

// The bytes of a log file-to-be: the bytes from `from` up to `to` behind a descriptor of its own
// (so the spool may go on growing, be cleared or be removed meanwhile), then `tail`.
class LogSnapshot {
public:
    LogSnapshot() = default;
    // Takes ownership of fd (closed with the snapshot); fd may be -1 when there are no bytes.
    LogSnapshot(int fd, qint64 bytes, QByteArray tail)
        : LogSnapshot(fd, 0, bytes, std::move(tail)) {}
    LogSnapshot(int fd, qint64 from, qint64 to, QByteArray tail);
    ~LogSnapshot();
    LogSnapshot(LogSnapshot&& other) noexcept;
    LogSnapshot& operator=(LogSnapshot&& other) noexcept;
    LogSnapshot(const LogSnapshot&) = delete;
    LogSnapshot& operator=(const LogSnapshot&) = delete;

    qint64 size() const { return m_to - m_from + m_tail.size(); }

    // Hands the bytes in order, in pieces, to sink; stops and returns false when sink does or a
    // read fails (error says why).
    bool ForEachPiece(const std::function<bool(const char* data, qint64 size)>& sink,
                      QString* error = nullptr) const;
    // Every byte in one array: for small logs and for reading the lines back.
    bool ReadAll(QByteArray& out, QString* error = nullptr) const;
    // Writes the bytes to the end of an open file: a large log's whole blocks by direct writes
    // from the spool's pages, the rest by the kernel's file copy where the two file systems allow
    // it, by hand otherwise.
    bool CopyTo(int outFd, QString* error = nullptr) const;

private:
    int m_fd = -1;
    qint64 m_from = 0;
    qint64 m_to = 0;
    QByteArray m_tail;
};

class LogFileWriter {
public:
    LogFileWriter() = default;
    // An unfinished file is removed.
    ~LogFileWriter();
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    // Creates the temporary file in path's folder. False with the reason when it cannot be made.
    bool Create(const QString& path, QString* error = nullptr);
    // Copies the snapshot into the temporary file and flushes it to the disk. Any thread.
    bool Fill(const LogSnapshot& snapshot, QString* error = nullptr);
    // Gives the filled file the path given to Create, replacing a file of that name (and taking
    // that file's permissions). Any thread.
    bool Commit(QString* error = nullptr);
    // Fills the temporary file by write, then flushes it to the disk. Any thread.
    bool Fill(const std::function<bool(int fd, QString* error)>& write, QString* error = nullptr);
    // Create, Fill and Commit in one.
    bool Write(const QString& path, const LogSnapshot& snapshot, QString* error = nullptr);

    const QString& path() const { return m_path; }

    // Whether a writer is filling a file of this path now (from Create until Commit or until it
    // gives up): housekeeping leaves such a name alone. Any thread.
    static bool Writing(const QString& path);

private:
    void Discard();
    void SetWriting(bool writing);

    QString m_path;
    QByteArray m_tempPath;
    int m_fd = -1;
    int m_keepMode = -1;
    bool m_registered = false;
};

} // namespace corvex
