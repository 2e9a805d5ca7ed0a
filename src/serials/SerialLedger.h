// The station's own book of serial numbers, in its records file: the pools the station counts
// itself (station allocation), the blocks it holds of a line's pools (line allocation), and the
// numbers given back because their chip failed, which go to the next chips first. Every number
// handed out is taken in a transaction that is committed, and synced to the disk, before the
// caller sees it: a crash after that point never hands the number out again.
//
// Numbers of a scope are kept apart: "station" holds the station's own pools, a line database's
// key the blocks of that line's pools, so a pool name may mean one thing on the station and
// another on a line.
#pragma once

#include "SerialsConfig.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QSqlQuery;

namespace corvex::serials {

// What a pool hands out: numbers a gain apart, four or eight bytes long.
struct PoolShape {
    std::uint16_t gain = 1;
    std::uint8_t length = 4;
    friend bool operator==(const PoolShape&, const PoolShape&) = default;
};

// "a gain of 1, 4 bytes".
QString ShapeText(const PoolShape& shape);

struct StationPool {
    QString name;
    PoolRange range;
    PoolShape shape;
    // The next number never handed out (past the last when the pool is used up).
    std::uint64_t next = 0;
};

// Numbers first, first + gain, ... last: count of them.
struct Run {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t count = 0;
    friend bool operator==(const Run&, const Run&) = default;
};

// What a scope holds of a pool now.
struct Holding {
    std::uint64_t returned = 0; // given back, waiting for the next chips
    std::uint64_t fresh = 0;    // never handed out
    // Of the station pool or of the blocks held (nothing when none is held).
    std::optional<PoolShape> shape;
    std::uint64_t total() const { return returned + fresh; }
};

class SerialLedger {
public:
    inline static const QString StationScope = QStringLiteral("station");

    SerialLedger();
    ~SerialLedger();
    SerialLedger(const SerialLedger&) = delete;
    SerialLedger& operator=(const SerialLedger&) = delete;

    // Opens the records file (bringing its tables to the current version, as the record store
    // does). False with the reason otherwise.
    bool Open(const QString& path, QString* error);
    void Close();
    bool isOpen() const { return m_db.isOpen(); }
    // The id of the records file (the same the records carry to the line database).
    QString storeId();

    std::optional<StationPool> FindStationPool(const QString& name, QString* error);
    // Sets up a station pool of the range with the shape; its first number comes next.
    bool CreateStationPool(const QString& name, const PoolRange& range, const PoolShape& shape,
                           QString* error);

    // Takes count numbers of the pool: the lowest given back first, then those never handed
    // out (the station pool's next, or the held blocks' in their order), in one committed
    // transaction. With fewer than count there, nothing is taken: nullopt, *available says how
    // many there are and *error stays empty (it says why for a failed transaction).
    std::optional<std::vector<std::uint64_t>> Take(const QString& scope, const QString& pool,
                                                   int count, std::uint64_t* available,
                                                   QString* error);
    bool GiveBack(const QString& scope, const QString& pool, std::uint64_t number, QString* error);
    // A station pool's next count numbers at once, for programmers that number chips on their
    // own; the first of them. As Take when fewer are left.
    std::optional<std::uint64_t> TakeRun(const QString& pool, std::uint64_t count,
                                         std::uint64_t* available, QString* error);
    // A block reserved from the line is held from now on.
    bool HoldBlock(const QString& scope, const QString& pool, const Run& block,
                   const PoolShape& shape, QString* error);
    Holding Held(const QString& scope, const QString& pool);
    // The next n numbers Take would hand out, without taking them (fewer when fewer are held).
    std::vector<std::uint64_t> Preview(const QString& scope, const QString& pool, int n);
    // Every number of the pool held and not handed out, given back or never taken, as runs.
    std::vector<Run> Unused(const QString& scope, const QString& pool);
    // The pools of which the scope holds blocks or numbers given back.
    QStringList HeldPools(const QString& scope);
    // Lets go of everything held of the pool (after it went back to the line).
    bool DropHeld(const QString& scope, const QString& pool, QString* error);

private:
    bool Begin(QString* error);
    bool Fail(const QSqlQuery& query, QString* error);
    QSqlQuery& Prepared(std::unique_ptr<QSqlQuery>& query, const QString& sql);

    QString m_connection;
    QSqlDatabase m_db;
    std::unique_ptr<QSqlQuery> m_returned;
    std::unique_ptr<QSqlQuery> m_dropReturned;
    std::unique_ptr<QSqlQuery> m_pool;
    std::unique_ptr<QSqlQuery> m_advancePool;
    std::unique_ptr<QSqlQuery> m_blocks;
    std::unique_ptr<QSqlQuery> m_advanceBlock;
    std::unique_ptr<QSqlQuery> m_dropBlock;
};

} // namespace corvex::serials
