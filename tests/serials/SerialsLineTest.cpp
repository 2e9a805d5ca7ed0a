// Serial-number pools of a line of stations in a real PostgreSQL server that the test starts
// itself: two and then ten stations reserving blocks of one pool at once never get overlapping
// blocks, and the line database refuses an overlapping block whoever writes it; a station whose
// line database goes down hands out what its block still holds and then refuses with the reason,
// keeps trying the line in the background and takes up again when it is back; at its close it
// records as released what it reserved and did not hand out.
#include "LineDatabaseTest.h"
#include "PgCluster.h"
#include "SerialsTestSupport.h"

#include "LinePool.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <thread>

using namespace corvex;
using namespace corvex::test;
using corvex::serials::BlockKind;
using corvex::serials::LinePool;
using corvex::serials::PoolRange;
using corvex::serials::PoolShape;
using corvex::serials::Reservation;
using corvex::serials::Run;
using hostrig::WaitFor;

namespace {

const QString Pool = QStringLiteral("mac-line-3");
constexpr int LineChangeMs = 60000;

class LinePools : public LineDatabaseTest {
protected:
    LinePools() : LineDatabaseTest(QStringLiteral("pools")) {}

    serials::Config LineSerials(PoolRange range, int blockSize) {
        serials::Config config = StationSerials(Pool, range);
        config.mode = serials::Mode::Line;
        config.blockSize = blockSize;
        return config;
    }

    Rows Query(const QString& sql) {
        const QString name = QStringLiteral("pools-read-%1").arg(++s_reads);
        Rows rows;
        {
            QSqlDatabase db = s_cluster->Connect(name, m_database);
            EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
            QString error;
            rows = ReadRows(db, sql, &error);
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return rows;
    }

    // Runs statements as the cluster's superuser; false with the reason in *error.
    bool Exec(const QStringList& statements, QString* error) {
        const QString name = QStringLiteral("pools-admin-%1").arg(++s_reads);
        bool ok = true;
        {
            QSqlDatabase db = s_cluster->Connect(name, m_database);
            ok = db.open();
            QSqlQuery query(db);
            for (const QString& sql : statements) {
                if (!ok)
                    break;
                ok = query.exec(sql);
            }
            if (!ok)
                *error = db.isOpen() ? query.lastError().text() : db.lastError().text();
            query.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return ok;
    }

    static inline int s_reads = 0;
};

// Every station reserves blocks as fast as it can, all starting at the same moment, some whole
// blocks for stand-alone downloads, some on-line blocks, until the pool is used up.
TEST_F(LinePools, StationsReservingAtOnceNeverGetOverlappingBlocks) {
    constexpr std::uint64_t PoolFirst = 0x1000;
    constexpr std::uint16_t Gain = 2;
    for (const int stations : {2, 10}) {
        SCOPED_TRACE(stations);
        const QString pool = QStringLiteral("%1-%2").arg(Pool).arg(stations);
        // Fewer numbers than the stations ask for: the last blocks find the pool short.
        const std::uint64_t numbers = 40 * static_cast<std::uint64_t>(stations);
        const PoolRange range{PoolFirst, PoolFirst + (numbers - 1) * Gain};
        const records::PostgresDatabase line = StationConfig(QStringLiteral("x")).postgres;
        std::barrier start(stations);
        std::vector<std::vector<Reservation>> got(static_cast<std::size_t>(stations));
        std::vector<std::thread> threads;
        for (int s = 0; s < stations; ++s) {
            threads.emplace_back([&, s] {
                LinePool linePool(line, QStringLiteral("station-%1").arg(s),
                                  QStringLiteral("store-%1").arg(s));
                const BlockKind kind = s % 2 ? BlockKind::StandAlone : BlockKind::OnLine;
                start.arrive_and_wait();
                for (int i = 0; i < 8; ++i)
                    got[std::size_t(s)].push_back(
                        linePool.Reserve(pool, 7, {Gain, 4}, kind, range));
            });
        }
        for (std::thread& t : threads)
            t.join();

        std::map<std::uint64_t, int> owner; // every number reserved, and by whom
        for (int s = 0; s < stations; ++s) {
            for (const Reservation& r : got[std::size_t(s)]) {
                ASSERT_NE(r.outcome, Reservation::Outcome::Unreachable) << r.reason.toStdString();
                ASSERT_NE(r.outcome, Reservation::Outcome::NoPool);
                if (r.outcome != Reservation::Outcome::Reserved)
                    continue;
                EXPECT_EQ(r.block.last, r.block.first + (r.block.count - 1) * Gain);
                for (std::uint64_t n = r.block.first; n <= r.block.last; n += Gain) {
                    const auto [it, fresh] = owner.emplace(n, s);
                    EXPECT_TRUE(fresh)
                        << "number " << n << " reserved by stations " << it->second << " and " << s;
                }
            }
        }
        // The blocks went out one after another from the pool's first number, each number once;
        // what is left is less than a whole stand-alone block (the on-line blocks take a short
        // rest).
        ASSERT_FALSE(owner.empty());
        EXPECT_EQ(owner.begin()->first, PoolFirst);
        EXPECT_EQ(owner.rbegin()->first, PoolFirst + (owner.size() - 1) * Gain) << "a gap";
        EXPECT_LT(numbers - owner.size(), 7u);
        const Rows pools = Query(
            QStringLiteral("SELECT next_serial FROM serial_pools WHERE name = '%1'").arg(pool));
        EXPECT_EQ(pools.value(0).value(QStringLiteral("next_serial")).toULongLong(),
                  PoolFirst + owner.size() * Gain);
        const Rows blocks =
            Query(QStringLiteral("SELECT SUM(count) AS total FROM serial_blocks WHERE pool = '%1'")
                      .arg(pool));
        EXPECT_EQ(blocks.value(0).value(QStringLiteral("total")).toULongLong(), owner.size());
    }
    // Whoever writes the table, a block that overlaps another cannot be stored.
    Rows overlap;
    const QString name = QStringLiteral("pools-overlap");
    {
        QSqlDatabase db = s_cluster->Connect(name, m_database);
        ASSERT_TRUE(db.open());
        QSqlQuery insert(db);
        EXPECT_FALSE(insert.exec(
            QStringLiteral(
                "INSERT INTO serial_blocks (pool, first_serial, last_serial, count, kind, station,"
                " store_id) VALUES ('%1-2', 4100, 4100, 1, 'on-line', 'hand', 'hand')")
                .arg(Pool)));
        EXPECT_EQ(insert.lastError().nativeErrorCode(), QStringLiteral("23P01"));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// A block the line database gave a station is on the server's disk by the time the station takes
// it: a crash of the server right after the reservation keeps it (with the server's log written
// only every ten seconds and its background writer idle, a reservation waiting for them would be
// gone), and the next block follows it. The same where the server does not wait for its disk
// unless asked to (synchronous_commit off by default, as a site may set it).
TEST_F(LinePools, AReservedBlockOutlivesACrashOfTheServerRightAfterIt) {
    const QStringList lazy = {QStringLiteral("ALTER SYSTEM SET wal_writer_delay = '10s'"),
                              QStringLiteral("ALTER SYSTEM SET bgwriter_lru_maxpages = 0"),
                              QStringLiteral("ALTER SYSTEM SET synchronous_commit = off"),
                              QStringLiteral("SELECT pg_reload_conf()")};
    const QStringList usual = {QStringLiteral("ALTER SYSTEM RESET wal_writer_delay"),
                               QStringLiteral("ALTER SYSTEM RESET bgwriter_lru_maxpages"),
                               QStringLiteral("ALTER SYSTEM RESET synchronous_commit"),
                               QStringLiteral("SELECT pg_reload_conf()")};
    QString error;
    // The server is the suite's: it goes back to its usual settings also when an assertion ends
    // the test early, or the tests after it would run on a server that does not sync.
    bool restored = false;
    const auto restore = qScopeGuard([&] {
        if (restored)
            return;
        QString ignored;
        // Stopped for the crash and not started again: start it first.
        if (!Exec(usual, &ignored) && s_cluster->Start())
            Exec(usual, &ignored);
    });
    ASSERT_TRUE(Exec(lazy, &error)) << error.toStdString();
    const records::PostgresDatabase line = StationConfig(QStringLiteral("s1")).postgres;
    const PoolRange range{0x100, 0xFFF};
    Reservation first;
    {
        LinePool pool(line, QStringLiteral("s1"), QStringLiteral("store-1"));
        ASSERT_EQ(pool.Reserve(Pool, 16, {1, 4}, BlockKind::OnLine, range).outcome,
                  Reservation::Outcome::Reserved);
        first = pool.Reserve(Pool, 16, {1, 4}, BlockKind::OnLine, range);
        ASSERT_EQ(first.outcome, Reservation::Outcome::Reserved) << first.reason.toStdString();
        ASSERT_TRUE(s_cluster->Stop(true));
    }
    ASSERT_TRUE(s_cluster->Start()) << s_cluster->error().toStdString();
    restored = Exec(usual, &error);
    EXPECT_TRUE(restored) << error.toStdString();

    const Rows blocks = Query(QStringLiteral(
        "SELECT first_serial, last_serial FROM serial_blocks ORDER BY first_serial"));
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(blocks[1].value(QStringLiteral("first_serial")).toULongLong(), first.block.first);
    EXPECT_EQ(blocks[1].value(QStringLiteral("last_serial")).toULongLong(), first.block.last);
    LinePool other(line, QStringLiteral("s2"), QStringLiteral("store-2"));
    const Reservation next = other.Reserve(Pool, 16, {1, 4}, BlockKind::OnLine, range);
    ASSERT_EQ(next.outcome, Reservation::Outcome::Reserved) << next.reason.toStdString();
    EXPECT_EQ(next.block.first, first.block.last + 1);
}

// A station of a line: its first block comes from the line; with the line database down it goes
// on with what it holds, then refuses with the reason; with the line back it takes up again.
TEST_F(LinePools, AStationFinishesItsBlockWhileTheLineIsDownThenRefusesWithTheReason) {
    AllocatedRig rig(StationConfig(QStringLiteral("s1")), LineSerials({0x500, 0x5FF}, 8));
    ASSERT_TRUE(rig.Start());
    rig.OnlineSerials();
    ASSERT_TRUE(rig.LoadImage());
    ASSERT_TRUE(rig.Auto());
    ASSERT_EQ(rig.LogLinesWith(QStringLiteral("S/N 0x00000500 to 0x00000507 of pool \"mac-line-3\" "
                                              "reserved from the line: 8 numbers, 248 left in "
                                              "the pool."))
                  .size(),
              1);

    ASSERT_TRUE(s_cluster->Stop(true));
    // The four numbers left in the block.
    ASSERT_TRUE(rig.Auto());
    // None left: refused with the reason, no chip started.
    rig.rig().commands.AutoSpdBtnClick();
    ASSERT_TRUE(rig.rig().WaitIdle());
    const QStringList refused = rig.LogLinesWith(
        QStringLiteral("No chip command that needs a new S/N block starts: this station holds 0 "
                       "numbers of pool \"mac-line-3\", 4 are needed, and the line database %1 "
                       "cannot be reached (")
            .arg(rig.recorded.config.postgres.displayUrl()));
    EXPECT_EQ(refused.size(), 1);
    EXPECT_EQ(rig.LogLinesWith(QStringLiteral("Start Auto-Programming")).size(), 8);

    // Commands while the line stays down are refused at once; none of them starts a chip.
    rig.rig().commands.AutoSpdBtnClick();
    ASSERT_TRUE(rig.rig().WaitIdle());
    EXPECT_EQ(rig.LogLinesWith(QStringLiteral("No chip command that needs a new S/N block starts"))
                  .size(),
              2);

    // The station keeps trying the line in the background: with it back, the next block is
    // there before any command asks, and the next Auto programs every channel.
    ASSERT_TRUE(s_cluster->Start()) << s_cluster->error().toStdString();
    const QString answers = QStringLiteral("the line database %1 answers again.")
                                .arg(rig.recorded.config.postgres.displayUrl());
    ASSERT_TRUE(WaitFor([&] { return rig.LogLinesWith(answers).size() == 1; }, LineChangeMs));
    ASSERT_TRUE(WaitFor([&] { return rig.allocator.View().left.startsWith(QStringLiteral("8 ")); },
                        LineChangeMs));
    ASSERT_TRUE(rig.Auto());
    EXPECT_EQ(rig.LogLinesWith(QStringLiteral("Start Auto-Programming")).size(), 12);

    const Rows rows = rig.AutoRecords();
    std::set<std::uint64_t> good;
    for (const QVariantMap& row : rows) {
        EXPECT_EQ(row.value(QStringLiteral("result")).toString(), QStringLiteral("OK"));
        good.insert(SerialOf(row));
    }
    EXPECT_EQ(good.size(), 12u);
    EXPECT_EQ(*good.begin(), 0x500u);
    EXPECT_EQ(*good.rbegin(), 0x50Bu);
}

// At its close a station records as released the numbers of its block it did not hand out (the
// rest of the block and a failed chip's number); its records name the pool on the line too.
TEST_F(LinePools, ClosingRecordsWhatTheStationDidNotHandOutAsReleased) {
    {
        AllocatedRig rig(StationConfig(QStringLiteral("s1")), LineSerials({0x10, 0xFF}, 10));
        ASSERT_TRUE(rig.Start());
        rig.OnlineSerials();
        ASSERT_TRUE(rig.LoadImage());
        rig.rig().model(3).overrideStatus(sim::Command::ChipOp, sim::ChipOp::Verify,
                                          sim::status::ChipChecksum);
        ASSERT_TRUE(rig.Auto());
        // A stand-alone download takes a block of its own from the line: the programmers hand
        // its numbers out, so it is never released.
        auto& c = rig.rig().settings.values;
        c.ChkBoxPCSN = false;
        c.CheckBoxCtrl = true;
        c.SpinEditNum = 2;
        rig.rig().commands.SpdBtnDownLoadClick();
        ASSERT_TRUE(rig.rig().WaitIdle());
        EXPECT_EQ(rig.LogLinesWith(QStringLiteral("S/N 0x0000001A to 0x00000021 of pool "
                                                  "\"mac-line-3\" reserved for this download: 4 "
                                                  "programmers, up to 2 chips each."))
                      .size(),
                  1);
        EXPECT_EQ(rig.rig().model(4).setup()->serialNumber, 0x1Du);
        ASSERT_TRUE(rig.recorded.store->Flush(10000));
        ASSERT_TRUE(rig.recorded.store->WaitForwarded(LineChangeMs));
        rig.allocator.Close();
        EXPECT_EQ(rig.LogLinesWith(QStringLiteral("S/N pool \"mac-line-3\": 7 numbers this station "
                                                  "did not hand out are recorded as released on "
                                                  "the line."))
                      .size(),
                  1);
    }
    const Rows released = Query(QStringLiteral(
        "SELECT first_serial, last_serial, count FROM serial_released ORDER BY first_serial"));
    ASSERT_EQ(released.size(), 2);
    EXPECT_EQ(released[0].value(QStringLiteral("first_serial")).toInt(), 0x12);
    EXPECT_EQ(released[0].value(QStringLiteral("count")).toInt(), 1);
    EXPECT_EQ(released[1].value(QStringLiteral("first_serial")).toInt(), 0x14);
    EXPECT_EQ(released[1].value(QStringLiteral("last_serial")).toInt(), 0x19);
    const Rows held =
        Query(QStringLiteral("SELECT kind FROM serial_blocks WHERE released_at IS NULL"));
    ASSERT_EQ(held.size(), 1);
    EXPECT_EQ(held[0].value(QStringLiteral("kind")).toString(), QStringLiteral("stand-alone"));
    const Rows records =
        Query(QStringLiteral("SELECT serial_number, serial_pool, serial_released, result FROM "
                             "records WHERE command = 'auto' ORDER BY channel"));
    ASSERT_EQ(records.size(), 4);
    for (const QVariantMap& r : records) {
        EXPECT_EQ(r.value(QStringLiteral("serial_pool")).toString(), Pool);
        EXPECT_EQ(r.value(QStringLiteral("serial_released")).toBool(),
                  r.value(QStringLiteral("result")).toString() == QLatin1String("NG"));
    }
    EXPECT_EQ(records[2].value(QStringLiteral("serial_number")).toString(),
              QStringLiteral("0x00000012"));
}

} // namespace
