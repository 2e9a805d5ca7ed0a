// The line database at the size of a year of a line: a PostgreSQL server the benchmark starts
// itself in a temporary folder (as the tests do), holding ROWS records of 50 earlier stations
// (default 10,000,000, built on the server with generate_series, not through the program), with
// their good serial numbers claimed. Then:
//  - BM_LineForwarding: STATIONS stations (default 50), each with a local file of PER_STATION
//    records (default 2,000; one good chip in a hundred repeats an old serial number), start
//    forwarding at once; records_per_s is what the line took in together, from the moment the
//    stores opened until the server held every record.
//  - BM_DuplicateCheck: the claim of good serial numbers the forwarder runs for every batch
//    (500 numbers, one in ten taken already, with the look-up of their owners), rolled back;
//    check_us_per_record is its cost per record.
//  - BM_SerialLookup: one chip found by its serial number among all records (the question an
//    auditor asks): lookup_ms_mean, lookup_ms_p99 and lookup_ms_max over 1,000 random numbers.
//  BM_LineForwarding also gives what a record cost the machine in CPU, on the stations' side
//  (this process) and on the server's, which holds whatever else runs on the machine.
// The sizes come from CORVEX_BENCH_LINE_ROWS, CORVEX_BENCH_LINE_STATIONS and
// CORVEX_BENCH_LINE_PER_STATION. Not part of ctest: the fill alone takes minutes.
#include "PgCluster.h"
#include "RecordsTestSupport.h"

#include "RecordFormat.h"
#include "RecordForwarder.h"
#include "RecordSchema.h"
#include "RecordStore.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace corvex;
using namespace corvex::records;

namespace {

constexpr int WaitMs = 3600 * 1000;
constexpr int ClaimBatch = 500;
constexpr int ClaimRounds = 200;
constexpr int TakenEvery = 10;
constexpr int Lookups = 1000;
// Earlier stations in the generated history, and one chip in this many failed.
constexpr int HistoryStations = 50;
constexpr int FailedEvery = 50;
constexpr int RepeatEvery = 100;

long long EnvNumber(const char* name, long long fallback) {
    bool ok = false;
    const long long value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && value > 0 ? value : fallback;
}

double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QString SerialOf(long long n) {
    return SerialText(static_cast<std::uint64_t>(n));
}

// The server, its line database with the history, and the connection the measurements use.
class Line {
public:
    static Line& Get() {
        static Line line;
        return line;
    }

    bool ok() const { return m_error.isEmpty(); }
    const QString& error() const { return m_error; }
    long long rows() const { return m_rows; }
    QSqlDatabase& db() { return m_db; }
    // CPU seconds the server's processes (the postmaster and every backend) have used so far.
    double ServerCpuSeconds() const {
        const qint64 postmaster = m_cluster.serverPid();
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        double seconds = 0;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool isPid = false;
            const qint64 pid = entry.toLongLong(&isPid);
            if (!isPid)
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // After the command in brackets: state, ppid, ... utime (14th field), stime (15th).
            const QByteArray text = stat.readAll();
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.size() < 13)
                continue;
            if (pid != postmaster && fields[1].toLongLong() != postmaster)
                continue;
            seconds += (fields[11].toDouble() + fields[12].toDouble()) / tick;
        }
        return seconds;
    }
    Config StationConfig(const QString& folder, const QString& station) {
        Config config;
        config.target = Target::Postgres;
        config.localPath = folder + QStringLiteral("/records.sqlite");
        config.station = station;
        ParseDatabase(m_cluster.Url(QStringLiteral("line")), config);
        config.postgres.password = m_cluster.password();
        return config;
    }

private:
    Line() : m_rows(EnvNumber("CORVEX_BENCH_LINE_ROWS", 10'000'000)) {
        hostrig::EnsureApp();
        if (!m_cluster.Init() || !m_cluster.CreateDatabase(QStringLiteral("line"))) {
            m_error = m_cluster.error();
            return;
        }
        m_db = m_cluster.Connect(QStringLiteral("line-bench"), QStringLiteral("line"));
        if (!m_db.open()) {
            m_error = m_db.lastError().text();
            return;
        }
        if (!Migrate(m_db, Dialect::Postgres, &m_error))
            return;
        QElapsedTimer clock;
        clock.start();
        Fill();
        std::fprintf(stderr, "line database: %lld records filled in %.1f s\n", m_rows,
                     clock.elapsed() / 1000.0);
    }

    bool Exec(const QString& sql) {
        QSqlQuery query(m_db);
        if (query.exec(sql))
            return true;
        m_error = query.lastError().text() + QStringLiteral(" (") + sql.left(80) + u')';
        return false;
    }

    // The history on the server: the secondary indexes go while the rows go in (the schema's
    // own definitions are kept and made again), the good numbers are claimed as the forwarder
    // claims them.
    void Fill() {
        QStringList indexes;
        QSqlQuery query(m_db);
        query.exec(QStringLiteral("SELECT indexname, indexdef FROM pg_indexes WHERE tablename = "
                                  "'records' AND indexname <> 'records_pkey'"));
        QStringList names;
        while (query.next()) {
            names << query.value(0).toString();
            indexes << query.value(1).toString();
        }
        query.finish();
        for (const QString& name : names) {
            if (!Exec(QStringLiteral("DROP INDEX %1").arg(name)))
                return;
        }
        // A year: the rows one after another, 365 days / ROWS apart.
        const double spacing = 365.0 * 24 * 3600 / static_cast<double>(m_rows);
        if (!Exec(QStringLiteral("SET maintenance_work_mem = '256MB'")) ||
            !Exec(QStringLiteral(
                      "INSERT INTO records (station, seq, time_utc, channel, port, programmer,"
                      " mode, command, result, status, message, image, main_crc, main_sum,"
                      " serial_number, serial_derived, job, job_digest, duplicate, store_id)"
                      " SELECT 'hist-' || (g %% %1), g / %1 + 1,"
                      " now() - make_interval(secs => (%2 - g) * %3), 1 + g %% 4,"
                      " 'SIM' || (1 + g %% 4), 'Corvex718KLT V1.4', 'stand-alone', 'standalone',"
                      " CASE WHEN g %% %4 = 0 THEN 'NG' ELSE 'OK' END,"
                      " CASE WHEN g %% %4 = 0 THEN 44 ELSE 6 END,"
                      " '', 'demo.hex', 4660, 43981,"
                      " CASE WHEN g %% %4 = 0 THEN NULL"
                      " ELSE '0x' || upper(lpad(to_hex(g), 8, '0')) END,"
                      " true, 'year', 'cafe', false, 'hist-store-' || (g %% %1)"
                      " FROM generate_series(0, %2 - 1) AS g")
                      .replace(QStringLiteral("%%"), QStringLiteral("%"))
                      .arg(HistoryStations)
                      .arg(m_rows)
                      .arg(spacing, 0, 'f', 6)
                      .arg(FailedEvery)))
            return;
        for (const QString& index : indexes) {
            if (!Exec(index))
                return;
        }
        if (!Exec(QStringLiteral("INSERT INTO good_serials (serial, store_id, seq, station,"
                                 " time_utc) SELECT serial_number, store_id, seq, station,"
                                 " time_utc FROM records WHERE result = 'OK'")) ||
            !Exec(QStringLiteral("INSERT INTO line_stores (station, store_id) SELECT DISTINCT"
                                 " station, store_id FROM records")) ||
            !Exec(QStringLiteral("VACUUM ANALYZE records")) ||
            !Exec(QStringLiteral("VACUUM ANALYZE good_serials")))
            return;
    }

    long long m_rows;
    test::PgCluster m_cluster;
    QSqlDatabase m_db;
    QString m_error;
};

void BM_LineForwarding(benchmark::State& state) {
    Line& line = Line::Get();
    if (!line.ok()) {
        state.SkipWithError(line.error().toStdString().c_str());
        return;
    }
    const int stations = static_cast<int>(EnvNumber("CORVEX_BENCH_LINE_STATIONS", 50));
    const int perStation = static_cast<int>(EnvNumber("CORVEX_BENCH_LINE_PER_STATION", 2000));
    static int runs = 0;
    for (auto _ : state) {
        ++runs;
        state.PauseTiming();
        QTemporaryDir dir;
        std::vector<Config> configs;
        // Each station's records wait in its local file, as after an outage of the line.
        for (int s = 0; s < stations; ++s) {
            const QString folder = dir.filePath(QStringLiteral("st%1").arg(s));
            Config config =
                line.StationConfig(folder, QStringLiteral("bench-%1-%2").arg(runs).arg(s));
            Config local = config;
            local.target = Target::Sqlite;
            RecordStore store(local);
            QString error;
            if (!store.Open(&error)) {
                state.SkipWithError(error.toStdString().c_str());
                return;
            }
            for (int i = 0; i < perStation; ++i) {
                const bool ok = i % FailedEvery != 1;
                const long long fresh =
                    line.rows() + (static_cast<long long>(runs) * stations + s) * perStation + i;
                const long long serial = i % RepeatEvery == 0 ? fresh % line.rows() : fresh;
                store.Record(test::MakeEvent(
                    1 + i % 4, ok, ok ? std::optional<std::uint64_t>(serial) : std::nullopt));
            }
            store.Flush(WaitMs);
            configs.push_back(config);
        }
        state.ResumeTiming();

        QElapsedTimer clock;
        clock.start();
        const double serverBefore = line.ServerCpuSeconds();
        const double clientBefore = ProcessCpuSeconds();
        std::vector<std::unique_ptr<RecordStore>> stores;
        for (const Config& config : configs) {
            stores.push_back(std::make_unique<RecordStore>(config));
            QString error;
            if (!stores.back()->Open(&error)) {
                state.SkipWithError(error.toStdString().c_str());
                return;
            }
        }
        for (auto& store : stores) {
            if (!store->WaitForwarded(WaitMs)) {
                state.SkipWithError("the line did not take every record");
                return;
            }
        }
        const double seconds = clock.nsecsElapsed() / 1e9;
        const double records = static_cast<double>(stations) * perStation;
        state.counters["records_per_s"] = records / seconds;
        // What a record cost the machine, whatever else ran on it: the stations' threads, and
        // the server's processes.
        state.counters["station_cpu_us_per_record"] =
            (ProcessCpuSeconds() - clientBefore) * 1e6 / records;
        state.counters["server_cpu_us_per_record"] =
            (line.ServerCpuSeconds() - serverBefore) * 1e6 / records;
        state.counters["stations"] = stations;
        state.counters["records"] = stations * perStation;
        state.counters["line_rows"] = static_cast<double>(line.rows());
        state.PauseTiming();
        stores.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LineForwarding)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DuplicateCheck(benchmark::State& state) {
    Line& line = Line::Get();
    if (!line.ok()) {
        state.SkipWithError(line.error().toStdString().c_str());
        return;
    }
    QSqlDatabase& db = line.db();
    std::mt19937_64 random(7);
    long long next = line.rows() * 4;
    double totalNs = 0;
    long long records = 0;
    for (auto _ : state) {
        for (int round = 0; round < ClaimRounds; ++round) {
            // Numbers in order, as the forwarder claims them; one in ten was claimed before.
            std::vector<long long> serials;
            for (int i = 0; i < ClaimBatch; ++i)
                serials.push_back(i % TakenEvery == 0
                                      ? static_cast<long long>(random() % line.rows()) | 1
                                      : next++);
            std::sort(serials.begin(), serials.end());
            serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
            QElapsedTimer clock;
            clock.start();
            db.transaction();
            QSqlQuery claim(db);
            claim.prepare(RecordForwarder::ClaimStatement());
            QVariantList numbers, seqs, stations, times;
            for (long long s : serials) {
                numbers << SerialOf(s);
                seqs << s;
                stations << QStringLiteral("bench");
                times << QDateTime::currentDateTimeUtc();
            }
            claim.addBindValue(QStringLiteral("bench-store"));
            for (const QVariantList* column : {&numbers, &seqs, &stations, &times})
                claim.addBindValue(RecordForwarder::ArrayText(*column));
            if (!claim.exec()) {
                state.SkipWithError(claim.lastError().text().toStdString().c_str());
                db.rollback();
                return;
            }
            QSet<QString> claimed;
            while (claim.next())
                claimed.insert(claim.value(0).toString());
            claim.finish();
            QVariantList taken;
            for (long long s : serials) {
                if (!claimed.contains(SerialOf(s)))
                    taken << SerialOf(s);
            }
            if (!taken.isEmpty()) {
                QSqlQuery owners(db);
                owners.prepare(RecordForwarder::OwnersStatement());
                owners.addBindValue(RecordForwarder::ArrayText(taken));
                owners.exec();
                while (owners.next()) {
                }
            }
            db.rollback();
            totalNs += static_cast<double>(clock.nsecsElapsed());
            records += static_cast<long long>(serials.size());
        }
    }
    state.counters["check_us_per_record"] = totalNs / 1000.0 / static_cast<double>(records);
    state.counters["line_rows"] = static_cast<double>(line.rows());
}
BENCHMARK(BM_DuplicateCheck)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SerialLookup(benchmark::State& state) {
    Line& line = Line::Get();
    if (!line.ok()) {
        state.SkipWithError(line.error().toStdString().c_str());
        return;
    }
    QSqlDatabase& db = line.db();
    std::mt19937_64 random(11);
    std::vector<double> times;
    int found = 0;
    for (auto _ : state) {
        QSqlQuery lookup(db);
        lookup.prepare(QStringLiteral("SELECT %1, store_id FROM records WHERE serial_number = ?")
                           .arg(RecordColumns().join(QStringLiteral(", "))));
        for (int i = 0; i < Lookups; ++i) {
            QElapsedTimer clock;
            clock.start();
            lookup.addBindValue(SerialOf(static_cast<long long>(random() % line.rows())));
            lookup.exec();
            while (lookup.next())
                ++found;
            times.push_back(clock.nsecsElapsed() / 1e6);
        }
    }
    std::sort(times.begin(), times.end());
    double total = 0;
    for (double ms : times)
        total += ms;
    state.counters["lookup_ms_mean"] = total / static_cast<double>(times.size());
    state.counters["lookup_ms_p99"] = times[times.size() * 99 / 100];
    state.counters["lookup_ms_max"] = times.back();
    state.counters["found"] = found;
    state.counters["line_rows"] = static_cast<double>(line.rows());
}
BENCHMARK(BM_SerialLookup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
