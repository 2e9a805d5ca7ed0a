/*
 * Numbers the log's lines from the last clear and keeps each in up to three places: the spool on
 * disk, a buffer of bytes waiting for it, and a bounded deque of the newest lines. PlainLine is
 * where a line enters; FlushSpool moves the waiting bytes to the spool, and m_spoolLines,
 * m_pendingLines and m_count tell which place holds which line. SnapshotSince joins the three by
 * those numbers, and files and read-backs are built from its result. A pool of one thread does the
 * slow disk work, taking snapshots and descriptors of its own, while the counters stay with the
 * caller's thread.
 */
#include "MessageLog.h"

#include "ProgramSettings.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>

namespace corvex {

namespace {

// How often lines written to the spool are pushed through to the disk, so that a power cut
// loses at most this much of the log.
constexpr int SpoolSyncMs = 2000;
// Lines waiting for the spool are written at the latest when they reach this size.
constexpr qsizetype MaxPendingBytes = 64 * 1024;

// Must give the same bytes as PlainLine puts into m_pending, since snapshots join the two.
QByteArray LineBytes(const QString& line) {
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    return bytes;
}

} // namespace

int MessageLog::ViewLinesFromSettings() {
    const auto settings = ProgramSettings();
    bool ok = false;
    const int lines = settings->value(QStringLiteral("MessageLog/ViewLines")).toInt(&ok);
    // A stored 0 or "abc" gives 10000, and 2000000 is cut to 1000000.
    return ok && lines >= 1 ? std::min(lines, MaxViewLines) : DefaultViewLines;
}

MessageLog::MessageLog(QObject* parent)
    : QObject(parent), m_clock(SystemClock()), m_timeFormat(LongTimeFormat(m_locale)) {
    // With one thread, jobs run in the order they were started, and two copies don't compete for
    // the disk.
    m_files.setMaxThreadCount(1);
    m_syncTimer.setInterval(SpoolSyncMs);
    connect(&m_syncTimer, &QTimer::timeout, this, &MessageLog::SyncSpool);
}

MessageLog::~MessageLog() {
    // The waiting lines go out first. The wait must come before the members go, because a queued
    // job uses this object and m_syncing.
    FlushSpool();
    m_syncTimer.stop();
    m_files.waitForDone();
}

void MessageLog::setClock(Clock clock) {
    m_clock = std::move(clock);
    m_systemClock = false;
    // No current second equals -1, so the next line formats its time afresh.
    m_timeSecond = -1;
}

void MessageLog::setLocale(const QLocale& locale) {
    m_locale = locale;
    m_timeFormat = LongTimeFormat(locale);
    m_timeSecond = -1;
    emit spoolChanged();
}

void MessageLog::setViewLimit(int lines) {
    m_viewLimit = std::clamp(lines, 1, MaxViewLines);
    // Drops the oldest lines without touching m_count, so the first line held keeps its number,
    // m_count - m_recent.size().
    while (static_cast<int>(m_recent.size()) > m_viewLimit)
        m_recent.pop_front();
}

QString MessageLog::timeText() {
    // Formatting a time with the locale's pattern costs far more than the rest of a line, and
    // hundreds of lines a second share one time text.
    if (!m_systemClock)
        return m_locale.toString(m_clock().time(), m_timeFormat);
    // Times 5120 ms and 5980 ms both give second 5 and share one text. A clock that was set skips
    // this cache and is asked for each line.
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = ms / 1000;
    if (second != m_timeSecond) {
        m_timeSecond = second;
        m_timeText =
            m_locale.toString(QDateTime::fromMSecsSinceEpoch(second * 1000).time(), m_timeFormat);
    }
    return m_timeText;
}

void MessageLog::InfoMsg(const QString& text) {
    PlainLine(QStringLiteral("> ") + timeText() + u' ' + text);
}

void MessageLog::ChannelMsg(int channel, const QString& text) {
    PlainLine(ChannelLine(timeText(), channel, text));
    emit channelLineAppended(channel, text);
}

QString MessageLog::ChannelLine(const QString& time, int channel, const QString& text) {
    return QStringLiteral("> ") + time + QStringLiteral(" Chip ") + QString::number(channel) +
           QStringLiteral(" : ") + text;
}

void MessageLog::PlainLine(const QString& text) {
    ++m_count;
    m_recent.push_back(text);
    if (static_cast<int>(m_recent.size()) > m_viewLimit)
        m_recent.pop_front();
    // Buffered before lineAppended is emitted, so a slot that takes a snapshot finds the line in
    // it, and a line logged by a slot lands after this one.
    if (m_spool.writable()) {
        m_pending += text.toUtf8();
        m_pending += '\n';
        ++m_pendingLines;
    }
    emit lineAppended(text);
    if (!m_batching || m_pending.size() >= MaxPendingBytes)
        FlushSpool();
}

void MessageLog::FlushSpool() {
    if (m_pending.isEmpty())
        return;
    // Emptied before the write: a failure is reported through InfoMsg, which comes back here and
    // must not find the same bytes again.
    const QByteArray bytes = std::exchange(m_pending, {});
    const qint64 lines = std::exchange(m_pendingLines, 0);
    // The bytes are dropped, but m_spoolLines stays put, so snapshots look for these lines in
    // memory.
    if (!m_spool.writable())
        return;
    QString error;
    // Append takes the whole batch or cuts the file back, so the line count moves by all of the
    // batch or by nothing.
    if (m_spool.Append(bytes, &error))
        m_spoolLines += lines;
    else
        ReportSpoolFailure(error);
}

void MessageLog::Clear() {
    // Dropped before Restart, or lines from before the clear would reach the new file.
    m_pending.clear();
    m_pendingLines = 0;
    m_recent.clear();
    m_count = 0;
    // Makes marks taken earlier stand for the start, as their line and byte numbers belong to the
    // old file.
    ++m_clears;
    m_spoolLines = 0;
    m_syncedSize = 0;
    // A spool whose write failed is still open, so a clear gives it a new file and it can take
    // lines again.
    if (m_spool.isOpen()) {
        QString error;
        if (!m_spool.Restart(&error))
            ReportSpoolFailure(error);
    }
    emit cleared();
    emit spoolChanged();
}

void MessageLog::RetireSpool() {
    m_spool.Remove();
    emit spoolChanged();
}

bool MessageLog::OpenSpool(const QString& folder) {
    const bool opened = StartSpool(folder);
    emit spoolChanged();
    return opened;
}

bool MessageLog::StartSpool(const QString& folder) {
    m_spoolFolder = folder;
    QString error;
    if (!m_spool.Open(folder, &error)) {
        ReportSpoolFailure(error);
        return false;
    }
    // Lines written before the spool existed go first, so that it holds the whole log (as far as
    // memory still has it).
    m_spoolLines = m_count - static_cast<qint64>(m_recent.size());
    // With m_count 12 and 10 lines in memory, the count starts at 2 and ends at 12, equal to
    // m_count. If an append fails, it stops at the last line written, and snapshots take the rest
    // from memory.
    for (const QString& line : m_recent) {
        if (!m_spool.Append(LineBytes(line), &error)) {
            ReportSpoolFailure(error);
            return false;
        }
        ++m_spoolLines;
    }
    if (QAbstractEventDispatcher* dispatcher = thread()->eventDispatcher()) {
        m_syncTimer.start();
        // Every event loop turn starts with this signal: the lines of the events before it go
        // out in one write.
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &MessageLog::FlushSpool,
                Qt::UniqueConnection);
        m_batching = true;
    }
    return true;
}

void MessageLog::ReportSpoolFailure(const QString& error) {
    if (m_spoolReported)
        return;
    // Set before InfoMsg, whose own flush may fail and come back here.
    m_spoolReported = true;
    const QString where = m_spool.path().isEmpty() ? m_spoolFolder : m_spool.path();
    const QString text = QStringLiteral("The message log cannot be written to %1 (%2); "
                                        "only its last %3 lines are kept from here on.")
                             .arg(QDir::toNativeSeparators(where), error)
                             .arg(m_viewLimit);
    std::fprintf(stderr, "%s\n", qPrintable(text));
    InfoMsg(text);
}

void MessageLog::SyncSpool() {
    FlushSpool();
    // While a sync is queued or running no second one is added, and m_syncedSize stays as it was,
    // so a later tick tries again.
    if (!m_spool.writable() || m_spool.size() == m_syncedSize || m_syncing.load())
        return;
    // The job needs a descriptor of its own, because a clear closes the spool's while the job may
    // still wait.
    const int fd = m_spool.DuplicateFd();
    if (fd < 0)
        return;
    m_syncedSize = m_spool.size();
    // Set before the start: a quick job could otherwise reset it first, leaving it true and ending
    // all later syncs.
    m_syncing = true;
    m_files.start([this, fd] {
        ::fdatasync(fd);
        ::close(fd);
        m_syncing = false;
    });
}

QStringList MessageLog::RecoverSpools(const QString& directory) {
    QStringList written;
    if (m_spoolFolder.isEmpty())
        return written;
    // This run's own spool is locked and so passed over. A spool too short for a file comes back
    // with neither log nor error and is not mentioned.
    for (const RecoveredSpool& spool : corvex::RecoverSpools(m_spoolFolder, directory, m_locale)) {
        if (!spool.log.isEmpty()) {
            InfoMsg(QStringLiteral("The message log of a run that did not close was saved to %1")
                        .arg(QDir::toNativeSeparators(spool.log)));
            written << spool.log;
        } else if (!spool.error.isEmpty()) {
            const QString text =
                QStringLiteral("The message log of a run that did not close (%1) could not be "
                               "saved: %2")
                    .arg(QDir::toNativeSeparators(spool.spool), spool.error);
            std::fprintf(stderr, "%s\n", qPrintable(text));
            InfoMsg(text);
        }
    }
    return written;
}

LogSnapshot MessageLog::Snapshot() const {
    return SnapshotSince(LogMark{0, 0, m_clears});
}

LogMark MessageLog::Mark() const {
    // The byte where the next line will start once the waiting ones are written: 900 in the spool
    // and 100 waiting give 1000.
    return LogMark{m_count, m_spool.writable() ? m_spool.size() + m_pending.size() : -1, m_clears};
}

LogSnapshot MessageLog::SnapshotSince(const LogMark& since) const {
    const LogMark mark = since.clears == m_clears ? since : LogMark{0, 0, m_clears};
    // The spool holds the lines before m_spoolLines (those that reached it), m_pending the next
    // m_pendingLines, memory the newest m_recent.size(). The mark's bytes are good as long as
    // every line up to it reached the spool.
    int fd = -1;
    qint64 from = 0;
    qint64 to = 0;
    qint64 firstInMemory = 0;
    if (m_spool.isOpen()) {
        to = m_spool.size();
        firstInMemory = m_spoolLines;
        // A mark whose waiting lines failed to reach the spool lies beyond m_spoolLines and is
        // refused here.
        if (mark.line <= m_spoolLines && mark.byte >= 0 && mark.byte <= to) {
            fd = m_spool.DuplicateFd();
            from = mark.byte;
        }
    }
    QByteArray tail;
    if (mark.line <= firstInMemory) {
        tail = m_pending;
    } else if (mark.line < firstInMemory + m_pendingLines) {
        qsizetype at = 0;
        for (qint64 skip = mark.line - firstInMemory; skip > 0; --skip)
            at = m_pending.indexOf('\n', at) + 1;
        tail = m_pending.mid(at);
    }
    firstInMemory += m_pendingLines;
    // Then, from memory, all of the lines without a spool or those after a failed write.
    const qint64 firstRecent = m_count - static_cast<qint64>(m_recent.size());
    for (qint64 i = std::max({firstInMemory, firstRecent, mark.line}); i < m_count; ++i)
        tail += LineBytes(m_recent[static_cast<std::size_t>(i - firstRecent)]);
    return LogSnapshot(fd, from, to, std::move(tail));
}

QStringList MessageLog::lines() const {
    QByteArray all;
    // An unreadable spool still yields the newest lines.
    if (!Snapshot().ReadAll(all))
        return recentLines();
    QStringList result;
    result.reserve(lineCount());
    qsizetype from = 0;
    while (from < all.size()) {
        qsizetype end = all.indexOf('\n', from);
        if (end < 0)
            end = all.size();
        result.append(QString::fromUtf8(all.constData() + from, end - from));
        from = end + 1;
    }
    return result;
}

QStringList MessageLog::recentLines() const {
    return QStringList(m_recent.begin(), m_recent.end());
}

bool MessageLog::SaveToFile(const QString& path, QString* error) const {
    LogFileWriter writer;
    // The snapshot includes the waiting lines, so no flush is needed first.
    return writer.Write(path, Snapshot(), error);
}

bool MessageLog::SaveToFileInBackground(const QString& path, QString* error,
                                        std::function<void(const QString&)> onFailed) {
    return SaveToFileInBackground(path, Snapshot(), error, std::move(onFailed));
}

bool MessageLog::SaveToFileInBackground(const QString& path, LogSnapshot snapshot, QString* error,
                                        std::function<void(const QString&)> onFailed) {
    auto writer = std::make_shared<LogFileWriter>();
    if (!writer->Create(path, error))
        return false;
    // A snapshot can be moved but not copied; behind a shared pointer, the lambda holding it can
    // be copied.
    auto shared = std::make_shared<LogSnapshot>(std::move(snapshot));
    m_files.start([this, writer, snapshot = std::move(shared), onFailed = std::move(onFailed)] {
        QString failure;
        if (writer->Fill(*snapshot, &failure) && writer->Commit(&failure))
            return;
        if (onFailed)
            QMetaObject::invokeMethod(
                this, [onFailed, failure] { onFailed(failure); }, Qt::QueuedConnection);
    });
    return true;
}

void MessageLog::WaitForFiles() {
    // Waits for a queued spool sync too. A failure's onFailed may still be waiting in the event
    // loop on return.
    m_files.waitForDone();
}

} // namespace corvex
