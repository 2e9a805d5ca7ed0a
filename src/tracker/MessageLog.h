// The message log the operator reads: time-stamped lines with or without a channel prefix and
// plain lines, kept in order. A station in stand-alone production writes millions of lines over
// days, so the log lives in an append-only spool file of the run, written as the lines come (the
// lines of one event together, before the event loop turns again), so that it survives a crash;
// memory holds only the newest lines, as many as the window shows. The message log file at close
// and the production logs are copied from the spool as it stood when they were asked for. Without a
// spool (none opened, or one that can no longer be written) the log has only the lines in memory.
#pragma once

#include "LogFileWriter.h"
#include "LogSpool.h"
#include "TimeFormat.h"

#include <QObject>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <deque>
#include <functional>

namespace corvex {

// Where the log stood at one moment, for a later file of the lines written since.
struct LogMark {
    // Lines of the log before the mark.
    qint64 line = 0;
    // Bytes of those lines in the spool; -1 when the spool did not take them.
    qint64 byte = 0;
    // How often the log had been cleared: a mark from before a clear stands for the start.
    quint64 clears = 0;
};

class MessageLog : public QObject {
    Q_OBJECT
public:
    // Lines held in memory and shown in the window, unless the settings say otherwise.
    static constexpr int DefaultViewLines = 10000;
    static constexpr int MaxViewLines = 1000000;
    // [MessageLog] ViewLines of the program's settings file (at most MaxViewLines); the default
    // when it is missing or not a number of 1 or more.
    static int ViewLinesFromSettings();

    explicit MessageLog(QObject* parent = nullptr);
    // Waits for the log files still being written.
    ~MessageLog() override;

    void setClock(Clock clock);
    void setLocale(const QLocale& locale);
    QDateTime now() const { return m_clock(); }
    const QLocale& locale() const { return m_locale; }

    // How many of the newest lines stay in memory (and in the window's view).
    void setViewLimit(int lines);
    int viewLimit() const { return m_viewLimit; }

    // Writes the lines from now on to a new spool file in folder as well. When it cannot be
    // made, says so once (a log line and standard error) and goes on in memory; false then.
    bool OpenSpool(const QString& folder);
    bool spoolWritable() const { return m_spool.writable(); }
    // The folder of the spool asked for (empty before OpenSpool), whether or not it could be made.
    const QString& spoolFolder() const { return m_spoolFolder; }
    // Empty without a spool, and once it was retired.
    QString spoolPath() const { return m_spool.isOpen() ? m_spool.path() : QString(); }
    // Bytes of the lines in the spool file (0 without one).
    qint64 spoolBytes() const { return m_spool.isOpen() ? m_spool.size() : 0; }
    // Turns the spools that earlier runs left behind in the spool folder into message log files
    // in directory, with one line for each file written. Returns the files written.
    QStringList RecoverSpools(const QString& directory);
    // The run has closed with its log saved: the spool file goes at once, so that no later
    // start saves it again; the log can still be read (and printed) from it.
    void RetireSpool();

    // "> " + time + " " + text.
    void InfoMsg(const QString& text);
    // "> " + time + " Chip n : " + text.
    void ChannelMsg(int channel, const QString& text);
    // The line ChannelMsg writes, for those who write one without the log (the last words).
    static QString ChannelLine(const QString& time, int channel, const QString& text);
    // The text as it stands, without time.
    void PlainLine(const QString& text);
    // Empties the log; the spool starts again empty.
    void Clear();

    // Lines since the log was last cleared, all of them.
    int lineCount() const { return static_cast<int>(m_count); }
    // Every line since the log was last cleared, read back from the spool (a line that itself
    // holds a '\n' comes back as two). Without a spool, the lines still held in memory.
    QStringList lines() const;
    // The newest lines, at most viewLimit(): what the window shows.
    QStringList recentLines() const;

    // What a log file of the log as it stands now holds.
    LogSnapshot Snapshot() const;
    // The log as it stands now, for SnapshotSince.
    LogMark Mark() const;
    // What a log file of the lines written since the mark holds (since the start when the log
    // was cleared after the mark).
    LogSnapshot SnapshotSince(const LogMark& mark) const;
    // Writes every line to a text file ("\n" after each), replacing it. Returns false (with the
    // reason) when the file cannot be written completely.
    bool SaveToFile(const QString& path, QString* error = nullptr) const;
    // The same, of the log as it stands now, but the copying runs on a thread of the log's own
    // so that a long log does not hold up the caller: a file that cannot be created is reported
    // at once (false and error), one that fails later through onFailed on this object's thread.
    bool SaveToFileInBackground(const QString& path, QString* error,
                                std::function<void(const QString& error)> onFailed);
    // The same with the snapshot given.
    bool SaveToFileInBackground(const QString& path, LogSnapshot snapshot, QString* error,
                                std::function<void(const QString& error)> onFailed);
    // Waits until every file asked for in the background is written.
    void WaitForFiles();

signals:
    void lineAppended(const QString& line);
    // A channel line, as its text without time and prefix (for listeners that follow what each
    // channel last showed, such as the production records).
    void channelLineAppended(int channel, const QString& text);
    void cleared();
    // The spool file changed (opened, started again by a clear, retired) or the locale its times
    // are written in: for those who write lines into it without the log (the last words).
    void spoolChanged();

private:
    QString timeText();
    // OpenSpool without its signal.
    bool StartSpool(const QString& folder);
    void ReportSpoolFailure(const QString& error);
    // Writes the lines that wait for the spool.
    void FlushSpool();
    void SyncSpool();

    Clock m_clock;
    bool m_systemClock = true;
    QLocale m_locale = QLocale::system();
    QString m_timeFormat;
    qint64 m_timeSecond = -1;
    QString m_timeText;

    int m_viewLimit = DefaultViewLines;
    // The newest lines; the first of them is line number m_count - m_recent.size().
    std::deque<QString> m_recent;
    qint64 m_count = 0;
    quint64 m_clears = 0;

    LogSpool m_spool;
    QString m_spoolFolder;
    // Lines of the log in the spool, from the first on: all of them but those waiting, until a
    // write failed.
    qint64 m_spoolLines = 0;
    // Lines waiting for the spool: written together when the thread's event loop turns again
    // (one write for all the lines one event brought), or at once without an event loop.
    QByteArray m_pending;
    qint64 m_pendingLines = 0;
    bool m_batching = false;
    bool m_spoolReported = false;

    // Background copies and spool flushes, one at a time and in order.
    QThreadPool m_files;
    QTimer m_syncTimer;
    qint64 m_syncedSize = 0;
    std::atomic<bool> m_syncing{false};
};

} // namespace corvex
