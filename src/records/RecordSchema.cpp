#include "RecordSchema.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <optional>
#include <vector>

namespace corvex::records {

namespace {

// Serialises the migrations of several stations that meet an empty line database at once.
constexpr qint64 MigrationLockKey = 0x436f7276'52656364; // "CorvRecd"
// PostgreSQL's SQLSTATE for a statement the role has no right to.
constexpr const char* InsufficientPrivilege = "42501";

// One step of the schema, written out once per dialect because column types and constraints
// differ. Both lists of a step lead to the same version number, so a change to the records has to
// appear in both, even where the statements have little in common.
struct Migration {
    // Versions must rise along the list: the upgrade loop runs entries in list order, and the last
    // entry's version is taken as the current one.
    int version;
    // In the local file seq alone is the key, so version 2 can find duplicates by seq: with one
    // good serial number at seq 5, 9 and 12, MIN gives 5, and rows 9 and 12 are marked.
    QStringList sqlite;
    // Statement order matters within a step. In version 2 good_serials is filled before the
    // UPDATE, which marks each good record that holds no claim; DISTINCT ON with its ORDER BY
    // gives the claim to the earliest time_utc, then the lowest store_id and seq. In version 3
    // btree_gist comes before serial_blocks, since the exclusion constraint compares the text
    // column pool with = inside a gist index. Its '[]' range includes both ends, so blocks 100 to
    // 199 and 199 to 250 of one pool collide.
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
        // Records of two files under one station name both arrive: the line keys records by
        // the file's id. Good serial numbers are claimed in a table of their own, so that of
        // two good chips with one number the one that arrives second is the duplicate, whatever
        // the stations' clocks say. Indexes for the questions asked of a line: one chip by its
        // number, one station over a time range, the last hour (records_time).
        {2,
         {
             QStringLiteral("ALTER TABLE records ADD COLUMN duplicate INTEGER NOT NULL DEFAULT 0"),
             QStringLiteral("UPDATE records SET duplicate = 1 WHERE result = 'OK'"
                            " AND serial_number IS NOT NULL AND seq > (SELECT MIN(e.seq)"
                            " FROM records e WHERE e.serial_number = records.serial_number"
                            " AND e.result = 'OK')"),
         },
         {
             QStringLiteral("ALTER TABLE records DROP CONSTRAINT records_pkey"),
             QStringLiteral("ALTER TABLE records ADD PRIMARY KEY (store_id, seq)"),
             QStringLiteral(
                 "ALTER TABLE records ADD COLUMN duplicate BOOLEAN NOT NULL DEFAULT false"),
             QStringLiteral("DROP INDEX records_good_serial"),
             QStringLiteral("CREATE INDEX records_serial ON records (serial_number)"),
             QStringLiteral("CREATE INDEX records_station_time ON records (station, time_utc)"),
             QStringLiteral("CREATE TABLE good_serials ("
                            " serial TEXT PRIMARY KEY,"
                            " store_id TEXT NOT NULL,"
                            " seq BIGINT NOT NULL,"
                            " station TEXT NOT NULL,"
                            " time_utc TIMESTAMPTZ NOT NULL)"),
             QStringLiteral("INSERT INTO good_serials (serial, store_id, seq, station, time_utc)"
                            " SELECT DISTINCT ON (serial_number) serial_number, store_id, seq,"
                            " station, time_utc FROM records"
                            " WHERE result = 'OK' AND serial_number IS NOT NULL"
                            " ORDER BY serial_number, time_utc, store_id, seq"),
             QStringLiteral("UPDATE records r SET duplicate = true WHERE r.result = 'OK'"
                            " AND r.serial_number IS NOT NULL AND NOT EXISTS (SELECT 1"
                            " FROM good_serials g WHERE g.serial = r.serial_number"
                            " AND g.store_id = r.store_id AND g.seq = r.seq)"),
             QStringLiteral("CREATE TABLE line_stores ("
                            " station TEXT NOT NULL,"
                            " store_id TEXT NOT NULL,"
                            " PRIMARY KEY (station, store_id))"),
             QStringLiteral("INSERT INTO line_stores (station, store_id)"
                            " SELECT DISTINCT station, store_id FROM records"),
         }},
        // Serial numbers handed out from pools. A record names the pool of its number and whether
        // the number was given back (the chip failed, its number went to the next chip). The
        // station keeps its own pools' counters (station allocation) and the blocks it holds of a
        // line's pools, with the numbers given back, in its file; each number handed out is
        // committed there before the chip is programmed. The line database keeps the pools of a
        // line and the blocks stations reserved of them: the exclusion constraint makes two
        // overlapping blocks of one pool impossible, whatever a station (or a person) writes.
        {3,
         {
             QStringLiteral("ALTER TABLE records ADD COLUMN serial_pool TEXT"),
             QStringLiteral(
                 "ALTER TABLE records ADD COLUMN serial_released INTEGER NOT NULL DEFAULT 0"),
             QStringLiteral("CREATE TABLE serial_pools ("
                            " name TEXT PRIMARY KEY,"
                            " first_serial INTEGER NOT NULL,"
                            " last_serial INTEGER NOT NULL,"
                            " gain INTEGER NOT NULL,"
                            " length INTEGER NOT NULL,"
                            " next_serial INTEGER NOT NULL)"),
             QStringLiteral("CREATE TABLE serial_blocks ("
                            " id INTEGER PRIMARY KEY,"
                            " scope TEXT NOT NULL,"
                            " pool TEXT NOT NULL,"
                            " first_serial INTEGER NOT NULL,"
                            " last_serial INTEGER NOT NULL,"
                            " next_serial INTEGER NOT NULL,"
                            " gain INTEGER NOT NULL,"
                            " length INTEGER NOT NULL,"
                            " reserved_utc TEXT NOT NULL)"),
             QStringLiteral("CREATE TABLE serial_returns ("
                            " scope TEXT NOT NULL,"
                            " pool TEXT NOT NULL,"
                            " serial INTEGER NOT NULL,"
                            " PRIMARY KEY (scope, pool, serial))"),
         },
         {
             QStringLiteral("ALTER TABLE records ADD COLUMN serial_pool TEXT"),
             QStringLiteral(
                 "ALTER TABLE records ADD COLUMN serial_released BOOLEAN NOT NULL DEFAULT false"),
             QStringLiteral("CREATE EXTENSION IF NOT EXISTS btree_gist"),
             QStringLiteral("CREATE TABLE serial_pools ("
                            " name TEXT PRIMARY KEY,"
                            " first_serial BIGINT NOT NULL,"
                            " last_serial BIGINT NOT NULL,"
                            " gain INTEGER,"
                            " length SMALLINT,"
                            " next_serial BIGINT NOT NULL,"
                            " created_by TEXT NOT NULL,"
                            " created_at TIMESTAMPTZ NOT NULL DEFAULT now(),"
                            " CHECK (first_serial >= 0 AND last_serial >= first_serial),"
                            " CHECK (gain IS NULL OR gain BETWEEN 1 AND 65535),"
                            " CHECK (length IS NULL OR length IN (4, 8)))"),
             QStringLiteral("CREATE TABLE serial_blocks ("
                            " pool TEXT NOT NULL REFERENCES serial_pools (name),"
                            " first_serial BIGINT NOT NULL,"
                            " last_serial BIGINT NOT NULL,"
                            " count BIGINT NOT NULL,"
                            " kind TEXT NOT NULL,"
                            " station TEXT NOT NULL,"
                            " store_id TEXT NOT NULL,"
                            " reserved_at TIMESTAMPTZ NOT NULL DEFAULT now(),"
                            " released_at TIMESTAMPTZ,"
                            " CHECK (last_serial >= first_serial AND count >= 1),"
                            " EXCLUDE USING gist (pool WITH =,"
                            " int8range(first_serial, last_serial, '[]') WITH &&))"),
             QStringLiteral("CREATE TABLE serial_released ("
                            " pool TEXT NOT NULL,"
                            " first_serial BIGINT NOT NULL,"
                            " last_serial BIGINT NOT NULL,"
                            " count BIGINT NOT NULL,"
                            " station TEXT NOT NULL,"
                            " store_id TEXT NOT NULL,"
                            " released_at TIMESTAMPTZ NOT NULL DEFAULT now())"),
         }},
        // How an operation ended: "completed" when the programmer answered (or its time-out
        // ran out), "aborted" when the program ended it (closing, a signal, the batch time-out,
        // the watchdog); and the ids of the keys that signed the open job, comma-separated.
        {4,
         {
             QStringLiteral(
                 "ALTER TABLE records ADD COLUMN end_state TEXT NOT NULL DEFAULT 'completed'"),
             QStringLiteral("ALTER TABLE records ADD COLUMN job_keys TEXT NOT NULL DEFAULT ''"),
         },
         {
             QStringLiteral(
                 "ALTER TABLE records ADD COLUMN end_state TEXT NOT NULL DEFAULT 'completed'"),
             QStringLiteral("ALTER TABLE records ADD COLUMN job_keys TEXT NOT NULL DEFAULT ''"),
         }},
    };
    return migrations;
}

// Runs one statement given as plain text. On failure the message carries the database's own text
// and the first 60 characters of the statement, enough to tell which step of a migration stopped.
// It does not roll back; that is left to the caller.
bool Exec(QSqlQuery& query, const QString& sql, QString* error) {
    if (query.exec(sql))
        return true;
    // The two-argument arg fills both places in one pass, so a %2 that happens to stand in the
    // database's message is not taken for a placeholder.
    if (error)
        *error = QStringLiteral("%1 (%2)").arg(query.lastError().text(), sql.left(60));
    return false;
}

// Ends the open transaction and returns false, so a caller can return its result directly. A text
// already in *error is kept in preference to the new message.
bool Fail(QSqlDatabase& db, QString* error, const QString& message) {
    db.rollback();
    if (error && error->isEmpty())
        *error = message;
    return false;
}

// The version the database holds, read without writing anything: 0 for an empty database,
// nullopt (with the message) when it cannot be read.
std::optional<int> StoredVersion(QSqlDatabase& db, Dialect dialect, QString* error) {
    // The query lives only in this function, so its SELECT is closed before Migrate begins a
    // transaction on the same connection.
    QSqlQuery query(db);
    // Asking for the table first keeps a new database from looking like a failure, since selecting
    // from a missing table is an error. to_regclass yields NULL for an unknown name instead of
    // raising one; the SQLite query counts 0 or 1.
    const QString exists = dialect == Dialect::Postgres
                               ? QStringLiteral("SELECT to_regclass('schema_version') IS NOT NULL")
                               : QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = "
                                                "'table' AND name = 'schema_version'");
    if (!query.exec(exists) || !query.next()) {
        if (error)
            *error = query.lastError().text();
        return std::nullopt;
    }
    if (!query.value(0).toBool())
        return 0;
    if (!query.exec(QStringLiteral("SELECT MAX(version) FROM schema_version")) || !query.next()) {
        if (error)
            *error = query.lastError().text();
        return std::nullopt;
    }
    // MAX over an empty table still returns one row, holding NULL. That counts as version 0, the
    // same as having no table.
    return query.value(0).isNull() ? 0 : query.value(0).toInt();
}

// Shared by the check before the transaction and the one inside it, so both refusals read the
// same.
QString TooNew(int found) {
    return QStringLiteral("the records database has schema version %1; this program "
                          "knows versions up to %2 and leaves it alone")
        .arg(found)
        .arg(CurrentSchemaVersion());
}

} // namespace

// Follows the last entry of the list, at present 3. The list must therefore never be empty, and a
// new migration belongs at its end.
int CurrentSchemaVersion() {
    return Migrations().back().version;
}

const QStringList& RecordColumns() {
    static const QStringList columns = {
        QStringLiteral("station"),
        QStringLiteral("seq"),
        QStringLiteral("time_utc"),
        QStringLiteral("channel"),
        QStringLiteral("port"),
        QStringLiteral("programmer"),
        QStringLiteral("mode"),
        QStringLiteral("command"),
        QStringLiteral("result"),
        QStringLiteral("status"),
        QStringLiteral("message"),
        QStringLiteral("image"),
        QStringLiteral("main_crc"),
        QStringLiteral("main_sum"),
        QStringLiteral("eep_crc"),
        QStringLiteral("eep_sum"),
        QStringLiteral("serial_number"),
        QStringLiteral("serial_derived"),
        QStringLiteral("job"),
        QStringLiteral("job_digest"),
        QStringLiteral("duplicate"),
        QStringLiteral("serial_pool"),
        QStringLiteral("serial_released"),
        QStringLiteral("end_state"),
        QStringLiteral("job_keys"),
    };
    return columns;
}

// Compares the driver's native code, which for PostgreSQL is the SQLSTATE. SQLite reports its own
// result numbers there, and a default QSqlError has an empty code, so both give false.
bool IsPermissionError(const QSqlError& error) {
    return error.nativeErrorCode() == QLatin1String(InsufficientPrivilege);
}

// Checks the version twice: once cheaply without a transaction, and again under the lock, because
// another station may have upgraded the database in between. The work that follows relies on the
// second reading alone.
bool Migrate(QSqlDatabase& db, Dialect dialect, QString* error, bool* denied) {
    // Cleared first so that the early returns below leave a definite false. It can become true
    // only through the fail lambda, that is, once the transaction has begun.
    if (denied)
        *denied = false;
    // A database that is up to date is only read: a role (or a file) that may not change the
    // schema still takes records, and stations meeting a current database take no lock.
    const std::optional<int> stored = StoredVersion(db, dialect, error);
    if (!stored)
        return false;
    if (*stored > CurrentSchemaVersion()) {
        if (error)
            *error = TooNew(*stored);
        return false;
    }
    if (*stored == CurrentSchemaVersion())
        return true;

    // Both databases can roll back CREATE and ALTER statements, so one transaction covers the
    // version table, all missing steps and the new version number.
    if (!db.transaction()) {
        if (error)
            *error = db.lastError().text();
        return false;
    }
    QSqlQuery query(db);
    // Statements write their message here and not into *error, so that it reaches the caller
    // through fail, together with the rollback and the denied flag.
    QString failure;
    // The single way out after a failure inside the transaction. Callers pass the error and its
    // text as arguments, so both are read from the query or connection before the rollback runs.
    const auto fail = [&](const QSqlError& sqlError, const QString& message) {
        if (denied)
            *denied = IsPermissionError(sqlError);
        return Fail(db, error, message);
    };
    // SET LOCAL lasts until the transaction ends, so it has to follow transaction() and leaves the
    // connection's usual time-out in force afterwards. It also precedes the lock, so waiting for
    // another station's migration is not cut short by the statement time-out.
    if (dialect == Dialect::Postgres) {
        // A migration of a large line database may take long: it is bounded by the program's
        // own time-out for it, not by the connection's statement time-out.
        if (!Exec(query, QStringLiteral("SET LOCAL statement_timeout = 0"), &failure))
            return fail(query.lastError(), failure);
        // The lock belongs to the transaction and is released by commit or rollback, with no
        // unlock call. If two stations both read version 0, the first runs steps 1 to 3 while the
        // second waits here; the second then reads 3 below and has nothing left to run.
        query.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(?)"));
        query.addBindValue(MigrationLockKey);
        if (!query.exec())
            return fail(query.lastError(), query.lastError().text());
    }
    // Done under the lock because PostgreSQL can report an error when two sessions create the same
    // table at once, even with IF NOT EXISTS. After a rollback a new database is left without this
    // table, so it still reads as version 0.
    if (!Exec(
            query,
            QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"),
            &failure))
        return fail(query.lastError(), failure);
    if (!Exec(query, QStringLiteral("SELECT MAX(version) FROM schema_version"), &failure))
        return fail(query.lastError(), failure);
    // The && binds before the ?:, so a missing row and a NULL both give 0.
    const int found = query.next() && !query.value(0).isNull() ? query.value(0).toInt() : 0;
    // Just one row was fetched, so the SELECT may still be open; closing it lets go of the table
    // before the schema changes.
    query.finish();
    // Reachable although the first check passed: a newer program may have finished its upgrade
    // while this one waited for the lock. The empty QSqlError keeps denied false, since no right
    // was missing.
    if (found > CurrentSchemaVersion())
        return fail(QSqlError(), TooNew(found));
    // With found at 1, entry 1 is skipped and 2 and 3 run in that order. Later steps build on
    // earlier ones: version 2 alters the records table that version 1 creates.
    for (const Migration& m : Migrations()) {
        if (m.version <= found)
            continue;
        for (const QString& sql : dialect == Dialect::Sqlite ? m.sqlite : m.postgres) {
            // Stops at the first failure; PostgreSQL would refuse further statements in the failed
            // transaction anyway.
            if (!Exec(query, sql, &failure))
                return fail(query.lastError(), failure);
        }
    }
    // Skipped when another station has already done the upgrade. Otherwise the old row is
    // replaced, so the table holds one row with the newest version and not a history of steps;
    // from version 1 the row goes straight to 3.
    if (found < CurrentSchemaVersion()) {
        if (!Exec(query, QStringLiteral("DELETE FROM schema_version"), &failure))
            return fail(query.lastError(), failure);
        query.prepare(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"));
        query.addBindValue(CurrentSchemaVersion());
        if (!query.exec())
            return fail(query.lastError(), query.lastError().text());
    }
    query.finish();
    // Until this succeeds nothing is visible to other connections. A failed commit is treated like
    // a failed statement, and the caller gets the connection's error text.
    if (!db.commit())
        return fail(db.lastError(), db.lastError().text());
    return true;
}

} // namespace corvex::records
