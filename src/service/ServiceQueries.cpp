/*
 * Answers questions about the records with SQL run on one background thread, and hands each
 * caller's callback a status and a JSON body. Records and Line wrap a question into a job, Submit
 * queues it for the thread if there is room, and the job calls the Worker, which holds both
 * database connections and the cached line answer. Between construction and destruction the Worker
 * is used by that thread alone, so it needs no lock. Database failures become 503 answers, and the
 * connection is opened again for a later question. Destruction lets the queued jobs finish before
 * the connections are closed.
 */
#include "ServiceQueries.h"

#include "StationJson.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>
#include <map>

namespace corvex::service {

namespace {

// The commands whose results are chips programmed, as the records name them.
const char* const ChipCommands = "('auto', 'prog', 'standalone')";

// The sequence number has to stay first: Records reads it by position to work out next_since.
const char* const RecordColumnsSql =
    "seq, station, time_utc, channel, port, programmer, mode, command, result, status, message, "
    "image, main_crc, main_sum, eep_crc, eep_sum, serial_number, serial_derived, job, job_digest";

QueryAnswer Problem(int status, const QString& message) {
    return {status, Compact(QJsonObject{{QStringLiteral("error"), message}})};
}

// Null is tested before the type because an SQL null can still carry its column's type, and would
// otherwise turn into 0 or an empty string.
QJsonValue Value(const QVariant& v) {
    if (v.isNull())
        return QJsonValue(QJsonValue::Null);
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return QJsonValue(v.toLongLong());
    case QMetaType::Double:
        return QJsonValue(v.toDouble());
    case QMetaType::Bool:
        return QJsonValue(v.toBool());
    case QMetaType::QDateTime:
        return QJsonValue(JsonTime(v.toDateTime()));
    default:
        return QJsonValue(v.toString());
    }
}

// With 90 ok and 10 ng over 1 hour the yield is 0.9 and the rate 100 chips per hour. Without chips
// the yield is null, not 0, which would read as total failure. The hours are the length of the
// window and must not be zero.
QJsonObject Rates(qint64 ok, qint64 ng, double hours) {
    const qint64 chips = ok + ng;
    return {{QStringLiteral("ok"), ok},
            {QStringLiteral("ng"), ng},
            {QStringLiteral("yield"), chips > 0 ? QJsonValue(static_cast<double>(ok) / chips)
                                                : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("chips_per_hour"), static_cast<double>(chips) / hours}};
}

} // namespace

// A Qt SQL connection may be used only on the thread that created it, so connections are added at
// the first question, on the query thread, and not at construction. An empty name means that its
// connection has not been added yet.
struct ServiceQueries::Worker {
    QString localName;
    QString lineName;
    std::optional<QByteArray> lineCache;
    QElapsedTimer lineCacheAge;

    ~Worker() { Close(); }

    // Each handle here is a temporary that is gone before removeDatabase runs, as Qt requires. The
    // names stay set, so no question may follow; a second call, such as the one from the
    // destructor, finds nothing registered and does nothing.
    void Close() {
        for (const QString& name : {localName, lineName}) {
            if (!name.isEmpty() && QSqlDatabase::contains(name)) {
                QSqlDatabase::database(name, false).close();
                QSqlDatabase::removeDatabase(name);
            }
        }
    }

    // The path counts only at the first call, when the connection is set up under a name unique in
    // the process. Opened read-only, SQLite does not create a missing file but reports an error. A
    // lock held by a writer is waited for up to 2000 ms.
    QSqlDatabase Local(const QString& path, QString* error) {
        if (localName.isEmpty()) {
            localName = QStringLiteral("service-records-") + QUuid::createUuid().toString();
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), localName);
            db.setDatabaseName(path);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        }
        // Passing false keeps Qt from opening the connection by itself, so a failed open is seen
        // here with its reason. It is tried again at the next question.
        QSqlDatabase db = QSqlDatabase::database(localName, false);
        if (!db.isOpen() && !db.open())
            *error = db.lastError().text();
        return db;
    }

    QSqlDatabase Line(const records::PostgresDatabase& line, QString* error) {
        if (lineName.isEmpty()) {
            lineName = QStringLiteral("service-line-") + QUuid::createUuid().toString();
            line.AddConnection(lineName);
        }
        QSqlDatabase db = QSqlDatabase::database(lineName, false);
        // An open connection is returned without a probe. If the server has gone meanwhile, the
        // next query fails and Failed closes it, so that the following call gets past this check,
        // reconnects and sets the session's timeout again.
        if (db.isOpen())
            return db;
        if (!db.open()) {
            *error = db.lastError().text();
            return db;
        }
        // A question the line cannot answer in time is given up, not waited for.
        QSqlQuery(db).exec(QStringLiteral("SET statement_timeout = %1").arg(StatementTimeoutMs));
        return db;
    }

    // With since, the oldest rows after that number are returned, so a client can page forward
    // without gaps; without it, the newest ones. For records 1 to 10 and a limit of 3, since 4
    // gives 5, 6, 7 and next_since 7, while no since gives 8, 9, 10 and next_since 10.
    QueryAnswer Records(const QString& path, std::optional<std::int64_t> since, int limit) {
        QString error;
        QSqlDatabase db = Local(path, &error);
        if (!error.isEmpty())
            return Problem(503, QStringLiteral("the records file cannot be read: ") + error);
        QSqlQuery query(db);
        if (since) {
            query.prepare(
                QStringLiteral("SELECT %1 FROM records WHERE seq > ? ORDER BY seq LIMIT ?")
                    .arg(QLatin1String(RecordColumnsSql)));
            query.addBindValue(static_cast<qlonglong>(*since));
        } else {
            query.prepare(QStringLiteral("SELECT * FROM (SELECT %1 FROM records ORDER BY seq DESC "
                                         "LIMIT ?) ORDER BY seq")
                              .arg(QLatin1String(RecordColumnsSql)));
        }
        // Placeholders are filled by position, so the limit has to be bound after since.
        query.addBindValue(limit);
        if (!query.exec()) {
            const QString text = query.lastError().text();
            db.close();
            return Problem(503, QStringLiteral("the records file cannot be read: ") + text);
        }
        QJsonArray list;
        // If no row comes back, next_since repeats the caller's own number, or is 0 without one,
        // and the client can simply ask again with it.
        std::int64_t last = since.value_or(0);
        while (query.next()) {
            const QSqlRecord r = query.record();
            QJsonObject o;
            for (int i = 0; i < r.count(); ++i)
                o.insert(r.fieldName(i), Value(r.value(i)));
            // Replaces the number the loop has just stored under this name with a true boolean;
            // null counts as false.
            o.insert(QStringLiteral("serial_derived"),
                     r.value(QStringLiteral("serial_derived")).toInt() != 0);
            last = std::max<std::int64_t>(last, r.value(0).toLongLong());
            list.append(o);
        }
        return {200,
                Compact(QJsonObject{{QStringLiteral("records"), list},
                                    {QStringLiteral("next_since"), static_cast<qint64>(last)}})};
    }

    // Builds the overview of all stations from three queries: the first fixes the set of stations,
    // the other two fill in their rates and failures. Only a complete answer is cached, so after a
    // failure the next call asks the database again.
    QueryAnswer LineAnswer(const records::PostgresDatabase& line) {
        if (lineCache && lineCacheAge.isValid() && lineCacheAge.elapsed() < LineCacheMs)
            return {200, *lineCache};
        QString error;
        QSqlDatabase db = Line(line, &error);
        if (!error.isEmpty())
            return Problem(503, QStringLiteral("the line database does not answer: ") + error);
        std::map<QString, QJsonObject> stations;
        QSqlQuery query(db);
        // The last record of every station, found through the primary key (station, seq)
        // station by station rather than by reading the whole table.
        const QString lastSql = QStringLiteral(
            "WITH RECURSIVE s(station) AS ("
            " (SELECT station FROM records ORDER BY station LIMIT 1)"
            " UNION ALL"
            " SELECT (SELECT r.station FROM records r WHERE r.station > s.station"
            "         ORDER BY r.station LIMIT 1) FROM s WHERE s.station IS NOT NULL)"
            " SELECT l.station, l.time_utc, l.channel, l.command, l.result, l.message"
            " FROM s CROSS JOIN LATERAL (SELECT station, time_utc, channel, command, result,"
            " message FROM records r WHERE r.station = s.station ORDER BY seq DESC LIMIT 1) l"
            " WHERE s.station IS NOT NULL");
        if (!query.exec(lastSql))
            return Failed(db, query);
        while (query.next()) {
            // The zero rates and the empty failure list remain for a station that the later
            // queries do not mention.
            QJsonObject o{{QStringLiteral("station"), query.value(0).toString()},
                          {QStringLiteral("last"),
                           QJsonObject{{QStringLiteral("time"), Value(query.value(1))},
                                       {QStringLiteral("channel"), Value(query.value(2))},
                                       {QStringLiteral("command"), Value(query.value(3))},
                                       {QStringLiteral("result"), Value(query.value(4))},
                                       {QStringLiteral("message"), Value(query.value(5))}}},
                          {QStringLiteral("hour"), Rates(0, 0, 1)},
                          {QStringLiteral("shift"), Rates(0, 0, ShiftHours)},
                          {QStringLiteral("failures"), QJsonArray()}};
            stations[o.value(QStringLiteral("station")).toString()] = o;
        }
        // The shift is a sliding window ending now, not a calendar shift. The hour's sums are
        // taken from the rows of that window, so ShiftHours must be at least 1. Results other than
        // OK count as ng, and only the chip commands are counted.
        const QString ratesSql =
            QStringLiteral(
                "SELECT station,"
                " SUM(CASE WHEN result = 'OK' AND time_utc >= now() - interval '1 hour' THEN 1"
                " ELSE 0 END),"
                " SUM(CASE WHEN result <> 'OK' AND time_utc >= now() - interval '1 hour' THEN 1"
                " ELSE 0 END),"
                " SUM(CASE WHEN result = 'OK' THEN 1 ELSE 0 END),"
                " SUM(CASE WHEN result <> 'OK' THEN 1 ELSE 0 END)"
                " FROM records WHERE time_utc >= now() - interval '%1 hours' AND command IN %2"
                " GROUP BY station")
                .arg(ShiftHours)
                .arg(QLatin1String(ChipCommands));
        if (!query.exec(ratesSql))
            return Failed(db, query);
        while (query.next()) {
            const auto it = stations.find(query.value(0).toString());
            // A station whose first record arrived after the first query has no entry yet; it is
            // skipped until the answer is built anew.
            if (it == stations.end())
                continue;
            it->second.insert(QStringLiteral("hour"),
                              Rates(query.value(1).toLongLong(), query.value(2).toLongLong(), 1));
            it->second.insert(
                QStringLiteral("shift"),
                Rates(query.value(3).toLongLong(), query.value(4).toLongLong(), ShiftHours));
        }
        // Unlike the rates, this covers every command. The limit applies to the whole line, so a
        // station's own list can be short or empty when newer failures elsewhere fill it.
        const QString failuresSql =
            QStringLiteral("SELECT station, time_utc, channel, command, status, message"
                           " FROM records WHERE result <> 'OK' AND time_utc >= now() - interval "
                           "'%1 hours' ORDER BY time_utc DESC LIMIT %2")
                .arg(ShiftHours)
                .arg(LineFailures);
        if (!query.exec(failuresSql))
            return Failed(db, query);
        QJsonArray failures;
        while (query.next()) {
            const QJsonObject f{{QStringLiteral("station"), query.value(0).toString()},
                                {QStringLiteral("time"), Value(query.value(1))},
                                {QStringLiteral("channel"), Value(query.value(2))},
                                {QStringLiteral("command"), Value(query.value(3))},
                                {QStringLiteral("status"), Value(query.value(4))},
                                {QStringLiteral("message"), Value(query.value(5))}};
            failures.append(f);
            const auto it = stations.find(f.value(QStringLiteral("station")).toString());
            if (it != stations.end()) {
                // Qt hands out the array by value, so the extended copy has to be stored back.
                QJsonArray own = it->second.value(QStringLiteral("failures")).toArray();
                own.append(f);
                it->second.insert(QStringLiteral("failures"), own);
            }
        }
        QJsonArray list;
        for (const auto& [name, o] : stations)
            list.append(o);
        lineCache =
            Compact(QJsonObject{{QStringLiteral("time"), JsonTime(QDateTime::currentDateTimeUtc())},
                                {QStringLiteral("shift_hours"), ShiftHours},
                                {QStringLiteral("stations"), list},
                                {QStringLiteral("failures"), failures}});
        lineCacheAge.start();
        return {200, *lineCache};
    }

    // The error text is fetched before closing. A query stopped by the statement timeout ends up
    // here too and costs a reconnect.
    static QueryAnswer Failed(QSqlDatabase& db, const QSqlQuery& query) {
        const QString text = query.lastError().text();
        // A connection that broke is opened afresh next time.
        db.close();
        return Problem(503, QStringLiteral("the line database does not answer: ") + text);
    }
};

// The context object has no parent, without which it could not move to the thread. Calls queued to
// it run there, and it is deleted as the thread finishes.
ServiceQueries::ServiceQueries(QString localFile, std::optional<records::PostgresDatabase> line)
    : m_localFile(std::move(localFile)), m_line(std::move(line)),
      m_worker(std::make_unique<Worker>()) {
    m_thread.setObjectName(QStringLiteral("service-queries"));
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread.start();
}

ServiceQueries::~ServiceQueries() {
    // The connections belong to the query thread: closed there, as its last job.
    QMetaObject::invokeMethod(
        m_context,
        [this] {
            m_worker->Close();
            m_thread.quit();
        },
        Qt::QueuedConnection);
    // Calls queued earlier run first, so their callbacks are still called, and this wait lasts
    // until they are done. The jobs use this object, so it must outlive them, and nothing may be
    // submitted once destruction has begun.
    m_thread.wait();
}

// On false the job is dropped without its callback being called, so the caller has to answer the
// client itself.
bool ServiceQueries::Submit(std::function<void(Worker&)> job) {
    // Counting first and taking it back on refusal keeps two threads from both claiming the last
    // place.
    if (m_waiting.fetch_add(1) >= MaxWaiting) {
        --m_waiting;
        return false;
    }
    QMetaObject::invokeMethod(
        m_context,
        [this, job = std::move(job)] {
            // The place is freed before the job runs, so the limit covers waiting jobs and one
            // more may be running.
            --m_waiting;
            job(*m_worker);
        },
        Qt::QueuedConnection);
    return true;
}

// True means that the callback has been or will be called. It runs on the calling thread, before
// the return, if records are off, and otherwise on the query thread, so it has to cope with both.
bool ServiceQueries::Records(std::optional<std::int64_t> since, int limit, Done done) {
    if (!hasRecords()) {
        done(Problem(404, QStringLiteral("records are off on this station")));
        return true;
    }
    return Submit([path = m_localFile, since, limit, done = std::move(done)](Worker& w) {
        done(w.Records(path, since, limit));
    });
}

bool ServiceQueries::Line(Done done) {
    if (!hasLine()) {
        done(Problem(404, QStringLiteral("no line database is configured on this station")));
        return true;
    }
    // The job carries its own copy of the connection settings; the callback follows the same rules
    // as in Records.
    return Submit(
        [line = *m_line, done = std::move(done)](Worker& w) { done(w.LineAnswer(line)); });
}

} // namespace corvex::service
