// The line half of the record store, on a thread of its own: sends the records of the local
// file to the shared PostgreSQL database in sequence order, a batch per transaction, and notes
// in the local file how far it got. The line database keys records by the local file's id and
// its sequence number: a retry after an outage or a crash skips what the server holds
// (INSERT ... ON CONFLICT DO NOTHING), two files under one station name never collide, and on
// every connect the server's highest number for this file, not the local note, says where
// sending goes on. Good serial numbers are claimed in a table with a unique key in the same
// transaction, so the good chip whose record arrives second is the duplicate. The database
// going away and coming back are announced once each; retries wait longer each time, up to a
// minute. Every remote call is bounded: a statement time-out on the server, TCP keepalives, and
// Abort() from another thread shuts the connection when a call hangs or the store stops.
#pragma once

#include "RecordsConfig.h"
#include "StoreState.h"

#include <QObject>
#include <QSqlDatabase>
#include <QTimer>
#include <QVariantList>
#include <atomic>
#include <memory>
#include <mutex>

class QSqlQuery;

namespace corvex::records {

class RecordForwarder : public QObject {
    Q_OBJECT
public:
    RecordForwarder(StoreState& state, QString localPath, PostgresDatabase database,
                    QString storeId, QString station, int keepLocalDays, QObject* parent = nullptr);
    ~RecordForwarder() override;

    // On the forwarder thread: opens its own connection to the local file and starts sending.
    void Start();
    // On the forwarder thread: records up to this sequence number are in the local file.
    void Wake();
    // On the forwarder thread: sends what it can within graceMs while the line database is
    // reachable, then closes both connections.
    void Stop(int graceMs);

    // Any thread: shuts the line connection so that a call waiting on it returns at once (a
    // server that stopped answering, a stop that cannot wait). The forwarder then finds the
    // line down and tries again later, unless it is stopping.
    void Abort();
    // Any thread: whether a remote call has run past its bound.
    bool callOverdue() const;

    // The statement that claims good serial numbers for a records file (its id, then arrays of
    // serials, sequence numbers, stations and times) and returns the serials it took.
    static QString ClaimStatement();
    // The statement that names the records holding numbers already claimed (an array of them):
    // serial, store_id, seq, station, time_utc.
    static QString OwnersStatement();
    // A PostgreSQL array literal of the values, each element quoted (NULL for a null).
    static QString ArrayText(const QVariantList& values);

    // How long a statement may run on the server, and how long the forwarder waits for one.
    static constexpr int StatementTimeoutMs = 30000;
    static constexpr int CallBoundMs = StatementTimeoutMs + 15000;

signals:
    // The line database cannot be reached (the first failure after it was reachable, or at
    // start), it refuses this station's records for want of a right, and it is reachable
    // again (first: it was never reachable before in this run).
    void lineDown(const QString& reason);
    void lineRefused(const QString& reason);
    void lineUp(bool first);
    void forwarded(qint64 lastSeq);
    void duplicateSerial(const corvex::records::DuplicateSerial& duplicate);
    // Another records file writes under this station's name (said once a run).
    void stationShared(const QString& station);
    // The line holds records of this file's id that this file does not: a copy of the file
    // writes elsewhere (said once a run).
    void storeCopied(qint64 seq);
    // The line database lacks records it was sent before (restored from a backup, a replica
    // that lagged): from..to go out again.
    void resending(qint64 from, qint64 to);

private:
    enum class Line { Unknown, Up, Down, Refused };
    enum class Failure { None, Down, Refused, Transient };

    void Pump();
    bool Connect(QString* error, Failure* failure);
    // Sends the next batch; 0 when nothing is left, -1 on failure (failure says what kind),
    // else the records sent.
    int SendBatch(QString* error, Failure* failure);
    bool CheckServerPosition(QString* error);
    void CheckSharedStation();
    void SaveProgress();
    void MarkDuplicatesLocally();
    void Prune();
    void Failed(Failure failure, const QString& reason);
    void MarkDown(const QString& reason);
    void MarkRefused(const QString& reason);
    void MarkFailed(Line state, const QString& reason);
    void MarkUp();
    void Ping();
    void CloseLine();
    void RetryLater();
    void BeginCall(int boundMs);
    void EndCall();
    // The statement on the line connection, prepared once (nullptr and the reason on failure).
    QSqlQuery* Prepared(std::unique_ptr<QSqlQuery>& query, const QString& sql, QString* error,
                        Failure* failure);
    static QString InsertStatement();

    StoreState& m_state;
    QString m_localPath;
    PostgresDatabase m_database;
    QString m_storeId;
    QString m_station;
    int m_keepLocalDays;
    QString m_localConnection;
    QString m_lineConnection;
    QSqlDatabase m_local;
    QSqlDatabase m_line;
    std::unique_ptr<QSqlQuery> m_insert;
    std::unique_ptr<QSqlQuery> m_claim;
    std::int64_t m_forwarded = 0;
    // The server confirmed the position in this run: records up to m_forwarded are there.
    bool m_confirmed = false;
    bool m_progressSaved = true;
    bool m_pumpPosted = false;
    bool m_stopping = false;
    bool m_sharedReported = false;
    bool m_copyReported = false;
    qint64 m_sharedCheckedMs = 0;
    std::vector<qint64> m_localDuplicates;
    Line m_lineState = Line::Unknown;
    int m_retryMs;
    QTimer m_retry;
    QTimer m_ping;
    QTimer m_prune;

    // The socket of the line connection, for Abort from another thread.
    mutable std::mutex m_socketMutex;
    int m_socket = -1;
    // When the remote call in flight must have ended (steady clock, ms), 0 when none runs.
    std::atomic<qint64> m_callDeadline{0};
};

} // namespace corvex::records
