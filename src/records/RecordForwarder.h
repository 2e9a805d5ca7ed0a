// The line half of the record store, on a thread of its own: sends the records of the local
// file to the shared PostgreSQL database in sequence order, a batch per transaction, and notes
// in the local file how far it got. A retry after an outage or a crash may send a batch again;
// the line database keys records by station and sequence number and skips those it holds
// (INSERT ... ON CONFLICT DO NOTHING), so a record is never written twice and, since the local
// file keeps everything, never lost. The database going away and coming back are announced
// once each.
#pragma once

#include "RecordsConfig.h"
#include "StoreState.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSqlDatabase>
#include <QTimer>
#include <memory>

class QSqlQuery;

namespace corvex::records {

class RecordForwarder : public QObject {
    Q_OBJECT
public:
    RecordForwarder(StoreState& state, QString localPath, PostgresDatabase database,
                    QString storeId, QObject* parent = nullptr);
    ~RecordForwarder() override;

    // On the forwarder thread: opens its own connection to the local file and starts sending.
    void Start();
    // On the forwarder thread: records up to this sequence number are in the local file.
    void Wake();
    // On the forwarder thread: sends what it can within graceMs while the line database is
    // reachable, then closes both connections.
    void Stop(int graceMs);

signals:
    // The line database cannot be reached (the first failure after it was reachable, or at
    // start), and it is reachable again (first: it was never reachable before in this run).
    void lineDown(const QString& reason);
    void lineUp(bool first);
    void forwarded(qint64 lastSeq);
    void duplicateSerial(const corvex::records::DuplicateSerial& duplicate);
    // Records of this file clash with those of another file under the same station name.
    void stationClash(const QString& station);

private:
    enum class Line { Unknown, Up, Down };

    void Pump();
    bool Connect(QString* error);
    // Sends the next batch; 0 when nothing is left, -1 on failure, else the records sent.
    int SendBatch(QString* error);
    void SaveProgress();
    void MarkDown(const QString& reason);
    void MarkUp();
    void Ping();
    void CloseLine();
    static QString InsertStatement(int rows);

    StoreState& m_state;
    QString m_localPath;
    PostgresDatabase m_database;
    QString m_storeId;
    QString m_localConnection;
    QString m_lineConnection;
    QSqlDatabase m_local;
    QSqlDatabase m_line;
    std::unique_ptr<QSqlQuery> m_fullInsert;
    std::int64_t m_forwarded = 0;
    bool m_progressSaved = true;
    bool m_pumpPosted = false;
    bool m_stopping = false;
    bool m_clashReported = false;
    Line m_lineState = Line::Unknown;
    QTimer m_retry;
    QTimer m_ping;
};

} // namespace corvex::records
