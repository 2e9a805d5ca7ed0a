// The message log of this run on disk, line by line as it is written: one append-only file in the
// user's cache folder, locked for as long as the run holds it. A run that ends without closing
// (a crash, a power cut, a kill) leaves its file behind, and the next start finds it unlocked and
// turns it into a message log file. The name holds the start time and the process id, and the
// lock keeps two programs that share the folder from ever taking each other's file.
#pragma once

#include <QList>
#include <QLocale>
#include <QString>

namespace corvex {

// A message log of this many lines or fewer leaves no message log file.
inline constexpr int MaxLinesWithoutLogFile = 6;

class LogSpool {
public:
    LogSpool() = default;
    // Closes the file and leaves it where it is, unless Remove was called.
    ~LogSpool();
    LogSpool(const LogSpool&) = delete;
    LogSpool& operator=(const LogSpool&) = delete;

    // Creates and locks a new spool file in folder (made, readable by the user only, when
    // missing). False with the reason when it cannot.
    bool Open(const QString& folder, QString* error = nullptr);
    bool isOpen() const { return m_fd >= 0; }
    bool writable() const { return m_fd >= 0 && !m_failed; }
    const QString& path() const { return m_path; }
    // Bytes of the whole lines in the file.
    qint64 size() const { return m_size; }

    // Appends one line's bytes, its '\n' included. When the write fails the file is cut back to
    // its last whole line and takes no further lines; false with the reason.
    bool Append(const QByteArray& line, QString* error = nullptr);
    // A descriptor of the file for a reader of its own (the caller closes it); -1 when closed.
    int DuplicateFd() const;
    // Puts a new, empty file in place of this one (the log was cleared). A reader holding a
    // descriptor of the old file keeps its bytes. False with the reason when no new file could be
    // made; the old one is gone either way.
    bool Restart(QString* error = nullptr);
    // Removes the file's name: the run has closed with its log saved, and no later start is to
    // save it again. The open file still serves readers and takes lines until it is closed.
    void Remove();

    // The spool folder in the user's cache folder.
    static QString DefaultFolder();

private:
    bool OpenNext(QString* error);
    void Close();

    QString m_folder;
    QString m_stem;
    QString m_path;
    int m_fd = -1;
    int m_serial = 0;
    qint64 m_size = 0;
    bool m_failed = false;
};

// What became of one spool left behind by a run that ended without closing.
struct RecoveredSpool {
    QString spool;
    // The message log file written from it; empty when the spool held six lines or fewer (as at
    // close, no file) or could not be written (error says why; the spool stays for a next try).
    QString log;
    QString error;
};

// Turns every spool in folder that no running program holds into a message log file in
// directory, named as at close after the spool's last change, never replacing a file ("_2",
// "_3", ... before ".log" when the name is taken), and removes it once written. A spool of six
// lines or fewer is removed without a file, as such a log is at close.
QList<RecoveredSpool> RecoverSpools(const QString& folder, const QString& directory,
                                    const QLocale& locale = QLocale::system());

} // namespace corvex
