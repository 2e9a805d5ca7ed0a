// The local half of the record store, on a thread of its own with its own SQLite connection:
// takes the queued events in one go, gives each the next sequence number of this station and
// writes them in one transaction per batch (group commit: the next transaction takes whatever
// arrived during the last), so that thousands of results a second cost one commit each turn
// instead of one each, and a crash loses at most the transaction in flight. Good chips whose serial
// number the file already holds a good record of are announced. A batch that cannot be written
// (disk full, file locked) is kept and tried again; nothing handed in is dropped.
#pragma once

#include "ProductionStats.h"
#include "StoreState.h"

#include <QObject>
#include <QSqlDatabase>
#include <QTimer>
#include <deque>
#include <optional>

namespace corvex::records {

class RecordWriter : public QObject {
    Q_OBJECT
public:
    RecordWriter(StoreState& state, QString path, QString station, QObject* parent = nullptr);
    ~RecordWriter() override;

    // On the writer thread: opens (creates, user-only) the file, switches it to WAL, runs the
    // migrations, makes sure it can be written and reads the sequence and the last shift's
    // buckets. False with the reason otherwise.
    bool Open(QString* error);
    // On the writer thread: writes everything queued.
    void Drain();
    // On the writer thread: new events are queued; they are written now, together with any
    // that arrive meanwhile, unless a failed write waits for its retry.
    void RequestDrain();
    // On the writer thread: one more attempt at everything queued and waiting, at once; whether
    // all of it is in the file now.
    bool DrainNow();
    // On the writer thread: closes the connection (what is still queued stays unwritten).
    void Close();

    // Valid after Open.
    const QString& storeId() const { return m_storeId; }
    const QList<BucketCount>& history() const { return m_history; }

signals:
    void committed(qint64 lastSeq);
    void duplicateSerial(const corvex::records::DuplicateSerial& duplicate);
    // The first failure of a run of failed writes, and the write that ended it.
    void writeFailed(const QString& reason);
    void writeRecovered();

private:
    bool WriteBatch(std::size_t count, std::vector<DuplicateSerial>& duplicates, QString* error);
    bool ReadStoreId(QString* error);
    // The highest record number in the file, into m_lastSeq.
    bool ReadLastSeq(QString* error);
    bool ProbeWrite(QString* error);
    void ReadHistory();

    StoreState& m_state;
    QString m_path;
    QString m_station;
    QString m_connection;
    QSqlDatabase m_db;
    QString m_storeId;
    std::int64_t m_lastSeq = 0;
    std::deque<ChipEvent> m_pending;
    QTimer m_retry;
    bool m_failing = false;
    QList<BucketCount> m_history;
};

} // namespace corvex::records
