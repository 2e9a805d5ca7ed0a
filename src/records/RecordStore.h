// The production record store: every chip event goes into the local SQLite file and, for a
// line of stations, on from there to the shared PostgreSQL database. Record() only queues the
// event; the writing happens on a thread of its own (and the forwarding on another), each with
// its own database connection, so that neither the window nor the receive path ever waits for
// a disk or a network. Closing is bounded whatever the disk or the network do: the line
// connection is shut when the forwarder cannot finish in time, and a thread is only deleted
// once it has ended.
#pragma once

#include "ProductionStats.h"
#include "RecordSink.h"
#include "RecordsConfig.h"
#include "StoreState.h"

#include <QObject>
#include <QThread>
#include <QTimer>
#include <memory>
#include <vector>

namespace corvex::records {

class RecordForwarder;
class RecordWriter;

class RecordStore : public QObject, public RecordSink {
    Q_OBJECT
public:
    explicit RecordStore(Config config, QObject* parent = nullptr);
    ~RecordStore() override;

    // Opens the local file (creating or migrating it, and making sure it can be written) and
    // starts forwarding. False with the reason when the file cannot be used; the store then
    // records nothing and openError() keeps the reason.
    bool Open(QString* error);
    // Writes what is queued, sends what it can to the line database within a few seconds, and
    // stops both threads; what the threads still had to say is delivered before it returns,
    // and records that could not be written are announced (recordsLost). Also run by the
    // destructor; a second call does nothing.
    void Close();
    bool isOpen() const { return m_open; }
    const QString& openError() const { return m_openError; }

    void Record(const ChipEvent& event) override;
    // From any thread, for last words while the GUI thread is stuck: queues the events for the
    // writer and waits up to timeoutMs until they are in the local file (the GUI thread's staged
    // events are left where they are). False when the store is not open or time ran out. Not
    // while Close runs.
    bool RecordAndFlush(const std::vector<ChipEvent>& events, int timeoutMs);

    // Waits until everything handed in so far is in the local file. Any thread; from another
    // thread than the store's, events of the last few moments may not be counted yet.
    bool Flush(int timeoutMs);
    // Waits until everything in the local file so far is in the line database. Any thread.
    bool WaitForwarded(int timeoutMs);
    std::int64_t committedSeq();
    std::int64_t forwardedSeq();

    const Config& config() const { return m_config; }
    // The last shift's buckets as the local file held them when it was opened.
    const QList<BucketCount>& history() const { return m_history; }

    // How long Close waits for the line database before it shuts the connection, and for a
    // thread to end after that.
    static constexpr int CloseGraceMs = 3000;
    static constexpr int ThreadStopMs = 5000;

signals:
    void duplicateSerial(const corvex::records::DuplicateSerial& duplicate);
    void writeFailed(const QString& reason);
    void writeRecovered();
    void lineDown(const QString& reason);
    void lineRefused(const QString& reason);
    void lineUp(bool first);
    void stationShared(const QString& station);
    void storeCopied(qint64 seq);
    void resending(qint64 from, qint64 to);
    // At Close: records handed in that never reached the local file.
    void recordsLost(qint64 count);

private:
    // Moves the staged events to the writer's queue; without wait only when the lock is free.
    void HandOver(bool wait);
    // With m_state.mutex held: the events go to the writer's queue (events is left empty), and
    // the writer is asked to drain it unless it has been asked already.
    void EnqueueLocked(std::vector<ChipEvent>& events);
    void StopForwarder();
    void StopWriter();
    // Ends a thread; false (and the thread and its object are left to the process's end) when
    // it does not end in time.
    bool JoinThread(std::unique_ptr<QThread>& thread, const char* what);

    Config m_config;
    StoreState m_state;
    std::unique_ptr<QThread> m_writerThread;
    std::unique_ptr<QThread> m_forwarderThread;
    RecordWriter* m_writer = nullptr;
    RecordForwarder* m_forwarder = nullptr;
    QList<BucketCount> m_history;
    bool m_open = false;
    bool m_closed = false;
    QString m_openError;
    // Events of the GUI thread not yet handed to the writer (the lock was taken).
    std::vector<ChipEvent> m_staged;
    QTimer m_handOver;
    // Ends a call to the line database that runs past its bound.
    QTimer m_watchdog;
};

} // namespace corvex::records
