// The production records of a line of stations in a real PostgreSQL server that the test starts
// itself: two stations writing at once, the server killed in the middle of a stand-alone flood
// and started again (every record arrives exactly once, in order), repeated serial numbers
// across stations, the export of the line database, and the program itself pointed at the
// server with its password in PGPASSWORD.
#include "PgCluster.h"
#include "RecordsTestSupport.h"

#include "RecordFormat.h"
#include "RecordsCsv.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <set>

using namespace corvex;
using namespace corvex::records;
using corvex::test::MakeEvent;
using corvex::test::PgCluster;
using corvex::test::ReadRows;
using corvex::test::RecordedRig;
using corvex::test::Rows;
using corvex::test::SqliteConfig;
using corvex::test::SqliteRecords;
using hostrig::WaitFor;

namespace {

// Generous bounds: a loaded 2-core machine may be slow to start or restart a server.
constexpr int ForwardMs = 120000;
constexpr int LineChangeMs = 60000;

PgCluster* g_cluster = nullptr;

class Postgres : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        corvex::test::EnsureCoreApp();
        auto cluster = std::make_unique<PgCluster>();
        if (!cluster->Init()) {
            s_setupError = cluster->error();
            return;
        }
        g_cluster = cluster.release();
    }
    static void TearDownTestSuite() {
        delete g_cluster;
        g_cluster = nullptr;
    }

protected:
    void SetUp() override {
        ASSERT_NE(g_cluster, nullptr) << s_setupError.toStdString();
        m_database = QStringLiteral("line_%1").arg(++s_databases);
        ASSERT_TRUE(g_cluster->CreateDatabase(m_database)) << g_cluster->error().toStdString();
    }

    // A station writing to this test's line database, with its own local file.
    Config StationConfig(const QString& station) {
        Config config = SqliteConfig(m_dir.filePath(station), station);
        QDir().mkpath(m_dir.filePath(station));
        config.target = Target::Postgres;
        EXPECT_FALSE(ParseDatabase(g_cluster->Url(m_database), config).has_value());
        config.postgres.password = g_cluster->password();
        return config;
    }

    Rows LineRows(const QString& where = QString()) {
        const QString name = QStringLiteral("line-read-%1").arg(++s_reads);
        Rows rows;
        {
            QSqlDatabase db = g_cluster->Connect(name, m_database);
            EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
            QString error;
            rows = ReadRows(
                db, QStringLiteral("SELECT * FROM records %1 ORDER BY station, seq").arg(where),
                &error);
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return rows;
    }

    QTemporaryDir m_dir;
    QString m_database;
    static inline QString s_setupError;
    static inline int s_databases = 0;
    static inline int s_reads = 0;
};

// The line database holds exactly the local records of a station: the same sequence numbers,
// each once, in order, with the same content.
void ExpectSameRecords(const Rows& local, const Rows& line) {
    ASSERT_EQ(line.size(), local.size());
    for (int i = 0; i < local.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(line[i].value(QStringLiteral("seq")).toLongLong(), i + 1);
        for (const QString& column :
             {QStringLiteral("station"), QStringLiteral("seq"), QStringLiteral("channel"),
              QStringLiteral("result"), QStringLiteral("command"), QStringLiteral("serial_number"),
              QStringLiteral("message"), QStringLiteral("status")})
            EXPECT_EQ(line[i].value(column).toString(), local[i].value(column).toString())
                << column.toStdString();
        EXPECT_EQ(TimeText(line[i].value(QStringLiteral("time_utc")).toDateTime()),
                  local[i].value(QStringLiteral("time_utc")).toString());
    }
}

} // namespace

TEST_F(Postgres, TwoStationsWritingAtOnceEachArriveOnceInOrder) {
    RecordStore a(StationConfig(QStringLiteral("st-a")));
    RecordStore b(StationConfig(QStringLiteral("st-b")));
    QString error;
    ASSERT_TRUE(a.Open(&error)) << error.toStdString();
    ASSERT_TRUE(b.Open(&error)) << error.toStdString();
    constexpr int PerStation = 3000;
    for (int i = 0; i < PerStation; ++i) {
        a.Record(MakeEvent(1 + i % 4, i % 10 != 0));
        b.Record(MakeEvent(1 + i % 4, i % 7 != 0));
        if (i % 100 == 0)
            QCoreApplication::processEvents();
    }
    ASSERT_TRUE(a.Flush(ForwardMs));
    ASSERT_TRUE(b.Flush(ForwardMs));
    ASSERT_TRUE(a.WaitForwarded(ForwardMs));
    ASSERT_TRUE(b.WaitForwarded(ForwardMs));

    const Rows line = LineRows();
    ASSERT_EQ(line.size(), 2 * PerStation);
    ExpectSameRecords(SqliteRecords(a.config().localPath), line.mid(0, PerStation));
    ExpectSameRecords(SqliteRecords(b.config().localPath), line.mid(PerStation));

    // The export of a line database holds every station's records.
    const QString csv = m_dir.filePath(QStringLiteral("line.csv"));
    const ExportResult result = ExportCsv(a.config(), csv);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.records, 2 * PerStation);
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_EQ(lines.size(), 2 * PerStation + 2);
    EXPECT_TRUE(lines[1].startsWith("st-a,1,"));
    EXPECT_TRUE(lines[PerStation + 1].startsWith("st-b,1,"));
}

TEST_F(Postgres, ServerKilledInTheMiddleOfAStandAloneFloodLosesAndDoublesNothing) {
    sim::SimKnobs knobs;
    knobs.yield = 0.9;
    RecordedRig t(StationConfig(QStringLiteral("flood")), 4, knobs);
    ASSERT_TRUE(t.Start()) << t.error.toStdString();
    ASSERT_TRUE(t.rig.LoadImage(hostrig::RandomBytes(hostrig::FlashBytes, 31)));
    t.rig.settings.values.CheckBoxSN = true;
    t.rig.commands.SpdBtnDownLoadClick();
    ASSERT_TRUE(t.rig.WaitIdle());
    t.rig.commands.SpdBtnEncyPrgClick();
    ASSERT_TRUE(WaitFor([&] { return t.rig.model(4).inStandAlone() && t.rig.UnitsQuiet(); }));

    const auto results = [&] { return t.rig.host.state().TotalOk + t.rig.host.state().TotalNg; };
    // The units program a chip whenever the loop turns: a flood of results.
    const auto flood = [&](auto until, int boundMs) {
        QElapsedTimer clock;
        clock.start();
        while (!until() && clock.elapsed() < boundMs) {
            for (int k = 1; k <= 4; ++k) {
                if (!t.rig.unit(k).busy())
                    t.rig.unit(k).InsertChip();
            }
            QCoreApplication::processEvents();
        }
        return until();
    };
    ASSERT_TRUE(
        flood([&] { return results() >= 400 && t.store->forwardedSeq() > 100; }, ForwardMs));

    ASSERT_TRUE(g_cluster->Stop(true));
    const auto down = [&] { return t.LogLinesWith(QStringLiteral("cannot be reached")).size(); };
    ASSERT_TRUE(flood([&] { return down() == 1; }, LineChangeMs));
    const std::uint32_t atOutage = results();
    ASSERT_TRUE(flood([&] { return results() >= atOutage + 400; }, LineChangeMs));
    ASSERT_TRUE(g_cluster->Start()) << g_cluster->error().toStdString();
    const auto back = [&] { return t.LogLinesWith(QStringLiteral("is back")).size(); };
    ASSERT_TRUE(flood([&] { return back() == 1; }, LineChangeMs));
    ASSERT_TRUE(flood([&] { return results() >= atOutage + 800; }, LineChangeMs));
    ASSERT_TRUE(WaitFor([&] { return t.rig.UnitsQuiet(); }));

    ASSERT_TRUE(t.store->Flush(ForwardMs));
    ASSERT_TRUE(t.store->WaitForwarded(ForwardMs));
    const Rows local = SqliteRecords(t.config.localPath);
    // Every result and the download, once each.
    EXPECT_EQ(local.size(), static_cast<int>(results()) + 4);
    ExpectSameRecords(local, LineRows());
    // One line when the database went away, one when it came back.
    EXPECT_EQ(down(), 1u);
    EXPECT_EQ(back(), 1u);
}

TEST_F(Postgres, RepeatedSerialNumberOfAnotherStationIsNamed) {
    RecordStore a(StationConfig(QStringLiteral("first")));
    QString error;
    ASSERT_TRUE(a.Open(&error)) << error.toStdString();
    a.Record(MakeEvent(1, true, 0x5000));
    a.Record(MakeEvent(2, true, 0x5001));
    ASSERT_TRUE(a.Flush(ForwardMs));
    ASSERT_TRUE(a.WaitForwarded(ForwardMs));
    const QString firstTime =
        SqliteRecords(a.config().localPath).value(0).value(QStringLiteral("time_utc")).toString();

    RecordStore b(StationConfig(QStringLiteral("second")));
    ASSERT_TRUE(b.Open(&error)) << error.toStdString();
    QList<DuplicateSerial> repeats;
    QObject::connect(&b, &RecordStore::duplicateSerial,
                     [&](const DuplicateSerial& d) { repeats << d; });
    b.Record(MakeEvent(3, false, 0x5001)); // a failed chip repeats nothing
    b.Record(MakeEvent(3, true, 0x5002));
    b.Record(MakeEvent(4, true, 0x5000));
    ASSERT_TRUE(b.Flush(ForwardMs));
    ASSERT_TRUE(b.WaitForwarded(ForwardMs));
    ASSERT_TRUE(WaitFor([&] { return !repeats.isEmpty(); }));
    QCoreApplication::processEvents();
    ASSERT_EQ(repeats.size(), 1);
    EXPECT_EQ(repeats[0].channel, 4);
    EXPECT_EQ(repeats[0].serial, QStringLiteral("0x00005000"));
    EXPECT_EQ(repeats[0].earlierStation, QStringLiteral("first"));
    EXPECT_EQ(TimeText(repeats[0].earlierTime), firstTime);
}

TEST_F(Postgres, TwoFilesUnderOneStationNameAreReportedNotMixed) {
    Config first = StationConfig(QStringLiteral("twin"));
    Config second = first;
    second.localPath = m_dir.filePath(QStringLiteral("other.sqlite"));
    RecordStore a(first);
    QString error;
    ASSERT_TRUE(a.Open(&error)) << error.toStdString();
    for (int i = 0; i < 3; ++i)
        a.Record(MakeEvent(1, true));
    ASSERT_TRUE(a.Flush(ForwardMs));
    ASSERT_TRUE(a.WaitForwarded(ForwardMs));

    RecordStore b(second);
    ASSERT_TRUE(b.Open(&error)) << error.toStdString();
    QStringList clashes;
    QObject::connect(&b, &RecordStore::stationClash,
                     [&](const QString& station) { clashes << station; });
    for (int i = 0; i < 3; ++i)
        b.Record(MakeEvent(2, false));
    ASSERT_TRUE(b.Flush(ForwardMs));
    ASSERT_TRUE(b.WaitForwarded(ForwardMs));
    ASSERT_TRUE(WaitFor([&] { return !clashes.isEmpty(); }));
    EXPECT_EQ(clashes, QStringList{QStringLiteral("twin")});
    // The first station's records stand as they were; the second's stay in its own file.
    ExpectSameRecords(SqliteRecords(first.localPath), LineRows());
    EXPECT_EQ(SqliteRecords(second.localPath).size(), 3);
}

TEST_F(Postgres, ProgramRecordsToTheLineDatabaseWithThePasswordFromTheEnvironment) {
    const QString bin = QString::fromLocal8Bit(qgetenv("CORVEX_BINARY_DIR"));
    const QString home = m_dir.filePath(QStringLiteral("home"));
    QDir().mkpath(home);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    env.insert(QStringLiteral("PGPASSWORD"), g_cluster->password());

    const auto run = [&](const QString& url) {
        QProcess program;
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(home);
        program.start(bin + QStringLiteral("/src/app/corvex-programmer"),
                      {QStringLiteral("--demo"), QStringLiteral("2"), QStringLiteral("--load"),
                       QString::fromLocal8Bit(qgetenv("CORVEX_SOURCE_DIR")) +
                           QStringLiteral("/examples/demo.hex"),
                       QStringLiteral("--records"), url, QStringLiteral("--station"),
                       QStringLiteral("bench-1"), QStringLiteral("--run"), QStringLiteral("auto"),
                       QStringLiteral("--quit"), QStringLiteral("--timeout"),
                       QStringLiteral("120")});
        EXPECT_TRUE(program.waitForFinished(ForwardMs));
        return std::tuple{program.exitCode(),
                          QString::fromLocal8Bit(program.readAllStandardOutput()),
                          QString::fromLocal8Bit(program.readAllStandardError())};
    };

    const auto [code, out, err] = run(g_cluster->Url(m_database));
    EXPECT_EQ(code, 0) << out.toStdString() << err.toStdString();
    const Rows line = LineRows();
    ASSERT_EQ(line.size(), 2);
    for (const auto& r : line) {
        EXPECT_EQ(r.value(QStringLiteral("station")).toString(), QStringLiteral("bench-1"));
        EXPECT_EQ(r.value(QStringLiteral("command")).toString(), QStringLiteral("auto"));
        EXPECT_EQ(r.value(QStringLiteral("result")).toString(), QStringLiteral("OK"));
    }
    // The local spool is in the user's data folder.
    EXPECT_EQ(SqliteRecords(home + QStringLiteral("/data/corvex-programmer/records.sqlite")).size(),
              2);
    EXPECT_FALSE((out + err).contains(g_cluster->password()));

    // A password in the URL is refused before anything runs, and not repeated.
    QString url = g_cluster->Url(m_database);
    url.replace(QStringLiteral("corvex@"),
                QStringLiteral("corvex:") + g_cluster->password() + u'@');
    const auto [refused, out2, err2] = run(url);
    EXPECT_EQ(refused, 2);
    EXPECT_TRUE(err2.contains(QStringLiteral("PGPASSWORD"))) << err2.toStdString();
    EXPECT_FALSE((out2 + err2).contains(g_cluster->password()));
    EXPECT_EQ(LineRows().size(), 2);
}
