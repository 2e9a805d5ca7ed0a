/*
 * Keeps the stock of serial numbers in an SQLite file, so that what has been taken stays taken
 * after a restart. Numbers come from two sources: those given back, and fresh ones counted up from
 * a stored next_serial, which sits in one pool row for the station scope and in block rows for
 * other scopes. Take, TakeRun and DropHeld read and write within one transaction from Begin to
 * commit and roll back when a step fails. The rest are single statements or plain reads. Open has
 * to succeed first, and Close ends the one connection they share.
 */
#include "SerialLedger.h"

#include "RecordSchema.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>
#include <algorithm>
#include <atomic>

namespace corvex::serials {

namespace {

// The longest a statement waits for another connection's lock on the file before it fails with an
// error.
constexpr int BusyTimeoutMs = 5000;

// Counts the numbers from next to last in steps of gain, both ends included. With next 100, last
// 109 and gain 4 it is 9 / 4 + 1 = 3, for 100, 104 and 108. A next past last means used up and
// gives 0; the test comes first because the unsigned subtraction would wrap. The gain must not be
// 0.
std::uint64_t Left(std::uint64_t next, std::uint64_t last, std::uint16_t gain) {
    return next <= last ? (last - next) / gain + 1 : 0;
}

// SQLite integers are signed 64-bit, so a number is stored by its bit pattern and U64 turns it
// back into the same unsigned value.
QVariant Int(std::uint64_t value) {
    return QVariant(static_cast<qint64>(value));
}

std::uint64_t U64(const QVariant& value) {
    return static_cast<std::uint64_t>(value.toLongLong());
}

// A run of fresh numbers: the station pool's rest or one held block's.
struct Source {
    qint64 id = 0; // the block's row (0 for the station pool)
    std::uint64_t next = 0;
    std::uint64_t last = 0;
    std::uint16_t gain = 1;
    std::uint64_t left() const { return Left(next, last, gain); }
};

} // namespace

QString ShapeText(const PoolShape& shape) {
    return QStringLiteral("a gain of %1, %2 bytes").arg(shape.gain).arg(shape.length);
}

SerialLedger::SerialLedger() {
    // Qt keeps connections in a process-wide table by name, and adding a second one under a used
    // name would replace the first. The counter gives each ledger its own name, and it is atomic
    // so that ledgers made on different threads still differ.
    static std::atomic<int> counter{0};
    m_connection = QStringLiteral("corvex-serials-ledger-%1").arg(++counter);
}

SerialLedger::~SerialLedger() {
    Close();
}

// Call this on the thread that will use the ledger, because a Qt SQL connection may be used only
// by the thread that made it.
bool SerialLedger::Open(const QString& path, QString* error) {
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    m_db.setDatabaseName(path);
    m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    if (!m_db.open()) {
        *error = m_db.lastError().text();
        // The error text is copied out before this, since Close drops the connection it is read
        // from.
        Close();
        return false;
    }
    QSqlQuery pragma(m_db);
    // A number handed out is on the disk before the chip is programmed, not only in a cache
    // that a power cut takes with it. The setting belongs to the connection.
    pragma.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    // In WAL mode a lower setting such as NORMAL does not sync the log at each commit, so the last
    // commits could be lost with the power.
    if (!pragma.exec(QStringLiteral("PRAGMA synchronous=FULL"))) {
        *error = pragma.lastError().text();
        Close();
        return false;
    }
    // Ends the statement so that it is not still active on the connection while the tables are
    // migrated.
    pragma.finish();
    if (!records::Migrate(m_db, records::Dialect::Sqlite, error)) {
        Close();
        return false;
    }
    return true;
}

// The cached statements go first and then this object's own handle, because removeDatabase expects
// that nothing uses the connection any more. A second call finds m_db invalid and does nothing, so
// the destructor can follow an explicit Close.
void SerialLedger::Close() {
    m_returned.reset();
    m_dropReturned.reset();
    m_pool.reset();
    m_advancePool.reset();
    m_blocks.reset();
    m_advanceBlock.reset();
    m_dropBlock.reset();
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

// Prepares a statement on its first use and returns the same one afterwards. The SQL is ignored
// once the slot is filled, so each slot must keep to one text; that is why pools and blocks have
// separate slots. After an exec, addBindValue starts again at the first placeholder.
QSqlQuery& SerialLedger::Prepared(std::unique_ptr<QSqlQuery>& query, const QString& sql) {
    if (!query) {
        query = std::make_unique<QSqlQuery>(m_db);
        query->prepare(sql);
    }
    return *query;
}

// For a statement that failed inside a transaction: the error is read before the rollback, which
// also releases the write lock. It returns false so that a bool method can return its result
// directly.
bool SerialLedger::Fail(const QSqlQuery& query, QString* error) {
    if (error)
        *error = query.lastError().text();
    m_db.rollback();
    return false;
}

// IMMEDIATE: the write lock is taken (waiting for the records writer's commit at most the busy
// time-out) before anything is read, so what was read is still so when it is written.
bool SerialLedger::Begin(QString* error) {
    // Sent as SQL because QSqlDatabase::transaction() issues a plain BEGIN in the SQLite driver,
    // which takes no write lock yet. The commit() and rollback() of m_db still end this
    // transaction, as they act on the same connection.
    QSqlQuery begin(m_db);
    if (begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return true;
    if (error)
        *error = begin.lastError().text();
    return false;
}

// Returns the id of this records file, making a random one on first use. The insert is ignored
// when a key is already stored, and the value is then read back, so the caller gets the stored id
// and not the UUID just made. Empty when it cannot be read.
QString SerialLedger::storeId() {
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("INSERT OR IGNORE INTO store_info (key, value) VALUES (?, ?)"));
    query.addBindValue(QStringLiteral("store_id"));
    query.addBindValue(QUuid::createUuid().toString(QUuid::WithoutBraces));
    query.exec();
    query.prepare(QStringLiteral("SELECT value FROM store_info WHERE key = ?"));
    query.addBindValue(QStringLiteral("store_id"));
    return query.exec() && query.next() ? query.value(0).toString() : QString();
}

// A result of nullopt means either no such pool or a failed query. Only the failure writes to
// error, so the caller should pass in an empty text to tell them apart.
std::optional<StationPool> SerialLedger::FindStationPool(const QString& name, QString* error) {
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT first_serial, last_serial, gain, length, next_serial"
                                 " FROM serial_pools WHERE name = ?"));
    query.addBindValue(name);
    if (!query.exec()) {
        *error = query.lastError().text();
        return std::nullopt;
    }
    if (!query.next())
        return std::nullopt;
    StationPool pool;
    pool.name = name;
    pool.range = {U64(query.value(0)), U64(query.value(1))};
    pool.shape = {static_cast<std::uint16_t>(query.value(2).toUInt()),
                  static_cast<std::uint8_t>(query.value(3).toUInt())};
    pool.next = U64(query.value(4));
    return pool;
}

bool SerialLedger::CreateStationPool(const QString& name, const PoolRange& range,
                                     const PoolShape& shape, QString* error) {
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("INSERT INTO serial_pools (name, first_serial, last_serial, gain,"
                                 " length, next_serial) VALUES (?, ?, ?, ?, ?, ?)"));
    query.addBindValue(name);
    query.addBindValue(Int(range.first));
    query.addBindValue(Int(range.last));
    query.addBindValue(shape.gain);
    query.addBindValue(shape.length);
    // next_serial starts at the first number of the range, so nothing counts as taken yet.
    query.addBindValue(Int(range.first));
    if (query.exec())
        return true;
    *error = query.lastError().text();
    return false;
}

// Takes exactly count numbers or none. On nullopt, a text in error means the database failed; an
// empty error means too few numbers, with available saying how many there are. Numbers given back
// are used before fresh ones, so gaps are filled first. A count of 0 or less gives an empty list
// without touching the file.
std::optional<std::vector<std::uint64_t>> SerialLedger::Take(const QString& scope,
                                                             const QString& pool, int count,
                                                             std::uint64_t* available,
                                                             QString* error) {
    *available = 0;
    error->clear();
    if (count <= 0)
        return std::vector<std::uint64_t>{};
    if (!Begin(error))
        return std::nullopt;

    QSqlQuery& returned =
        Prepared(m_returned, QStringLiteral("SELECT serial FROM serial_returns WHERE scope = ?"
                                            " AND pool = ? ORDER BY serial LIMIT ?"));
    returned.addBindValue(scope);
    returned.addBindValue(pool);
    returned.addBindValue(count);
    if (!returned.exec()) {
        Fail(returned, error);
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    while (returned.next())
        numbers.push_back(U64(returned.value(0)));
    // Closes the cursor on serial_returns before rows of that table are deleted below.
    returned.finish();
    // The first fromReturns entries of numbers came from serial_returns and the later ones are
    // fresh. The deletes below rely on that order.
    const std::size_t fromReturns = numbers.size();

    std::vector<Source> sources;
    const bool station = scope == StationScope;
    // Both queries give the same four columns, so one loop reads either. A station pool is a
    // single source with 0 as its id; blocks come in order of their first number, so a lower block
    // is used up before a higher one is started.
    QSqlQuery& fresh =
        station ? Prepared(m_pool, QStringLiteral("SELECT 0, next_serial, last_serial, gain FROM"
                                                  " serial_pools WHERE name = ?"))
                : Prepared(m_blocks, QStringLiteral("SELECT id, next_serial, last_serial, gain"
                                                    " FROM serial_blocks WHERE scope = ? AND"
                                                    " pool = ? ORDER BY first_serial"));
    if (!station)
        fresh.addBindValue(scope);
    fresh.addBindValue(pool);
    if (!fresh.exec()) {
        Fail(fresh, error);
        return std::nullopt;
    }
    while (fresh.next())
        sources.push_back({fresh.value(0).toLongLong(), U64(fresh.value(1)), U64(fresh.value(2)),
                           static_cast<std::uint16_t>(fresh.value(3).toUInt())});
    fresh.finish();

    std::uint64_t freshLeft = 0;
    std::vector<Source> advanced;
    for (Source source : sources) {
        // Counted before the source is advanced, so that a shortage reports everything available:
        // 2 given back and 3 fresh against a count of 8 gives 5.
        freshLeft += source.left();
        if (numbers.size() >= static_cast<std::size_t>(count))
            continue;
        bool took = false;
        // Works on a copy, and nothing is written until the count is met. For 4 fresh numbers at
        // gain 4, a block with next 120 and last 128 gives 120, 124, 128 and ends at 132; the next
        // block, at 200, gives 200 and moves to 204. The first row is then deleted and the second
        // updated.
        while (numbers.size() < static_cast<std::size_t>(count) && source.next <= source.last) {
            numbers.push_back(source.next);
            source.next += source.gain;
            took = true;
        }
        if (took)
            advanced.push_back(source);
    }
    if (numbers.size() < static_cast<std::size_t>(count)) {
        *available = fromReturns + freshLeft;
        // Nothing has been written yet; the rollback gives up the write lock.
        m_db.rollback();
        return std::nullopt;
    }

    QSqlQuery& drop = Prepared(m_dropReturned, QStringLiteral("DELETE FROM serial_returns WHERE"
                                                              " scope = ? AND pool = ? AND"
                                                              " serial = ?"));
    // Removed in the same transaction that takes them, so a number cannot be both handed out and
    // still on offer.
    for (std::size_t i = 0; i < fromReturns; ++i) {
        drop.addBindValue(scope);
        drop.addBindValue(pool);
        drop.addBindValue(Int(numbers[i]));
        if (!drop.exec()) {
            Fail(drop, error);
            return std::nullopt;
        }
    }
    for (const Source& source : advanced) {
        QSqlQuery* update = nullptr;
        // A used-up station pool keeps its row, with next_serial past last_serial. Without the
        // row, FindStationPool would report the pool as not set up and its count would be
        // forgotten.
        if (station) {
            update = &Prepared(m_advancePool, QStringLiteral("UPDATE serial_pools SET next_serial"
                                                             " = ? WHERE name = ?"));
            update->addBindValue(Int(source.next));
            update->addBindValue(pool);
        } else if (source.next > source.last) {
            // A block used up is of no more use to the station; the line keeps its record.
            update =
                &Prepared(m_dropBlock, QStringLiteral("DELETE FROM serial_blocks WHERE id = ?"));
            update->addBindValue(source.id);
        } else {
            update = &Prepared(m_advanceBlock, QStringLiteral("UPDATE serial_blocks SET"
                                                              " next_serial = ? WHERE id = ?"));
            update->addBindValue(Int(source.next));
            update->addBindValue(source.id);
        }
        if (!update->exec()) {
            Fail(*update, error);
            return std::nullopt;
        }
    }
    // The numbers belong to the caller only once this succeeds. After a failure the rollback
    // leaves them all available.
    if (!m_db.commit()) {
        *error = m_db.lastError().text();
        m_db.rollback();
        return std::nullopt;
    }
    // Sorted only now, because the deletes needed the numbers given back at the front.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Puts a number back on offer for the next Take with the same scope and pool, so both must be
// those it was taken from. A row that clashes with one already there is skipped and still counts
// as success. The single insert commits by itself.
bool SerialLedger::GiveBack(const QString& scope, const QString& pool, std::uint64_t number,
                            QString* error) {
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("INSERT OR IGNORE INTO serial_returns (scope, pool, serial)"
                                 " VALUES (?, ?, ?)"));
    query.addBindValue(scope);
    query.addBindValue(pool);
    query.addBindValue(Int(number));
    if (query.exec())
        return true;
    *error = query.lastError().text();
    return false;
}

// Takes count numbers in an unbroken run from a station pool and returns the first; the caller
// steps on by the gain. Numbers given back are left alone, as they need not follow one another. An
// unknown pool gives nullopt with an empty error and 0 available.
std::optional<std::uint64_t> SerialLedger::TakeRun(const QString& pool, std::uint64_t count,
                                                   std::uint64_t* available, QString* error) {
    *available = 0;
    error->clear();
    if (!Begin(error))
        return std::nullopt;
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT next_serial, last_serial, gain FROM serial_pools"
                                 " WHERE name = ?"));
    query.addBindValue(pool);
    if (!query.exec()) {
        Fail(query, error);
        return std::nullopt;
    }
    if (!query.next()) {
        m_db.rollback();
        return std::nullopt;
    }
    const std::uint64_t next = U64(query.value(0));
    const std::uint64_t last = U64(query.value(1));
    const auto gain = static_cast<std::uint16_t>(query.value(2).toUInt());
    query.finish();
    const std::uint64_t left = Left(next, last, gain);
    // A run of 0 is refused too, since there would be no first number to return. The error stays
    // empty, and available tells what is left.
    if (count == 0 || left < count) {
        *available = left;
        m_db.rollback();
        return std::nullopt;
    }
    query.prepare(QStringLiteral("UPDATE serial_pools SET next_serial = ? WHERE name = ?"));
    // For 3 numbers from 100 at a gain of 4 this stores 112 and the caller gets 100, 104 and 108.
    // The product cannot run far past last, because count is at most what is left.
    query.addBindValue(Int(next + count * gain));
    query.addBindValue(pool);
    if (!query.exec()) {
        Fail(query, error);
        return std::nullopt;
    }
    if (!m_db.commit()) {
        *error = m_db.lastError().text();
        m_db.rollback();
        return std::nullopt;
    }
    return next;
}

// Stores a reserved block so that Take can draw on it. Next starts at the block's first number,
// and the insert commits by itself, so it must not depend on a later call.
bool SerialLedger::HoldBlock(const QString& scope, const QString& pool, const Run& block,
                             const PoolShape& shape, QString* error) {
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("INSERT INTO serial_blocks (scope, pool, first_serial,"
                                 " last_serial, next_serial, gain, length, reserved_utc)"
                                 " VALUES (?, ?, ?, ?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%fZ'))"));
    query.addBindValue(scope);
    query.addBindValue(pool);
    query.addBindValue(Int(block.first));
    query.addBindValue(Int(block.last));
    query.addBindValue(Int(block.first));
    query.addBindValue(shape.gain);
    query.addBindValue(shape.length);
    if (query.exec())
        return true;
    *error = query.lastError().text();
    return false;
}

// Counts what could be taken without taking it. It has no error to report: a query that fails adds
// nothing, so 0 can also mean that the file could not be read.
Holding SerialLedger::Held(const QString& scope, const QString& pool) {
    Holding holding;
    QSqlQuery query(m_db);
    query.prepare(
        QStringLiteral("SELECT COUNT(*) FROM serial_returns WHERE scope = ? AND pool = ?"));
    query.addBindValue(scope);
    query.addBindValue(pool);
    if (query.exec() && query.next())
        holding.returned = U64(query.value(0));
    if (scope == StationScope) {
        QString error;
        if (const std::optional<StationPool> station = FindStationPool(pool, &error)) {
            holding.fresh = Left(station->next, station->range.last, station->shape.gain);
            holding.shape = station->shape;
        }
        return holding;
    }
    query.prepare(QStringLiteral("SELECT next_serial, last_serial, gain, length FROM serial_blocks"
                                 " WHERE scope = ? AND pool = ?"));
    query.addBindValue(scope);
    query.addBindValue(pool);
    if (query.exec()) {
        while (query.next()) {
            const PoolShape shape{static_cast<std::uint16_t>(query.value(2).toUInt()),
                                  static_cast<std::uint8_t>(query.value(3).toUInt())};
            // The fresh numbers of all blocks are added up, while the shape is that of the last
            // row read. With no block held, the shape keeps its default.
            holding.fresh += Left(U64(query.value(0)), U64(query.value(1)), shape.gain);
            holding.shape = shape;
        }
    }
    return holding;
}

// Shows up to n numbers that Take would choose next, by the same order: given back first, then
// fresh, sorted at the end. It takes no write lock and changes nothing, so another connection can
// still alter the outcome before the Take.
std::vector<std::uint64_t> SerialLedger::Preview(const QString& scope, const QString& pool, int n) {
    std::vector<std::uint64_t> numbers;
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT serial FROM serial_returns WHERE scope = ? AND pool = ?"
                                 " ORDER BY serial LIMIT ?"));
    query.addBindValue(scope);
    query.addBindValue(pool);
    query.addBindValue(n);
    if (query.exec()) {
        while (query.next())
            numbers.push_back(U64(query.value(0)));
    }
    if (scope == StationScope) {
        query.prepare(QStringLiteral("SELECT next_serial, last_serial, gain FROM serial_pools"
                                     " WHERE name = ?"));
        query.addBindValue(pool);
    } else {
        query.prepare(QStringLiteral("SELECT next_serial, last_serial, gain FROM serial_blocks"
                                     " WHERE scope = ? AND pool = ? ORDER BY first_serial"));
        query.addBindValue(scope);
        query.addBindValue(pool);
    }
    if (query.exec()) {
        while (query.next() && numbers.size() < static_cast<std::size_t>(n)) {
            const auto gain = static_cast<std::uint16_t>(query.value(2).toUInt());
            // Steps a local copy of next_serial, so the stored counter does not move.
            for (std::uint64_t next = U64(query.value(0)), last = U64(query.value(1));
                 next <= last && numbers.size() < static_cast<std::size_t>(n); next += gain)
                numbers.push_back(next);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Lists what is held and not handed out, as runs. Each number given back is a run of one, even
// beside its neighbours. Fresh numbers are read from blocks only, so the rest of a station pool is
// not in the list.
std::vector<Run> SerialLedger::Unused(const QString& scope, const QString& pool) {
    std::vector<Run> runs;
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT serial FROM serial_returns WHERE scope = ? AND pool = ?"
                                 " ORDER BY serial"));
    query.addBindValue(scope);
    query.addBindValue(pool);
    if (query.exec()) {
        while (query.next()) {
            const std::uint64_t number = U64(query.value(0));
            runs.push_back({number, number, 1});
        }
    }
    // Leaving out used-up blocks keeps count at 1 or more, so count - 1 below cannot wrap.
    query.prepare(QStringLiteral("SELECT next_serial, last_serial, gain FROM serial_blocks"
                                 " WHERE scope = ? AND pool = ? AND next_serial <= last_serial"
                                 " ORDER BY first_serial"));
    query.addBindValue(scope);
    query.addBindValue(pool);
    if (query.exec()) {
        while (query.next()) {
            const std::uint64_t next = U64(query.value(0));
            const auto gain = static_cast<std::uint16_t>(query.value(2).toUInt());
            const std::uint64_t count = Left(next, U64(query.value(1)), gain);
            // The run ends at the last number really on the gain's steps, which may lie below the
            // block's end: next 108, last 121 and gain 4 give 4 numbers, ending at 108 + 3 * 4 =
            // 120.
            runs.push_back({next, next + (count - 1) * gain, count});
        }
    }
    return runs;
}

QStringList SerialLedger::HeldPools(const QString& scope) {
    QStringList pools;
    QSqlQuery query(m_db);
    // UNION drops duplicates, so a pool with both blocks and numbers given back is named once. A
    // pool with only numbers given back still counts as held, as its last block row may be gone.
    query.prepare(QStringLiteral("SELECT pool FROM serial_blocks WHERE scope = ? UNION"
                                 " SELECT pool FROM serial_returns WHERE scope = ? ORDER BY 1"));
    query.addBindValue(scope);
    query.addBindValue(scope);
    if (query.exec()) {
        while (query.next())
            pools << query.value(0).toString();
    }
    return pools;
}

// Forgets the blocks and the numbers given back of one pool together. The shared transaction means
// a failure leaves both as they were, never one without the other.
bool SerialLedger::DropHeld(const QString& scope, const QString& pool, QString* error) {
    if (!Begin(error))
        return false;
    QSqlQuery query(m_db);
    for (const QString& table :
         {QStringLiteral("serial_blocks"), QStringLiteral("serial_returns")}) {
        // A table name cannot be a bound value, so it is put into the text; it comes from the two
        // fixed names above.
        query.prepare(QStringLiteral("DELETE FROM %1 WHERE scope = ? AND pool = ?").arg(table));
        query.addBindValue(scope);
        query.addBindValue(pool);
        if (!query.exec())
            return Fail(query, error);
    }
    if (m_db.commit())
        return true;
    *error = m_db.lastError().text();
    m_db.rollback();
    return false;
}

} // namespace corvex::serials
