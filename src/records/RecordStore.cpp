#include "RecordStore.h"

#include "RecordForwarder.h"
#include "RecordWriter.h"

#include <QThread>
#include <chrono>
#include <cstdio>
#include <future>

namespace corvex::records {

namespace {

constexpr int OpenTimeoutMs = 30000;
constexpr int CloseFlushMs = 10000;
constexpr int ThreadStopMs = 10000;

// Runs f on target's thread and waits for it; nullopt when it did not finish in time.
template <typename F>
auto CallOn(QObject* target, F f, int timeoutMs) -> std::optional<decltype(f())> {
    using R = decltype(f());
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    QMetaObject::invokeMethod(
        target, [promise, f]() mutable { promise->set_value(f()); }, Qt::QueuedConnection);
    if (future.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

} // namespace

RecordStore::RecordStore(Config config, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_handOver(this) {
    m_handOver.setSingleShot(true);
    m_handOver.setInterval(0);
    connect(&m_handOver, &QTimer::timeout, this, [this] { HandOver(false); });
    qRegisterMetaType<corvex::records::DuplicateSerial>();
    m_writerThread.setObjectName(QStringLiteral("records-writer"));
    m_forwarderThread.setObjectName(QStringLiteral("records-forwarder"));
}

RecordStore::~RecordStore() {
    Close();
}

bool RecordStore::Open(QString* error) {
    if (m_open || m_config.target == Target::Off) {
        if (m_config.target == Target::Off)
            *error = QStringLiteral("records are off");
        return m_open;
    }
    m_writer = new RecordWriter(m_state, m_config.localPath, m_config.station);
    m_writer->moveToThread(&m_writerThread);
    connect(m_writer, &RecordWriter::duplicateSerial, this, &RecordStore::duplicateSerial);
    connect(m_writer, &RecordWriter::writeFailed, this, &RecordStore::writeFailed);
    connect(m_writer, &RecordWriter::writeRecovered, this, &RecordStore::writeRecovered);
    m_writerThread.start();

    const auto opened = CallOn(
        m_writer,
        [writer = m_writer]() {
            QString reason;
            const bool ok = writer->Open(&reason);
            return std::pair{ok, reason};
        },
        OpenTimeoutMs);
    if (!opened || !opened->first) {
        *error = opened ? opened->second
                        : QStringLiteral("the records file did not open within %1 s")
                              .arg(OpenTimeoutMs / 1000);
        Close();
        return false;
    }
    m_history = m_writer->history();

    if (m_config.target == Target::Postgres) {
        m_forwarder = new RecordForwarder(m_state, m_config.localPath, m_config.postgres,
                                          m_writer->storeId());
        m_forwarder->moveToThread(&m_forwarderThread);
        connect(m_writer, &RecordWriter::committed, m_forwarder, &RecordForwarder::Wake);
        connect(m_forwarder, &RecordForwarder::lineDown, this, &RecordStore::lineDown);
        connect(m_forwarder, &RecordForwarder::lineUp, this, &RecordStore::lineUp);
        connect(m_forwarder, &RecordForwarder::duplicateSerial, this,
                &RecordStore::duplicateSerial);
        connect(m_forwarder, &RecordForwarder::stationClash, this, &RecordStore::stationClash);
        m_forwarderThread.start();
        QMetaObject::invokeMethod(m_forwarder, &RecordForwarder::Start, Qt::QueuedConnection);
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
    const std::size_t count = m_staged.size();
    if (m_state.queue.empty())
        m_state.queue.swap(m_staged);
    else
        std::move(m_staged.begin(), m_staged.end(), std::back_inserter(m_state.queue));
    m_staged.clear();
    m_state.enqueued += count;
    const bool post = !m_state.drainPosted;
    m_state.drainPosted = true;
    lock.unlock();
    if (post)
        QMetaObject::invokeMethod(m_writer, &RecordWriter::RequestDrain, Qt::QueuedConnection);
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
    if (m_open && !Flush(CloseFlushMs)) {
        std::lock_guard lock(m_state.mutex);
        std::fprintf(stderr,
                     "corvex-programmer: %llu production records could not be written "
                     "to %s\n",
                     static_cast<unsigned long long>(m_state.enqueued - m_state.written),
                     qPrintable(m_config.localPath));
    }
    m_open = false;
    if (m_forwarder) {
        CallOn(
            m_forwarder,
            [forwarder = m_forwarder] {
                forwarder->Stop(CloseGraceMs);
                return true;
            },
            CloseGraceMs + ThreadStopMs);
        m_forwarderThread.quit();
        m_forwarderThread.wait(ThreadStopMs);
        delete m_forwarder;
        m_forwarder = nullptr;
    }
    if (m_writer) {
        CallOn(
            m_writer,
            [writer = m_writer] {
                writer->Close();
                return true;
            },
            ThreadStopMs);
        m_writerThread.quit();
        m_writerThread.wait(ThreadStopMs);
        delete m_writer;
        m_writer = nullptr;
    }
}

} // namespace corvex::records
