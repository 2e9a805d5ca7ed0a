// Serial numbers from pools on this machine:
//  - BM_LineReservation: 20 stations (a thread and a connection each) reserve on-line blocks of
//    100 numbers of one pool at the same moment, 50 each, against a PostgreSQL server the
//    benchmark starts itself; p50_ms, p99_ms and max_ms are of one reservation as a station
//    waits for it (the reservation, committed without waiting for the disk while the pool is
//    locked, then a change of its block committed as the server commits, outside the lock).
//    Argument: 0 the test server's settings (commits not synced to the disk), 1 a server that
//    syncs every commit as a production server does.
//  - BM_OnlineHandOut: one number handed out on-line from the station's records file as a
//    command takes it (the allocator: the given-back numbers looked at, the counter moved, the
//    transaction committed and synced, WAL, synchronous=FULL) in the temporary folder; p50_us and
//    p99_us of one hand-out. Argument: numbers per command (1, or 4 for four channels).
#include "HostRig.h"
#include "PgCluster.h"

#include "LinePool.h"
#include "MessageLog.h"
#include "SerialAllocator.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <algorithm>
#include <barrier>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace corvex;
using namespace corvex::serials;

namespace {

constexpr int Stations = 20;
constexpr int ReservationsPerStation = 50;
constexpr std::uint64_t BlockNumbers = 100;

double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

double SinceMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void BM_LineReservation(benchmark::State& state) {
    hostrig::EnsureApp();
    const bool durable = state.range(0) != 0;
    corvex::test::PgCluster cluster(durable);
    if (!cluster.Init()) {
        state.SkipWithError(cluster.error().toStdString().c_str());
        return;
    }
    int databases = 0;
    std::vector<double> latencies;
    for (auto _ : state) {
        const QString database = QStringLiteral("pools_%1").arg(++databases);
        if (!cluster.CreateDatabase(database)) {
            state.SkipWithError(cluster.error().toStdString().c_str());
            return;
        }
        records::Config config;
        if (records::ParseDatabase(cluster.Url(database), config)) {
            state.SkipWithError("bad URL");
            return;
        }
        config.postgres.password = cluster.password();
        {
            // The tables and the pool exist before the stations start.
            LinePool first(config.postgres, QStringLiteral("setup"), QStringLiteral("setup"));
            first.Reserve(QStringLiteral("bench"), 1, {1, 4}, BlockKind::OnLine,
                          PoolRange{0, 0xFFFFFFFF});
        }
        std::barrier start(Stations);
        std::vector<std::vector<double>> times(Stations);
        std::vector<std::thread> threads;
        for (int s = 0; s < Stations; ++s) {
            threads.emplace_back([&, s] {
                LinePool pool(config.postgres, QStringLiteral("station-%1").arg(s),
                              QStringLiteral("store-%1").arg(s));
                // Connected before the clock starts: a station holds its connection.
                pool.Reserve(QStringLiteral("bench"), BlockNumbers, {1, 4}, BlockKind::OnLine,
                             std::nullopt);
                start.arrive_and_wait();
                for (int i = 0; i < ReservationsPerStation; ++i) {
                    const auto t0 = std::chrono::steady_clock::now();
                    const Reservation r = pool.Reserve(QStringLiteral("bench"), BlockNumbers,
                                                       {1, 4}, BlockKind::OnLine, std::nullopt);
                    times[std::size_t(s)].push_back(SinceMs(t0));
                    if (r.outcome != Reservation::Outcome::Reserved)
                        times[std::size_t(s)].back() = -1;
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        for (const auto& station : times) {
            for (double t : station) {
                if (t < 0) {
                    state.SkipWithError("a reservation failed");
                    return;
                }
                latencies.push_back(t);
            }
        }
    }
    state.counters["p50_ms"] = Percentile(latencies, 0.50);
    state.counters["p99_ms"] = Percentile(latencies, 0.99);
    state.counters["max_ms"] = Percentile(latencies, 1.0);
    state.counters["reservations"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_LineReservation)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OnlineHandOut(benchmark::State& state) {
    hostrig::EnsureApp();
    const int count = static_cast<int>(state.range(0));
    QTemporaryDir dir;
    records::Config records;
    records.target = records::Target::Sqlite;
    records.localPath = dir.filePath(QStringLiteral("records.sqlite"));
    records.station = QStringLiteral("bench");
    Config config;
    config.mode = Mode::Station;
    config.pool = QStringLiteral("bench");
    config.ranges.insert(config.pool, PoolRange{0, MaxPoolNumber});
    MessageLog log;
    SerialAllocator allocator(config, records, log);
    if (!allocator.Open()) {
        state.SkipWithError(allocator.problem().toStdString().c_str());
        return;
    }
    const SerialShape shape{1, true};
    std::vector<double> times;
    for (auto _ : state) {
        QString refusal;
        const auto t0 = std::chrono::steady_clock::now();
        const auto numbers = allocator.HandOut(count, shape, &refusal);
        times.push_back(SinceMs(t0) * 1000.0);
        if (!numbers) {
            state.SkipWithError(refusal.toStdString().c_str());
            return;
        }
    }
    state.counters["p50_us"] = Percentile(times, 0.50);
    state.counters["p99_us"] = Percentile(times, 0.99);
}
BENCHMARK(BM_OnlineHandOut)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace
