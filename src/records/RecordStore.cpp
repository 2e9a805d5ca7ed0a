#include "RecordStore.h"

#include "RecordForwarder.h"
#include "RecordWriter.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>

namespace corvex::records {

namespace {

constexpr int OpenTimeoutMs = 30000;
// How long Close waits for the last write to the local file (a disk that hangs).
constexpr int CloseFlushMs = 10000;
// How long the forwarder has after its grace before its connection is shut.
constexpr int AbortMarginMs = 1000;
constexpr int WatchdogMs = 1000;

// Runs f on target's thread; the future holds its result once it ran.
template <typename F> auto Post(QObject* target, F f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    QMetaObject::invokeMethod(
        target, [promise, f]() mutable { promise->set_value(f()); }, Qt::QueuedConnection);
    return future;
}

template <typename R> bool Ready(std::future<R>& future, int timeoutMs) {
    return future.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

} // namespace

RecordStore::RecordStore(Config config, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_handOver(this), m_watchdog(this) {
    m_handOver.setSingleShot(true);
    m_handOver.setInterval(0);
    connect(&m_handOver, &QTimer::timeout, this, [this] { HandOver(false); });
    m_watchdog.setInterval(WatchdogMs);
    connect(&m_watchdog, &QTimer::timeout, this, [this] {
        if (m_forwarder && m_forwarder->callOverdue())
            m_forwarder->Abort();
    });
    qRegisterMetaType<corvex::records::DuplicateSerial>();
}

RecordStore::~RecordStore() {
    Close();
}

bool RecordStore::Open(QString* error) {
    if (m_open || m_closed || m_config.target == Target::Off) {
        if (m_config.target == Target::Off)
            *error = QStringLiteral("records are off");
        return m_open;
    }
    m_writerThread = std::make_unique<QThread>();
    m_writerThread->setObjectName(QStringLiteral("records-writer"));
    m_writer = new RecordWriter(m_state, m_config.localPath, m_config.station);
    m_writer->moveToThread(m_writerThread.get());
    connect(m_writer, &RecordWriter::duplicateSerial, this, &RecordStore::duplicateSerial);
    connect(m_writer, &RecordWriter::writeFailed, this, &RecordStore::writeFailed);
    connect(m_writer, &RecordWriter::writeRecovered, this, &RecordStore::writeRecovered);
    m_writerThread->start();

    auto opened = Post(m_writer, [writer = m_writer]() {
        QString reason;
        const bool ok = writer->Open(&reason);
        return std::pair{ok, reason};
    });
    std::optional<std::pair<bool, QString>> result;
    if (Ready(opened, OpenTimeoutMs))
        result = opened.get();
    if (!result || !result->first) {
        m_openError = result ? result->second
                             : QStringLiteral("the records file did not open within %1 s")
                                   .arg(OpenTimeoutMs / 1000);
        *error = m_openError;
        Close();
        return false;
    }
    m_history = m_writer->history();

    if (m_config.target == Target::Postgres) {
        m_forwarderThread = std::make_unique<QThread>();
        m_forwarderThread->setObjectName(QStringLiteral("records-forwarder"));
        m_forwarder =
            new RecordForwarder(m_state, m_config.localPath, m_config.postgres, m_writer->storeId(),
                                m_config.station, m_config.keepLocalDays);
        m_forwarder->moveToThread(m_forwarderThread.get());
        connect(m_writer, &RecordWriter::committed, m_forwarder, &RecordForwarder::Wake);
        connect(m_forwarder, &RecordForwarder::lineDown, this, &RecordStore::lineDown);
        connect(m_forwarder, &RecordForwarder::lineRefused, this, &RecordStore::lineRefused);
        connect(m_forwarder, &RecordForwarder::lineUp, this, &RecordStore::lineUp);
        connect(m_forwarder, &RecordForwarder::duplicateSerial, this,
                &RecordStore::duplicateSerial);
        connect(m_forwarder, &RecordForwarder::stationShared, this, &RecordStore::stationShared);
        connect(m_forwarder, &RecordForwarder::storeCopied, this, &RecordStore::storeCopied);
        connect(m_forwarder, &RecordForwarder::resending, this, &RecordStore::resending);
        m_forwarderThread->start();
        QMetaObject::invokeMethod(m_forwarder, &RecordForwarder::Start, Qt::QueuedConnection);
        m_watchdog.start();
    }
    m_open = true;
    return true;
}

void RecordStore::Record(const ChipEvent& event) {
    if (!m_open)
        return;
    m_staged.push_back(event);
    HandOver(false);
}

// The GUI thread never waits for the lock: should the writer hold it at this moment (and be
// descheduled while it does, on a busy machine), the events stay staged here and go over on
// the next event or the next turn of the loop.
void RecordStore::HandOver(bool wait) {
    if (m_staged.empty())
        return;
    std::unique_lock lock(m_state.mutex, std::defer_lock);
    if (wait) {
        lock.lock();
    } else if (!lock.try_lock()) {
        if (!m_handOver.isActive())
            m_handOver.start();
        return;
    }
    EnqueueLocked(m_staged);
}

void RecordStore::EnqueueLocked(std::vector<ChipEvent>& events) {
    const std::size_t count = events.size();
    if (m_state.queue.empty())
        m_state.queue.swap(events);
    else
        std::move(events.begin(), events.end(), std::back_inserter(m_state.queue));
    events.clear();
    m_state.enqueued += count;
    if (!m_state.drainPosted) {
        m_state.drainPosted = true;
        QMetaObject::invokeMethod(m_writer, &RecordWriter::RequestDrain, Qt::QueuedConnection);
    }
}

bool RecordStore::RecordAndFlush(const std::vector<ChipEvent>& events, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<ChipEvent> handed = events;
    std::unique_lock lock(m_state.mutex, std::defer_lock);
    // The writer holds the lock only for a moment, and the GUI thread may be stuck holding it:
    // the bound holds either way.
    while (!lock.try_lock()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!m_open || !m_writer)
        return false;
    EnqueueLocked(handed);
    const std::uint64_t target = m_state.enqueued;
    return m_state.changed.wait_until(lock, deadline, [&] { return m_state.written >= target; });
}

bool RecordStore::Flush(int timeoutMs) {
    if (QThread::currentThread() == thread())
        HandOver(true);
    std::unique_lock lock(m_state.mutex);
    const std::uint64_t target = m_state.enqueued;
    return m_state.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return m_state.written >= target; });
}

bool RecordStore::WaitForwarded(int timeoutMs) {
    std::unique_lock lock(m_state.mutex);
    const std::int64_t target = m_state.committedSeq;
    return m_state.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return m_state.forwardedSeq >= target; });
}

std::int64_t RecordStore::committedSeq() {
    std::lock_guard lock(m_state.mutex);
    return m_state.committedSeq;
}

std::int64_t RecordStore::forwardedSeq() {
    std::lock_guard lock(m_state.mutex);
    return m_state.forwardedSeq;
}

void RecordStore::Close() {
    if (m_closed)
        return;
    m_closed = true;
    m_watchdog.stop();
    m_handOver.stop();
    std::uint64_t lost = 0;
    if (m_open) {
        HandOver(true);
        // One more attempt, at once: a disk that stays full is not waited for.
        auto drained = Post(m_writer, [writer = m_writer] { return writer->DrainNow(); });
        Ready(drained, CloseFlushMs);
        std::lock_guard lock(m_state.mutex);
        lost = m_state.enqueued - m_state.written;
    }
    m_open = false;
    StopForwarder();
    StopWriter();
    // What the threads said last (a repeated serial number, a failed write) reaches the
    // listeners now, before the message log is written, not after the event loop has gone.
    if (QThread::currentThread() == thread())
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    if (lost == 0)
        return;
    if (isSignalConnected(QMetaMethod::fromSignal(&RecordStore::recordsLost)))
        emit recordsLost(static_cast<qint64>(lost));
    else
        std::fprintf(stderr,
                     "corvex-programmer: %llu production records could not be written to %s\n",
                     static_cast<unsigned long long>(lost), qPrintable(m_config.localPath));
}

void RecordStore::StopForwarder() {
    if (!m_forwarder)
        return;
    auto stopped = Post(m_forwarder, [forwarder = m_forwarder] {
        forwarder->Stop(CloseGraceMs);
        return true;
    });
    if (!Ready(stopped, CloseGraceMs + AbortMarginMs)) {
        // A call to the line hangs (a server that stopped, a network gone quiet): shut the
        // connection, the call returns and the stop runs. The records stay in the local file.
        m_forwarder->Abort();
        Ready(stopped, ThreadStopMs);
    }
    if (JoinThread(m_forwarderThread, "forwarder"))
        delete m_forwarder;
    m_forwarder = nullptr;
}

void RecordStore::StopWriter() {
    if (!m_writer)
        return;
    auto closed = Post(m_writer, [writer = m_writer] {
        writer->Close();
        return true;
    });
    Ready(closed, ThreadStopMs);
    if (JoinThread(m_writerThread, "writer"))
        delete m_writer;
    m_writer = nullptr;
}

bool RecordStore::JoinThread(std::unique_ptr<QThread>& thread, const char* what) {
    if (!thread)
        return true;
    thread->quit();
    if (thread->wait(ThreadStopMs)) {
        thread.reset();
        return true;
    }
    // Deleting a thread that still runs would end the program on the spot; this one and its
    // object are left to the end of the process instead.
    std::fprintf(stderr, "corvex-programmer: the records %s did not stop within %d s\n", what,
                 ThreadStopMs / 1000);
    (void)thread.release();
    return false;
}

} // namespace corvex::records
