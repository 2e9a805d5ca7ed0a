/*
 * Holds one record per channel under a mutex and turns those still armed into aborted ones when
 * the process is being ended. Arm fills a channel's slot; Disarm empties it and tells whether
 * HandOver took the record first. HandOver empties the slots, writes the lines, then passes the
 * records to the sink, keeping the lock throughout and measuring its waits against one deadline.
 */
#include "LastWords.h"

#include "MessageLog.h"
#include "TimeFormat.h"

#include <QFile>
#include <chrono>
#include <thread>
#include <utility>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#else
#include <cstdio>
#endif

namespace corvex {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Straight to the descriptor: the stuck thread may hold the lock of a stdio stream.
void WriteAll(int fd, const QByteArray& bytes) {
#ifdef Q_OS_UNIX
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<std::size_t>(left));
        // A signal came before any byte was written: the same bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // A write may take only part: if 60 of 100 bytes went, the next call starts at byte 60
        // with 40 left.
        data += n;
        left -= n;
    }
#else
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()),
                fd == 2 ? stderr : stdout);
#endif
}

void AppendToFile(const QString& path, const QByteArray& bytes) {
#ifdef Q_OS_UNIX
    // A descriptor of its own: the spool's one belongs to the GUI thread. The spool is only
    // appended to, so lines written here land after the lines it already holds.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // Without O_CREAT a missing spool is not made anew; its lines are skipped here.
    if (fd < 0)
        return;
    WriteAll(fd, bytes);
    ::close(fd);
#else
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(bytes);
#endif
}

int RemainingMs(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
            .count();
    // Never negative: a deadline passed by 5 ms gives 0, and 2.7 ms left gives 2.
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

QString AbortedLine(const QString& reason) {
    return QStringLiteral("Operation aborted: %1.").arg(reason);
}

void LastWords::Arm(int channel, const ChipEvent& event) {
    const std::lock_guard lock(m_mutex);
    // Channels count from 1 and slots from 0, so channel must lie in 1 to ChannelCount.
    const auto i = static_cast<std::size_t>(channel - 1);
    m_armed[i] = event;
    // A flag left from an earlier hand-over would make this operation's Disarm return true.
    m_handedOver[i] = false;
}

bool LastWords::Disarm(int channel) {
    const std::lock_guard lock(m_mutex);
    const auto i = static_cast<std::size_t>(channel - 1);
    m_armed[i].reset();
    // Read and cleared together, so a second Disarm returns false.
    return std::exchange(m_handedOver[i], false);
}

bool LastWords::armed(int channel) const {
    const std::lock_guard lock(m_mutex);
    return m_armed[static_cast<std::size_t>(channel - 1)].has_value();
}

void LastWords::setSpool(const QString& path, const QLocale& locale) {
    const std::lock_guard lock(m_mutex);
    m_spoolPath = path;
    m_locale = locale;
}

void LastWords::setRecords(RecordsSink sink) {
    const std::lock_guard lock(m_mutex);
    m_records = std::move(sink);
}

int LastWords::HandOver(const QString& reason, int timeoutMs) {
    const SteadyClock::time_point deadline =
        SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    // The GUI thread holds the lock for a moment only; should it never give it back, nothing is
    // said rather than the bound missed.
    std::unique_lock lock(m_mutex, std::defer_lock);
    // The lock is tried before the clock is read, so even a timeout of 0 allows one attempt.
    while (!lock.try_lock()) {
        if (SteadyClock::now() >= deadline)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const QString text = AbortedLine(reason);
    const QDateTime now = QDateTime::currentDateTime();
    const QString time = LongTime(now.time(), m_locale);
    std::vector<ChipEvent> events;
    QByteArray lines;
    for (std::size_t i = 0; i < m_armed.size(); ++i) {
        std::optional<ChipEvent>& armed = m_armed[i];
        if (!armed)
            continue;
        ChipEvent event = std::move(*armed);
        armed.reset();
        m_handedOver[i] = true;
        event.timeUtc = now.toUTC();
        event.ok = false;
        event.status.reset();
        event.failureLine = text;
        event.endState = EndState::Aborted;
        lines += (MessageLog::ChannelLine(time, event.channel, text) + u'\n').toUtf8();
        events.push_back(std::move(event));
    }
    if (events.empty())
        return 0;
    if (!m_spoolPath.isEmpty())
        AppendToFile(m_spoolPath, lines);
    WriteAll(2, lines);
    // The lines are out before this wait begins. The sink gets only the time left: of 2000 ms with
    // 300 used, 1700.
    if (m_records && !m_records(events, RemainingMs(deadline))) {
        WriteAll(2, QByteArrayLiteral("corvex-programmer: the records of these chips could not be "
                                      "stored in time\n"));
        return 0;
    }
    // Without a sink the result is 0, although the lines were written.
    return m_records ? static_cast<int>(events.size()) : 0;
}

} // namespace corvex
