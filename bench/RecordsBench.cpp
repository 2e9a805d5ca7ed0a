// Production records on this machine:
//  - BM_RecordsIntoSqlite: chip events per second from Record() until they are committed in the
//    local file (WAL, synchronous=FULL) in the temporary folder; enqueue_ns is what Record()
//    costs the GUI thread per event.
//  - BM_RecordsForwardedToPostgres: events per second from Record() until the line database
//    holds them, against a PostgreSQL server the benchmark starts itself as the tests do.
//  - BM_EventLoopStall: four simulated units send 2,000 chip results a second (completion
//    reports, round-robin over the channels) for five seconds while a 1 ms probe timer runs;
//    max_stall_ms is the longest the probe waited beyond its interval, p999_stall_ms the 99.9th
//    percentile, results_per_s what the host took in, handoff_max_us and handoff_mean_us what
//    handing one result to the records and the production figures took on the GUI thread (the
//    records' own share of any stall), handoffs_waited and handoffs_preempted how many of them
//    the GUI thread left the CPU during, waiting (a lock) or pushed aside by another process.
//    Arguments: records (0 off, 1 SQLite,
//    2 PostgreSQL), and whether the production log is saved every 2,000 results as usual (1) or
//    held off (0), which tells the records' share from the log file's.
#include "HostRig.h"
#include "PgCluster.h"

#include "ProductionStats.h"
#include "RecordStore.h"
#include "RecordsBinding.h"
#include "WireReference.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <sys/resource.h>
#include <vector>

using namespace corvex;
using namespace corvex::records;

namespace {

// Turns the event loop for the flood's whole length: the benchmark measures what happens meanwhile.
void RunEventLoopFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    hostrig::WaitFor([&] { return clock.elapsed() >= ms; }, ms + 1000);
}

constexpr int EventsPerIteration = 10000;
constexpr int WaitMs = 300000;
constexpr int ResultsPerSecond = 2000;
constexpr int StallRunMs = 5000;
constexpr int ProbeIntervalMs = 1;

corvex::test::PgCluster* Cluster(std::string* error) {
    static std::unique_ptr<corvex::test::PgCluster> cluster;
    static std::string failure;
    if (!cluster && failure.empty()) {
        auto c = std::make_unique<corvex::test::PgCluster>();
        if (c->Init())
            cluster = std::move(c);
        else
            failure = c->error().toStdString();
    }
    *error = failure;
    return cluster.get();
}

Config SqliteConfig(const QTemporaryDir& dir) {
    Config config;
    config.target = Target::Sqlite;
    config.localPath = dir.filePath(QStringLiteral("records.sqlite"));
    config.station = QStringLiteral("bench");
    return config;
}

// A line database of its own for each use.
std::optional<Config> PostgresConfig(const QTemporaryDir& dir, std::string* error) {
    static int databases = 0;
    corvex::test::PgCluster* cluster = Cluster(error);
    if (!cluster)
        return std::nullopt;
    const QString name = QStringLiteral("bench_%1").arg(++databases);
    if (!cluster->CreateDatabase(name)) {
        *error = cluster->error().toStdString();
        return std::nullopt;
    }
    Config config = SqliteConfig(dir);
    config.target = Target::Postgres;
    ParseDatabase(cluster->Url(name), config);
    config.postgres.password = cluster->password();
    return config;
}

ChipEvent Event(int i) {
    ChipEvent e;
    e.timeUtc = QDateTime::currentDateTimeUtc();
    e.channel = 1 + i % 4;
    e.port = QStringLiteral("SIM%1").arg(e.channel);
    e.programmer = QStringLiteral("Corvex718KLT V1.4");
    e.mode = ChipMode::StandAlone;
    e.command = OperatorCommand::StandAlone;
    e.ok = i % 50 != 0;
    e.status = e.ok ? 6 : 0x34;
    e.image = QStringLiteral("demo.hex");
    e.mainCrc = 0x1234;
    e.mainSum = 0x5678;
    if (e.ok) {
        e.serialNumber = static_cast<std::uint64_t>(i);
        e.serialDerived = true;
    }
    return e;
}

// Hands events to the store; returns the nanoseconds Record() took per event.
double Feed(RecordStore& store, int count, int offset) {
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i)
        store.Record(Event(offset + i));
    return static_cast<double>(clock.nsecsElapsed()) / count;
}

void BM_RecordsIntoSqlite(benchmark::State& state) {
    hostrig::EnsureApp();
    QTemporaryDir dir;
    RecordStore store(SqliteConfig(dir));
    QString error;
    if (!store.Open(&error)) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    double enqueueNs = 0;
    int offset = 0;
    for (auto _ : state) {
        enqueueNs += Feed(store, EventsPerIteration, offset);
        offset += EventsPerIteration;
        if (!store.Flush(WaitMs)) {
            state.SkipWithError("the writer did not catch up");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * EventsPerIteration);
    state.counters["enqueue_ns"] = enqueueNs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecordsIntoSqlite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_RecordsForwardedToPostgres(benchmark::State& state) {
    hostrig::EnsureApp();
    QTemporaryDir dir;
    std::string failure;
    const std::optional<Config> config = PostgresConfig(dir, &failure);
    if (!config) {
        state.SkipWithError(failure.c_str());
        return;
    }
    RecordStore store(*config);
    QString error;
    if (!store.Open(&error)) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    int offset = 0;
    for (auto _ : state) {
        Feed(store, EventsPerIteration, offset);
        offset += EventsPerIteration;
        if (!store.Flush(WaitMs) || !store.WaitForwarded(WaitMs)) {
            state.SkipWithError("the forwarder did not catch up");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * EventsPerIteration);
}
BENCHMARK(BM_RecordsForwardedToPostgres)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

// A completion report of a good chip (the header sums to 0 modulo 256), as a frame.
QByteArray CompletionFrame() {
    std::array<std::uint8_t, 10> packet{0xFD, 0xF0, 0x06, 0, 0, 0, 0, 0, 0, 0};
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 7; ++i)
        sum = static_cast<std::uint8_t>(sum + packet[i]);
    packet[7] = static_cast<std::uint8_t>(-sum);
    const test::Bytes frame = test::RefFrame(test::Bytes(packet.begin(), packet.end()), 0);
    return QByteArray(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size()));
}

void BM_EventLoopStall(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const bool productionLog = state.range(1) != 0;
    QTemporaryDir dir;
    hostrig::Rig rig(4);
    if (!rig.Start()) {
        state.SkipWithError("start-up failed");
        return;
    }
    std::optional<Config> config;
    std::string failure;
    if (mode == 1)
        config = SqliteConfig(dir);
    if (mode == 2) {
        config = PostgresConfig(dir, &failure);
        if (!config) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
    std::unique_ptr<RecordStore> store;
    if (config) {
        store = std::make_unique<RecordStore>(*config);
        QString error;
        if (!store->Open(&error)) {
            state.SkipWithError(error.toStdString().c_str());
            return;
        }
    }
    // What handing one chip event to the records and the figures costs the GUI thread: the
    // binding's slot runs between these two, in the order of connection.
    // A hand-off the thread left the CPU during is told apart by the kind of context switch:
    // voluntary (it waited, e.g. for a lock) or involuntary (the system gave the CPU to
    // another process).
    QElapsedTimer handOff;
    rusage usageBefore{};
    double handOffMaxUs = 0;
    double handOffTotalUs = 0;
    std::int64_t handOffs = 0;
    std::int64_t waited = 0;
    std::int64_t preempted = 0;
    QObject::connect(&rig.host, &ProgrammerHost::chipResult, [&] {
        getrusage(RUSAGE_THREAD, &usageBefore);
        handOff.start();
    });
    ProductionStats stats;
    RecordsBinding binding(rig.host, stats, store.get());
    QObject::connect(&rig.host, &ProgrammerHost::chipResult, [&] {
        const double us = static_cast<double>(handOff.nsecsElapsed()) / 1000.0;
        rusage after{};
        getrusage(RUSAGE_THREAD, &after);
        waited += after.ru_nvcsw != usageBefore.ru_nvcsw;
        preempted += after.ru_nivcsw != usageBefore.ru_nivcsw;
        handOffMaxUs = std::max(handOffMaxUs, us);
        handOffTotalUs += us;
        ++handOffs;
    });
    const QByteArray frame = CompletionFrame();
    const auto span = std::span(reinterpret_cast<const std::uint8_t*>(frame.constData()),
                                static_cast<std::size_t>(frame.size()));

    double maxStall = 0;
    double p999 = 0;
    double rate = 0;
    for (auto _ : state) {
        const std::uint32_t before = rig.host.state().TotalOk;
        std::vector<double> gaps;
        gaps.reserve(StallRunMs * 2);
        QElapsedTimer clock;
        clock.start();
        qint64 lastProbe = clock.nsecsElapsed();
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(ProbeIntervalMs);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            gaps.push_back(static_cast<double>(now - lastProbe) / 1e6 - ProbeIntervalMs);
            lastProbe = now;
        });
        std::int64_t sent = 0;
        QTimer pace;
        pace.setTimerType(Qt::PreciseTimer);
        pace.setInterval(1);
        QObject::connect(&pace, &QTimer::timeout, [&] {
            const std::int64_t due = clock.elapsed() * ResultsPerSecond / 1000;
            for (; sent < due; ++sent)
                rig.unit(1 + static_cast<int>(sent % 4)).devicePort().write(span);
            if (!productionLog)
                rig.host.state().ResultsSinceSave = 0;
        });
        probe.start();
        pace.start();
        RunEventLoopFor(StallRunMs);
        pace.stop();
        probe.stop();
        hostrig::WaitFor([&] { return rig.host.state().TotalOk - before == sent; }, WaitMs);
        std::sort(gaps.begin(), gaps.end());
        if (!gaps.empty()) {
            maxStall = std::max(maxStall, gaps.back());
            p999 = std::max(p999, gaps[gaps.size() * 999 / 1000]);
        }
        rate = (rig.host.state().TotalOk - before) * 1000.0 / StallRunMs;
    }
    if (store && !store->Flush(WaitMs))
        state.SkipWithError("the writer did not catch up");
    state.counters["max_stall_ms"] = maxStall;
    state.counters["p999_stall_ms"] = p999;
    state.counters["results_per_s"] = rate;
    state.counters["handoff_max_us"] = handOffMaxUs;
    state.counters["handoff_mean_us"] = handOffs ? handOffTotalUs / handOffs : 0;
    state.counters["handoffs_waited"] = static_cast<double>(waited);
    state.counters["handoffs_preempted"] = static_cast<double>(preempted);
}
BENCHMARK(BM_EventLoopStall)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"records", "production_log"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
