#include "LinePool.h"

#include "RecordForwarder.h"
#include "RecordSchema.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>

#include <sys/socket.h>

namespace corvex::serials {

namespace {

QString KindText(BlockKind kind) {
    return kind == BlockKind::OnLine ? QStringLiteral("on-line") : QStringLiteral("stand-alone");
}

// PostgreSQL's bigint is signed and 64 bits wide, so serial numbers and counts travel as qint64,
// and U64 turns them back when a row is read.
QVariant Int(std::uint64_t value) {
    return QVariant(static_cast<qint64>(value));
}

std::uint64_t U64(const QVariant& value) {
    return static_cast<std::uint64_t>(value.toLongLong());
}

// One statement, one round trip: the pool's row is locked (stations reserving at once take
// turns here), a block is cut from its next number if the pool can give it with the shape
// asked for, and the pool's next number moves past the block. The pool's own shape is set by
// its first block. What the pool held before is returned as well, whether a block was cut or
// not, so that the caller can tell why not.
//
// The pool's row stays locked until the commit, so its commit does not wait for the disk
// (stations would otherwise take turns at the speed of the server's disk syncs): the block is
// made durable by the statement that follows, outside the lock (DurableStatement).
const QString ReserveStatement = QStringLiteral(
    "WITH a AS (SELECT ?::text AS pool, ?::bigint AS want, ?::integer AS gain,"
    " ?::smallint AS len, ?::boolean AS partial, ?::text AS kind, ?::text AS station,"
    " ?::text AS store, set_config('synchronous_commit', 'off', true) AS quick_commit),"
    " p AS (SELECT s.name, s.first_serial, s.next_serial, s.last_serial, s.gain AS pool_gain,"
    " s.length AS pool_length FROM serial_pools s, a WHERE s.name = a.pool FOR UPDATE OF s),"
    " q AS (SELECT p.name, p.next_serial, a.gain, a.len, a.kind, a.station, a.store,"
    " LEAST(a.want, (p.last_serial - p.next_serial) / a.gain + 1) AS n FROM p, a"
    " WHERE p.next_serial <= p.last_serial AND COALESCE(p.pool_gain, a.gain) = a.gain"
    " AND COALESCE(p.pool_length, a.len) = a.len"
    " AND (a.partial OR (p.last_serial - p.next_serial) / a.gain + 1 >= a.want)),"
    " b AS (INSERT INTO serial_blocks (pool, first_serial, last_serial, count, kind, station,"
    " store_id) SELECT name, next_serial, next_serial + (n - 1) * gain, n, kind, station, store"
    " FROM q RETURNING first_serial, last_serial, count),"
    " u AS (UPDATE serial_pools s SET next_serial = b.last_serial + q.gain, gain = q.gain,"
    " length = q.len FROM b, q WHERE s.name = q.name)"
    " SELECT p.first_serial, p.next_serial, p.last_serial, p.pool_gain, p.pool_length,"
    " b.first_serial, b.last_serial, b.count FROM p LEFT JOIN b ON true");

// A change of the block just reserved, committed as the session commits (synced to the server's
// disk: Connect sets synchronous_commit on). The server's log is written in order, so once this
// commit is on the disk the reservation before it is too, and only then is the block handed to
// the station. A crash of the server in
// between loses the reservation and this change together; the station then never used the
// block, and no other station can have been given numbers after it that survive the crash
// without it.
const QString DurableStatement = QStringLiteral(
    "UPDATE serial_blocks SET released_at = NULL WHERE pool = ? AND"
    " int8range(first_serial, last_serial, '[]') && int8range(?, ?, '[]') AND first_serial = ?"
    " AND store_id = ? AND released_at IS NULL");

} // namespace

LinePool::LinePool(records::PostgresDatabase database, QString station, QString storeId)
    : m_database(std::move(database)), m_station(std::move(station)),
      m_storeId(std::move(storeId)) {
    // Qt keeps connections under a process-wide name, so each pool object takes a number of its
    // own. The counter is atomic because objects may be made on different threads.
    static std::atomic<int> counter{0};
    m_connection = QStringLiteral("corvex-serials-line-%1").arg(++counter);
}

LinePool::~LinePool() {
    Close();
}

bool LinePool::Connect(QString* error, bool* refused) {
    *refused = false;
    if (m_db.isOpen())
        return true;
    if (!m_db.isValid())
        m_db = m_database.AddConnection(m_connection);
    if (!m_db.open()) {
        *error = m_db.lastError().text().simplified();
        return false;
    }
    {
        std::lock_guard lock(m_socketMutex);
        m_socket = records::ConnectionSocket(m_db);
    }
    QSqlQuery setup(m_db);
    setup.exec(QStringLiteral("SET client_min_messages TO WARNING"));
    // A block is durable only through a commit that waits for the server's disk: the session
    // asks for that whatever the server's, the database's or the role's default, and only the
    // reservation's own transaction leaves it off (set_config local to it).
    for (const QString& statement :
         {QStringLiteral("SET statement_timeout = %1").arg(StatementTimeoutMs),
          QStringLiteral("SET synchronous_commit = on")}) {
        if (!setup.exec(statement)) {
            *error = setup.lastError().text().simplified();
            Disconnect();
            return false;
        }
    }
    setup.finish();
    if (!records::Migrate(m_db, records::Dialect::Postgres, error, refused)) {
        *error = error->simplified();
        Disconnect();
        return false;
    }
    return true;
}

void LinePool::Disconnect() {
    {
        std::lock_guard lock(m_socketMutex);
        m_socket = -1;
    }
    m_reserve.reset();
    m_durable.reset();
    if (m_db.isOpen())
        m_db.close();
}

void LinePool::Close() {
    Disconnect();
    if (m_db.isValid()) {
        // Qt wants no QSqlDatabase handle left on a connection when it is removed, so the member
        // is emptied first. A second Close then finds it invalid and does nothing.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

void LinePool::Abort() {
    std::lock_guard lock(m_socketMutex);
    // Shutting the socket down wakes a thread blocked on it with an error, while the descriptor
    // itself stays with the database driver, which closes it later in Disconnect.
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
}

Reservation LinePool::Reserve(const QString& pool, std::uint64_t count, const PoolShape& shape,
                              BlockKind kind, const std::optional<PoolRange>& create) {
    Reservation result;
    bool refused = false;
    if (!Connect(&result.reason, &refused)) {
        result.outcome =
            refused ? Reservation::Outcome::Refused : Reservation::Outcome::Unreachable;
        return result;
    }
    const auto failed = [&](const QSqlError& error) {
        result.reason = error.text().simplified();
        result.outcome = records::IsPermissionError(error) ? Reservation::Outcome::Refused
                                                           : Reservation::Outcome::Unreachable;
        // A connection that failed a call may be half gone: the next call connects afresh.
        Disconnect();
        return result;
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_reserve) {
            m_reserve = std::make_unique<QSqlQuery>(m_db);
            if (!m_reserve->prepare(ReserveStatement))
                return failed(m_reserve->lastError());
        }
        QSqlQuery& q = *m_reserve;
        q.addBindValue(pool);
        q.addBindValue(Int(count));
        q.addBindValue(shape.gain);
        q.addBindValue(shape.length);
        q.addBindValue(kind == BlockKind::OnLine);
        q.addBindValue(KindText(kind));
        q.addBindValue(m_station);
        q.addBindValue(m_storeId);
        if (!q.exec())
            return failed(q.lastError());
        if (!q.next()) {
            q.finish();
            // The line has no such pool: created from this station's range, once.
            if (!create || attempt > 0) {
                result.outcome = Reservation::Outcome::NoPool;
                return result;
            }
            QSqlQuery insert(m_db);
            insert.prepare(QStringLiteral("INSERT INTO serial_pools (name, first_serial,"
                                          " last_serial, next_serial, created_by)"
                                          " VALUES (?, ?, ?, ?, ?) ON CONFLICT (name) DO NOTHING"));
            insert.addBindValue(pool);
            insert.addBindValue(Int(create->first));
            insert.addBindValue(Int(create->last));
            insert.addBindValue(Int(create->first));
            insert.addBindValue(m_station);
            if (!insert.exec())
                return failed(insert.lastError());
            continue;
        }
        const std::uint64_t first = U64(q.value(0));
        const std::uint64_t next = U64(q.value(1));
        const std::uint64_t last = U64(q.value(2));
        result.range = {first, last};
        if (!q.value(3).isNull() && !q.value(4).isNull())
            result.shape = PoolShape{static_cast<std::uint16_t>(q.value(3).toUInt()),
                                     static_cast<std::uint8_t>(q.value(4).toUInt())};
        const bool reserved = !q.value(5).isNull();
        if (reserved)
            result.block = {U64(q.value(5)), U64(q.value(6)), U64(q.value(7))};
        q.finish();
        if (reserved) {
            if (!m_durable) {
                m_durable = std::make_unique<QSqlQuery>(m_db);
                if (!m_durable->prepare(DurableStatement))
                    return failed(m_durable->lastError());
            }
            // Should this step fail, the station never takes the block: it stays reserved on
            // the line (or is gone with the reservation, when the server lost both), and the
            // next reservation cuts a block after it. A gap in the pool, never a number twice.
            QSqlQuery& d = *m_durable;
            d.addBindValue(pool);
            d.addBindValue(Int(result.block.first));
            d.addBindValue(Int(result.block.last));
            d.addBindValue(Int(result.block.first));
            d.addBindValue(m_storeId);
            if (!d.exec())
                return failed(d.lastError());
            const int changed = d.numRowsAffected();
            d.finish();
            // Without the row, nothing was committed and the reservation may not be durable.
            if (changed != 1) {
                result.reason = QStringLiteral("the block reserved from the line is not in its "
                                               "table");
                result.outcome = Reservation::Outcome::Unreachable;
                Disconnect();
                return result;
            }
        }
        const std::uint16_t gain = result.shape ? result.shape->gain : shape.gain;
        const std::uint64_t after = reserved ? result.block.last + gain : next;
        result.left = after <= last ? (last - after) / gain + 1 : 0;
        if (reserved) {
            result.shape = shape;
            result.outcome = Reservation::Outcome::Reserved;
        } else if (result.shape && !(*result.shape == shape)) {
            result.outcome = Reservation::Outcome::ShapeMismatch;
        } else if (next > last) {
            result.outcome = Reservation::Outcome::Exhausted;
        } else {
            result.outcome = Reservation::Outcome::TooFew;
        }
        return result;
    }
    result.outcome = Reservation::Outcome::NoPool;
    return result;
}

bool LinePool::Release(const QString& pool, const std::vector<Run>& runs, QString* error) {
    bool refused = false;
    if (!Connect(error, &refused))
        return false;
    // The error text is taken before the rollback, which could replace the connection's last
    // error.
    const auto fail = [&](const QSqlError& sqlError) {
        *error = sqlError.text().simplified();
        m_db.rollback();
        Disconnect();
        return false;
    };
    // Both steps go in one transaction, so the line does not show numbers as released while their
    // blocks still count as held, or the reverse.
    if (!m_db.transaction())
        return fail(m_db.lastError());
    QSqlQuery query(m_db);
    // With no unused numbers there is nothing to insert, but the station's blocks are still marked
    // below.
    if (!runs.empty()) {
        QVariantList firsts, lasts, counts;
        for (const Run& run : runs) {
            firsts << Int(run.first);
            lasts << Int(run.last);
            counts << Int(run.count);
        }
        query.prepare(QStringLiteral(
            "INSERT INTO serial_released (pool, first_serial, last_serial, count, station,"
            " store_id) SELECT ?, u.f, u.l, u.c, ?, ? FROM unnest(?::bigint[], ?::bigint[],"
            " ?::bigint[]) AS u (f, l, c)"));
        query.addBindValue(pool);
        query.addBindValue(m_station);
        query.addBindValue(m_storeId);
        // The three lists go over as array texts, and unnest pairs them up by position, so any
        // number of runs takes one insert. They have to be of equal length and in the same order.
        for (const QVariantList* column : {&firsts, &lasts, &counts})
            query.addBindValue(records::RecordForwarder::ArrayText(*column));
        if (!query.exec())
            return fail(query.lastError());
    }
    // Stand-alone blocks are left alone, because programmers may still be handing out their
    // numbers. Blocks marked earlier keep their first release time.
    query.prepare(QStringLiteral("UPDATE serial_blocks SET released_at = now() WHERE pool = ? AND"
                                 " store_id = ? AND kind = ? AND released_at IS NULL"));
    query.addBindValue(pool);
    query.addBindValue(m_storeId);
    query.addBindValue(KindText(BlockKind::OnLine));
    if (!query.exec())
        return fail(query.lastError());
    query.finish();
    if (!m_db.commit())
        return fail(m_db.lastError());
    return true;
}

} // namespace corvex::serials
