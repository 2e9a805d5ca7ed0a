#include "RecordStore.h"

#include "RecordForwarder.h"
#include "RecordWriter.h"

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
    : QObject(parent), m_config(std::move(config)) {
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
    bool post = false;
    {
        std::lock_guard lock(m_state.mutex);
        m_state.queue.push_back(event);
        ++m_state.enqueued;
        if (!m_state.drainPosted) {
            m_state.drainPosted = true;
            post = true;
        }
    }
    if (post)
        QMetaObject::invokeMethod(m_writer, &RecordWriter::Drain, Qt::QueuedConnection);
}

bool RecordStore::Flush(int timeoutMs) {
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
