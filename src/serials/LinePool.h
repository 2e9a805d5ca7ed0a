// The pools of a line of stations in the line's PostgreSQL database, on one connection of its
// own: a station reserves a block of a pool's numbers in one statement (the pool's row locked,
// the block inserted, the pool's next number moved past it; its commit does not wait for the
// server's disk), then makes it durable with a second commit outside the lock before it takes
// the block, and hands back at its close what it did not hand out. The block table's exclusion
// constraint makes two overlapping blocks of a pool impossible, whatever runs against the database.
// Calls block; the allocator makes them on a thread of its own. Every call is bounded by a
// statement time-out and the connection's keepalives; Abort() from another thread ends a call that
// hangs.
#pragma once

#include "RecordsConfig.h"
#include "SerialLedger.h"
#include "SerialsConfig.h"

#include <QSqlDatabase>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QSqlQuery;

namespace corvex::serials {

enum class BlockKind {
    OnLine,     // numbers the station hands out itself, a chip at a time
    StandAlone, // numbers programmers hand out on their own after a download
};

struct Reservation {
    enum class Outcome {
        Reserved,
        Unreachable,   // the line database cannot be reached (or failed the call)
        Refused,       // the role may not reserve (a missing right)
        NoPool,        // the line has no pool of that name, and this station knows no range for it
        Exhausted,     // every number of the pool is handed out
        TooFew,        // fewer numbers left than a block that must be whole asks for
        ShapeMismatch, // the pool hands out numbers of another gain or length
    };
    Outcome outcome = Outcome::Unreachable;
    QString reason; // the server's or the connection's words, for Unreachable and Refused
    Run block;
    // What the line says of the pool (every outcome but Unreachable, Refused and NoPool).
    PoolRange range;
    std::optional<PoolShape> shape;
    std::uint64_t left = 0; // numbers of the pool not reserved by anyone (after this block)
};

class LinePool {
public:
    LinePool(records::PostgresDatabase database, QString station, QString storeId);
    ~LinePool();
    LinePool(const LinePool&) = delete;
    LinePool& operator=(const LinePool&) = delete;

    // Reserves count numbers of the pool with the shape (at most count for an on-line block,
    // where the last block of a pool may be shorter; exactly count for a stand-alone one). A
    // pool the line does not have yet is created from create, when given.
    Reservation Reserve(const QString& pool, std::uint64_t count, const PoolShape& shape,
                        BlockKind kind, const std::optional<PoolRange>& create);
    // Records the runs of the pool as released (not handed out when the station closed) and
    // marks the station's on-line blocks of it as let go. False with the reason.
    bool Release(const QString& pool, const std::vector<Run>& runs, QString* error);

    // Any thread: shuts the connection so that a call waiting on it returns at once.
    void Abort();
    void Close();

    // How long a statement may run on the server (a reservation waits for the pool's row).
    static constexpr int StatementTimeoutMs = 10000;

private:
    bool Connect(QString* error, bool* refused);
    void Disconnect();

    records::PostgresDatabase m_database;
    QString m_station;
    QString m_storeId;
    QString m_connection;
    QSqlDatabase m_db;
    std::unique_ptr<QSqlQuery> m_reserve;
    std::unique_ptr<QSqlQuery> m_durable;
    std::mutex m_socketMutex;
    int m_socket = -1;
};

} // namespace corvex::serials
