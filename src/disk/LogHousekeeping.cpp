/*
 * Goes through the logs of one folder by age, deleting or compressing them, on a pool thread, and
 * reports from the object's own thread. RunNow copies the folder and the limits into the task;
 * Pass works on those copies alone and returns a result, which a queued call brings back to be
 * logged and announced. Only the stop flag is shared between the two threads, and it is atomic;
 * m_running and m_reported stay on the object's thread.
 */
#include "LogHousekeeping.h"

#include "GzipFile.h"
#include "LogFileWriter.h"
#include "MessageLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace corvex {

namespace {

constexpr qint64 SecondsPerDay = 24 * 60 * 60;
const QString GzipSuffix = QStringLiteral(".gz");

// Strictly older, to the second: with 7 days a log 604800 seconds old is kept and one of 604801 is
// not. A time in the future gives a negative age and never counts as old.
bool OlderThan(const QFileInfo& file, int days, const QDateTime& now) {
    return file.lastModified().secsTo(now) > qint64(days) * SecondsPerDay;
}

// Decimal megabytes of 10^6 bytes with one digit: 1234567 gives "1.2".
QString Megabytes(qint64 bytes) {
    return QString::number(static_cast<double>(bytes) / 1e6, 'f', 1);
}

QString LogFiles(int count) {
    return count == 1 ? QStringLiteral("1 log file") : QStringLiteral("%1 log files").arg(count);
}

} // namespace

LogHousekeeping::LogHousekeeping(MessageLog& log, QObject* parent) : QObject(parent), m_log(log) {
    qRegisterMetaType<corvex::HousekeepingResult>();
    m_thread.setMaxThreadCount(1);
    m_timer.setInterval(IntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &LogHousekeeping::RunNow);
}

// The task uses this object and its stop flag, so it must have ended before the members go. A
// result still queued then is dropped by Qt together with the object.
LogHousekeeping::~LogHousekeeping() {
    m_stop = true;
    m_thread.waitForDone();
}

bool LogHousekeeping::IsLogName(const QString& name, bool compressed) {
    // The names of production logs and message log files, "_2", "_3", ... included.
    static const QRegularExpression plain(QStringLiteral("^(RuzUDi|TRS)_.+\\.log$"));
    static const QRegularExpression gzip(QStringLiteral("^(RuzUDi|TRS)_.+\\.log\\.gz$"));
    return (compressed ? gzip : plain).match(name).hasMatch();
}

void LogHousekeeping::Start() {
    RunNow();
    m_timer.start();
}

void LogHousekeeping::RunNow() {
    if (m_running || m_folder.isEmpty())
        return;
    m_running = true;
    m_thread.start([this, folder = m_folder, keeping = m_keeping] {
        const HousekeepingResult result =
            Pass(folder, keeping, QDateTime::currentDateTime(), &m_stop);
        QMetaObject::invokeMethod(
            this,
            [this, result] {
                // Cleared first, so that a slot of passFinished can start the next pass.
                m_running = false;
                Report(result);
                emit passFinished(result);
            },
            Qt::QueuedConnection);
    });
}

HousekeepingResult LogHousekeeping::Pass(const QString& folder, const LogKeeping& keeping,
                                         const QDateTime& now, const std::atomic<bool>* stop) {
    HousekeepingResult result;
    const QDir dir(folder);
    // The list is taken once, before anything changes, so the ".gz" files this pass makes are not
    // visited by it. Symbolic links are left out.
    const QFileInfoList files =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& file : files) {
        if (stop && stop->load())
            break;
        const QString name = file.fileName();
        const bool compressed = IsLogName(name, true);
        if (!compressed && !IsLogName(name, false))
            continue;
        const QString path = file.absoluteFilePath();
        // A log being written (and the empty file that holds its name until then) is not done.
        if (file.size() == 0 || LogFileWriter::Writing(path))
            continue;
        // Deletion is looked at first, so a log past both limits is not compressed in vain. With 7
        // and 30 days, a log of 40 days is deleted in either form, a plain one of 10 days is
        // compressed, and a ".gz" of 10 days stays.
        if (keeping.deleteAfterDays && OlderThan(file, *keeping.deleteAfterDays, now)) {
            if (QFile::remove(path))
                ++result.deleted;
            else
                result.failures.append({path, QFile(path).errorString()});
            continue;
        }
        if (compressed || !OlderThan(file, keeping.compressAfterDays, now))
            continue;
        QString error;
        qint64 after = 0;
        if (!GzipFile(path, path + GzipSuffix, &after, stop, &error)) {
            // A compression broken off by the stop is no failure of the log; the next round of the
            // loop ends the pass.
            if (!(stop && stop->load()))
                result.failures.append({path, error});
            continue;
        }
        QFile original(path);
        if (!original.remove()) {
            // Both stay: the log is whole either way.
            result.failures.append({path, original.errorString()});
            continue;
        }
        ++result.compressed;
        // QFileInfo still holds the size it read before the log was removed.
        result.bytesBefore += file.size();
        result.bytesAfter += after;
    }
    return result;
}

void LogHousekeeping::Report(const HousekeepingResult& result) {
    const QString folder = QDir::toNativeSeparators(m_folder);
    if (result.compressed > 0)
        m_log.InfoMsg(
            QStringLiteral("Compressed %1 older than %2 days in %3 (%4 MB to %5 MB).")
                .arg(LogFiles(result.compressed))
                .arg(m_keeping.compressAfterDays)
                .arg(folder, Megabytes(result.bytesBefore), Megabytes(result.bytesAfter)));
    if (result.deleted > 0 && m_keeping.deleteAfterDays)
        m_log.InfoMsg(QStringLiteral("Deleted %1 older than %2 days from %3.")
                          .arg(LogFiles(result.deleted))
                          .arg(*m_keeping.deleteAfterDays)
                          .arg(folder));
    // Every hour would bring the same failure again: each log's is told once.
    for (const HousekeepingResult::Failure& failure : result.failures) {
        if (m_reported.contains(failure.path))
            continue;
        // Remembered for the life of the object, by path, even if the reason changes later.
        m_reported.insert(failure.path);
        m_log.InfoMsg(QStringLiteral("The old log file %1 could not be compressed or deleted: %2")
                          .arg(QDir::toNativeSeparators(failure.path), failure.error));
    }
}

} // namespace corvex
