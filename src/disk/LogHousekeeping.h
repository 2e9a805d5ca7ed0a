// Old log files made small, and on request removed: production logs and message log files in the
// start-up folder that are older than [Logs] CompressAfterDays are compressed with gzip (the
// ".gz" file keeps the log's time and rights, and `gunzip` gives the log back byte for byte);
// those older than [Logs] DeleteAfterDays, when it is set, are deleted, compressed or not. Nothing
// else is ever deleted. A pass runs on a thread of its own at start-up and every hour after, and
// never touches a log that is still being written.
#pragma once

#include "StorageSettings.h"

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <functional>

namespace corvex {

class MessageLog;

// What one pass did.
struct HousekeepingResult {
    int compressed = 0;
    // Bytes of the logs compressed, and of what they became.
    qint64 bytesBefore = 0;
    qint64 bytesAfter = 0;
    int deleted = 0;
    // A log that could not be compressed or deleted, with the reason.
    struct Failure {
        QString path;
        QString error;
    };
    QList<Failure> failures;
};

class LogHousekeeping : public QObject {
    Q_OBJECT
public:
    static constexpr int IntervalMs = 60 * 60 * 1000;

    explicit LogHousekeeping(MessageLog& log, QObject* parent = nullptr);
    // Stops a running pass at its next file and waits for it.
    ~LogHousekeeping() override;

    void setKeeping(const LogKeeping& keeping) { m_keeping = keeping; }
    const LogKeeping& keeping() const { return m_keeping; }
    // The folder whose logs are kept (the start-up folder).
    void setFolder(const QString& folder) { m_folder = folder; }

    // A pass now and one every IntervalMs.
    void Start();
    // A pass now in the background, unless one is running.
    void RunNow();
    // Whether a pass is running.
    bool running() const { return m_running; }

    // One pass over folder as of now, on the calling thread; stops early once stop is set.
    static HousekeepingResult Pass(const QString& folder, const LogKeeping& keeping,
                                   const QDateTime& now, const std::atomic<bool>* stop = nullptr);
    // Whether the file name is one of the program's logs ("RuzUDi_*.log", "TRS_*.log"), or one
    // compressed (".log.gz").
    static bool IsLogName(const QString& name, bool compressed);

signals:
    // A pass ended and its lines are in the log.
    void passFinished(const corvex::HousekeepingResult& result);

private:
    void Report(const HousekeepingResult& result);

    MessageLog& m_log;
    LogKeeping m_keeping;
    QString m_folder;
    QTimer m_timer;
    QThreadPool m_thread;
    std::atomic<bool> m_stop{false};
    bool m_running = false;
    // Logs whose failure was reported once already.
    QSet<QString> m_reported;
};

} // namespace corvex

Q_DECLARE_METATYPE(corvex::HousekeepingResult)
