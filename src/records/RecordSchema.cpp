#include "RecordSchema.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <vector>

namespace corvex::records {

namespace {

// Serialises the migrations of several stations that meet an empty line database at once.
constexpr qint64 MigrationLockKey = 0x436f7276'52656364; // "CorvRecd"

struct Migration {
    int version;
    QStringList sqlite;
    QStringList postgres;
};

// Append only: a released version is never changed, a new one migrates from it.
const std::vector<Migration>& Migrations() {
    static const std::vector<Migration> migrations = {
        {1,
         {
             QStringLiteral("CREATE TABLE records ("
                            " seq INTEGER PRIMARY KEY,"
                            " station TEXT NOT NULL,"
                            " time_utc TEXT NOT NULL,"
                            " channel INTEGER NOT NULL,"
                            " port TEXT NOT NULL,"
                            " programmer TEXT NOT NULL,"
                            " mode TEXT NOT NULL,"
                            " command TEXT NOT NULL,"
                            " result TEXT NOT NULL,"
                            " status INTEGER,"
                            " message TEXT NOT NULL,"
                            " image TEXT NOT NULL,"
                            " main_crc INTEGER, main_sum INTEGER,"
                            " eep_crc INTEGER, eep_sum INTEGER,"
                            " serial_number TEXT,"
                            " serial_derived INTEGER NOT NULL,"
                            " job TEXT NOT NULL,"
                            " job_digest TEXT NOT NULL)"),
             QStringLiteral("CREATE INDEX records_good_serial ON records (serial_number)"
                            " WHERE result = 'OK' AND serial_number IS NOT NULL"),
             QStringLiteral("CREATE INDEX records_time ON records (time_utc)"),
             QStringLiteral("CREATE TABLE store_info (key TEXT PRIMARY KEY, value TEXT NOT NULL)"),
             QStringLiteral("CREATE TABLE forward_state (target TEXT PRIMARY KEY,"
                            " last_seq INTEGER NOT NULL)"),
         },
         {
             QStringLiteral("CREATE TABLE records ("
                            " station TEXT NOT NULL,"
                            " seq BIGINT NOT NULL,"
                            " time_utc TIMESTAMPTZ NOT NULL,"
                            " channel SMALLINT NOT NULL,"
                            " port TEXT NOT NULL,"
                            " programmer TEXT NOT NULL,"
                            " mode TEXT NOT NULL,"
                            " command TEXT NOT NULL,"
                            " result TEXT NOT NULL,"
                            " status SMALLINT,"
                            " message TEXT NOT NULL,"
                            " image TEXT NOT NULL,"
                            " main_crc INTEGER, main_sum INTEGER,"
                            " eep_crc INTEGER, eep_sum INTEGER,"
                            " serial_number TEXT,"
                            " serial_derived BOOLEAN NOT NULL,"
                            " job TEXT NOT NULL,"
                            " job_digest TEXT NOT NULL,"
                            " store_id TEXT NOT NULL,"
                            " PRIMARY KEY (station, seq))"),
             QStringLiteral("CREATE INDEX records_good_serial ON records (serial_number)"
                            " WHERE result = 'OK' AND serial_number IS NOT NULL"),
             QStringLiteral("CREATE INDEX records_time ON records (time_utc)"),
         }},
    };
    return migrations;
}

bool Exec(QSqlQuery& query, const QString& sql, QString* error) {
    if (query.exec(sql))
        return true;
    if (error)
        *error = QStringLiteral("%1 (%2)").arg(query.lastError().text(), sql.left(60));
    return false;
}

bool Fail(QSqlDatabase& db, QString* error, const QString& message) {
    db.rollback();
    if (error && error->isEmpty())
        *error = message;
    return false;
}

} // namespace

int CurrentSchemaVersion() {
    return Migrations().back().version;
}

const QStringList& RecordColumns() {
    static const QStringList columns = {
        QStringLiteral("station"),       QStringLiteral("seq"),
        QStringLiteral("time_utc"),      QStringLiteral("channel"),
        QStringLiteral("port"),          QStringLiteral("programmer"),
        QStringLiteral("mode"),          QStringLiteral("command"),
        QStringLiteral("result"),        QStringLiteral("status"),
        QStringLiteral("message"),       QStringLiteral("image"),
        QStringLiteral("main_crc"),      QStringLiteral("main_sum"),
        QStringLiteral("eep_crc"),       QStringLiteral("eep_sum"),
        QStringLiteral("serial_number"), QStringLiteral("serial_derived"),
        QStringLiteral("job"),           QStringLiteral("job_digest"),
    };
    return columns;
}

bool Migrate(QSqlDatabase& db, Dialect dialect, QString* error) {
    if (!db.transaction()) {
        if (error)
            *error = db.lastError().text();
        return false;
    }
    QSqlQuery query(db);
    QString failure;
    if (dialect == Dialect::Postgres) {
        query.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(?)"));
        query.addBindValue(MigrationLockKey);
        if (!query.exec())
            return Fail(db, error, query.lastError().text());
    }
    if (!Exec(
            query,
            QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"),
            &failure))
        return Fail(db, error, failure);
    if (!Exec(query, QStringLiteral("SELECT MAX(version) FROM schema_version"), &failure))
        return Fail(db, error, failure);
    const int found = query.next() && !query.value(0).isNull() ? query.value(0).toInt() : 0;
    query.finish();
    if (found > CurrentSchemaVersion())
        return Fail(db, error,
                    QStringLiteral("the records database has schema version %1; this program "
                                   "knows versions up to %2 and leaves it alone")
                        .arg(found)
                        .arg(CurrentSchemaVersion()));
    for (const Migration& m : Migrations()) {
        if (m.version <= found)
            continue;
        for (const QString& sql : dialect == Dialect::Sqlite ? m.sqlite : m.postgres) {
            if (!Exec(query, sql, &failure))
                return Fail(db, error, failure);
        }
    }
    if (found < CurrentSchemaVersion()) {
        if (!Exec(query, QStringLiteral("DELETE FROM schema_version"), &failure))
            return Fail(db, error, failure);
        query.prepare(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"));
        query.addBindValue(CurrentSchemaVersion());
        if (!query.exec())
            return Fail(db, error, query.lastError().text());
    }
    query.finish();
    if (!db.commit())
        return Fail(db, error, db.lastError().text());
    return true;
}

} // namespace corvex::records
