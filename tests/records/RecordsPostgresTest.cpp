// The production records of a line of stations in a real PostgreSQL server that the test starts
// itself: two stations writing at once, the server killed in the middle of a stand-alone flood
// and started again (every record arrives exactly once, in order), repeated serial numbers
// across stations whatever the clocks say, two files under one station name, a backend stopped
// at close, rows the server lost, a role without CREATE, a line database of the first version,
// the export with its filters, local pruning, and the program itself pointed at the server with
// its password in PGPASSWORD. What arrived is read from the server.
#include "LineDatabaseTest.h"
#include "PgCluster.h"
#include "RecordsTestSupport.h"

#include "RecordFormat.h"
#include "RecordSchema.h"
#include "RecordsCsv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <set>

using namespace corvex;
using namespace corvex::records;
using corvex::test::LineDatabaseTest;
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

class Postgres : public LineDatabaseTest {
protected:
    Postgres() : LineDatabaseTest(QStringLiteral("line")) {}

    // Runs statements on this test's line database as the cluster's owner; false with the
    // reason as a test failure.
    bool Exec(const QStringList& statements) {
        const QString name = QStringLiteral("line-exec-%1").arg(++s_reads);
        bool ok = true;
        {
            QSqlDatabase db = s_cluster->Connect(name, m_database);
            ok = db.open();
            EXPECT_TRUE(ok) << db.lastError().text().toStdString();
            QSqlQuery query(db);
            for (const QString& sql : statements) {
                if (!ok)
                    break;
                ok = query.exec(sql);
                EXPECT_TRUE(ok) << sql.toStdString() << ": "
                                << query.lastError().text().toStdString();
            }
            query.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return ok;
    }
    QVariant Scalar(const QString& sql) {
        const QString name = QStringLiteral("line-scalar-%1").arg(++s_reads);
        QVariant value;
        {
            QSqlDatabase db = s_cluster->Connect(name, m_database);
            EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
            const Rows rows = ReadRows(db, sql);
            if (!rows.isEmpty() && !rows[0].isEmpty())
                value = rows[0].first();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return value;
    }

    Rows LineRows(const QString& where = QString()) {
        const QString name = QStringLiteral("line-read-%1").arg(++s_reads);
        Rows rows;
        {
            QSqlDatabase db = s_cluster->Connect(name, m_database);
            EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
            QString error;
            rows =
                ReadRows(db,
                         QStringLiteral("SELECT * FROM records %1 ORDER BY station, store_id, seq")
                             .arg(where),
                         &error);
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return rows;
    }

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
    // Texts that mean something in SQL or in an array literal arrive as they are.
    ChipEvent odd = MakeEvent(1, false);
    odd.failureLine = QStringLiteral("say \"hi\", {a,b} back\\slash '; DROP TABLE records; --");
    odd.job = QStringLiteral("NULL");
    odd.image = QString();
    odd.jobKeys = {QStringLiteral("3f2a9c01"), QStringLiteral("77b0e4d2")};
    odd.endState = EndState::Aborted;
    a.Record(odd);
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
    ASSERT_EQ(line.size(), 2 * PerStation + 1);
    ExpectSameRecords(SqliteRecords(a.config().localPath), line.mid(0, PerStation + 1));
    ExpectSameRecords(SqliteRecords(b.config().localPath), line.mid(PerStation + 1));
    EXPECT_EQ(line[0].value(QStringLiteral("message")).toString(), odd.failureLine);
    EXPECT_EQ(line[0].value(QStringLiteral("job")).toString(), QStringLiteral("NULL"));
    EXPECT_FALSE(line[0].value(QStringLiteral("job")).isNull());
    EXPECT_EQ(line[0].value(QStringLiteral("image")).toString(), QString());
    EXPECT_FALSE(line[0].value(QStringLiteral("image")).isNull());
    EXPECT_EQ(line[0].value(QStringLiteral("end_state")).toString(), QStringLiteral("aborted"));
    EXPECT_EQ(line[0].value(QStringLiteral("job_keys")).toString(),
              QStringLiteral("3f2a9c01,77b0e4d2"));
    EXPECT_EQ(line[1].value(QStringLiteral("end_state")).toString(), QStringLiteral("completed"));

    // The export of a line database holds every station's records.
    const QString csv = m_dir.filePath(QStringLiteral("line.csv"));
    const ExportResult result = ExportCsv(a.config(), csv);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.records, 2 * PerStation + 1);
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_EQ(lines.size(), 2 * PerStation + 3);
    EXPECT_TRUE(lines[1].startsWith("st-a,1,"));
    EXPECT_TRUE(lines[PerStation + 2].startsWith("st-b,1,"));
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

    ASSERT_TRUE(s_cluster->Stop(true));
    const auto down = [&] { return t.LogLinesWith(QStringLiteral("cannot be reached")).size(); };
    ASSERT_TRUE(flood([&] { return down() == 1; }, LineChangeMs));
    const std::uint32_t atOutage = results();
    ASSERT_TRUE(flood([&] { return results() >= atOutage + 400; }, LineChangeMs));
    ASSERT_TRUE(s_cluster->Start()) << s_cluster->error().toStdString();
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

// A reinstalled or cloned PC keeps the station name (the host name) but gets a records file of
// its own: both files' records arrive, told apart by the file's id, and the shared name is said
// once.
TEST_F(Postgres, TwoFilesUnderOneStationNameBothArriveAndTheNameIsSaidOnce) {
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
    QStringList shared;
    QObject::connect(&b, &RecordStore::stationShared,
                     [&](const QString& station) { shared << station; });
    ASSERT_TRUE(b.Open(&error)) << error.toStdString();
    for (int i = 0; i < 3; ++i)
        b.Record(MakeEvent(2, false));
    ASSERT_TRUE(b.Flush(ForwardMs));
    ASSERT_TRUE(b.WaitForwarded(ForwardMs));
    QCoreApplication::processEvents();
    EXPECT_EQ(shared, QStringList{QStringLiteral("twin")});

    // Six records of one station name: three of each file, each file numbered from 1.
    const Rows line = LineRows();
    ASSERT_EQ(line.size(), 6);
    QMap<QString, QList<qint64>> byFile;
    for (const auto& r : line) {
        EXPECT_EQ(r.value(QStringLiteral("station")).toString(), QStringLiteral("twin"));
        byFile[r.value(QStringLiteral("store_id")).toString()]
            << r.value(QStringLiteral("seq")).toLongLong();
    }
    ASSERT_EQ(byFile.size(), 2);
    for (const QList<qint64>& seqs : byFile)
        EXPECT_EQ(seqs, (QList<qint64>{1, 2, 3}));
    EXPECT_EQ(SqliteRecords(second.localPath).size(), 3);
}

// The backend serving the forwarder is stopped (SIGSTOP) in the middle of forwarding, and the
// program closes: the close neither hangs nor ends the program, and the records that could not
// go stay in the local file and arrive at the next start.
TEST_F(Postgres, StoppedBackendAtCloseNeitherHangsNorLosesRecords) {
    const Config config = StationConfig(QStringLiteral("stopped"));
    auto store = std::make_unique<RecordStore>(config);
    QString error;
    ASSERT_TRUE(store->Open(&error)) << error.toStdString();
    for (int i = 0; i < 5; ++i)
        store->Record(MakeEvent(1, true));
    ASSERT_TRUE(store->Flush(ForwardMs));
    ASSERT_TRUE(store->WaitForwarded(ForwardMs));

    const qint64 pid =
        Scalar(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                              " AND application_name = 'corvex-programmer'"))
            .toLongLong();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{static_cast<pid_t>(pid)};

    for (int i = 0; i < 5; ++i)
        store->Record(MakeEvent(2, true));
    ASSERT_TRUE(store->Flush(ForwardMs));
    QElapsedTimer closing;
    closing.start();
    store->Close();
    // It waited minutes before, then aborted the program. Now the connection is shut after the
    // forwarder's grace and the threads end: less than a store waits before it gives a thread
    // that does not end up.
    EXPECT_LT(closing.elapsed(), RecordStore::CloseGraceMs + RecordStore::ThreadStopMs);
    EXPECT_EQ(store->forwardedSeq(), 5);
    store.reset();
    ::kill(resume.pid, SIGCONT);

    RecordStore again(config);
    ASSERT_TRUE(again.Open(&error)) << error.toStdString();
    ASSERT_TRUE(again.WaitForwarded(ForwardMs));
    ExpectSameRecords(SqliteRecords(config.localPath), LineRows());
    EXPECT_EQ(LineRows().size(), 10);
}

// Rows the server lost (a restore from a backup, a replica that lagged) are sent again: on
// connect the server's position counts, not the local note.
TEST_F(Postgres, RecordsTheServerLostAreSentAgainOnTheNextConnect) {
    const Config config = StationConfig(QStringLiteral("restored"));
    {
        RecordStore store(config);
        QString error;
        ASSERT_TRUE(store.Open(&error)) << error.toStdString();
        for (int i = 0; i < 20; ++i)
            store.Record(MakeEvent(1 + i % 4, true, 0x9000 + i));
        ASSERT_TRUE(store.Flush(ForwardMs));
        ASSERT_TRUE(store.WaitForwarded(ForwardMs));
    }
    ASSERT_TRUE(Exec({QStringLiteral("DELETE FROM records WHERE seq > 12"),
                      QStringLiteral("DELETE FROM good_serials WHERE seq > 12")}));
    ASSERT_EQ(LineRows().size(), 12);

    RecordStore store(config);
    QList<std::pair<qint64, qint64>> resent;
    QList<DuplicateSerial> repeats;
    QObject::connect(&store, &RecordStore::resending, [&](qint64 from, qint64 to) {
        resent << std::pair{from, to};
    });
    QObject::connect(&store, &RecordStore::duplicateSerial,
                     [&](const DuplicateSerial& d) { repeats << d; });
    QString error;
    ASSERT_TRUE(store.Open(&error)) << error.toStdString();
    ASSERT_TRUE(store.WaitForwarded(ForwardMs));
    QCoreApplication::processEvents();
    ExpectSameRecords(SqliteRecords(config.localPath), LineRows());
    EXPECT_EQ(resent, (QList<std::pair<qint64, qint64>>{{13, 20}}));
    // Its own numbers again are no repeats.
    EXPECT_TRUE(repeats.isEmpty());
    EXPECT_EQ(Scalar(QStringLiteral("SELECT COUNT(*) FROM records WHERE duplicate")).toInt(), 0);
}

// PostgreSQL 15 gives no CREATE on the public schema: a role with only SELECT and INSERT
// forwards once the tables exist, and before that the refusal is named once, not retried
// every second into the log.
TEST_F(Postgres, RoleWithOnlySelectAndInsertForwards) {
    const QString clerk = QStringLiteral("clerk_%1").arg(m_database);
    ASSERT_TRUE(Exec(
        {QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'").arg(clerk, s_cluster->password())}));
    Config config = StationConfig(QStringLiteral("clerk"));
    config.postgres.user = clerk;
    RecordedRig t(config, 1);
    ASSERT_TRUE(t.Start()) << t.error.toStdString();
    for (int i = 0; i < 3; ++i)
        t.store->Record(MakeEvent(1, true, 0x6000 + i));
    ASSERT_TRUE(WaitFor(
        [&] { return !t.LogLinesWith(QStringLiteral("refuses this station's records")).isEmpty(); },
        LineChangeMs));
    const QStringList refused = t.LogLinesWith(QStringLiteral("refuses this station's records"));
    ASSERT_EQ(refused.size(), 1);
    EXPECT_TRUE(refused[0].contains(QStringLiteral("may not create")) &&
                refused[0].contains(QStringLiteral("permission denied")))
        << refused[0].toStdString();
    EXPECT_TRUE(t.LogLinesWith(QStringLiteral("cannot be reached")).isEmpty());

    // The owner's first station makes the tables; the clerk gets only what forwarding needs.
    {
        RecordStore owner(StationConfig(QStringLiteral("owner")));
        QString error;
        ASSERT_TRUE(owner.Open(&error)) << error.toStdString();
        owner.Record(MakeEvent(1, true));
        ASSERT_TRUE(owner.Flush(ForwardMs));
        ASSERT_TRUE(owner.WaitForwarded(ForwardMs));
    }
    ASSERT_TRUE(Exec({QStringLiteral("GRANT SELECT, INSERT ON records, good_serials, line_stores, "
                                     "schema_version TO %1")
                          .arg(clerk)}));
    ASSERT_TRUE(t.store->WaitForwarded(ForwardMs));
    const Rows line = LineRows(QStringLiteral("WHERE station = 'clerk'"));
    ASSERT_EQ(line.size(), 3);
    EXPECT_EQ(line[2].value(QStringLiteral("serial_number")).toString(),
              QStringLiteral("0x00006002"));
    EXPECT_EQ(t.LogLinesWith(QStringLiteral("refuses this station's records")).size(), 1);
}

// A number programmed on a station while its line was down (its record waits in the local
// file) and later on another station, whose record arrives first: the one that arrives second
// is the duplicate, reported on the station that sent it and marked in both databases, though
// its clock says it came first.
TEST_F(Postgres, DuplicateAcrossStationsIsTheOneThatArrivesSecond) {
    const Config earlyLine = StationConfig(QStringLiteral("early"));
    Config earlyLocal = earlyLine;
    earlyLocal.target = Target::Sqlite;
    {
        RecordStore offline(earlyLocal);
        QString error;
        ASSERT_TRUE(offline.Open(&error)) << error.toStdString();
        ChipEvent e = MakeEvent(1, true, 0x7000);
        e.timeUtc = QDateTime::currentDateTimeUtc().addSecs(-3600);
        offline.Record(e);
    }

    RecordStore late(StationConfig(QStringLiteral("late")));
    QList<DuplicateSerial> lateRepeats;
    QObject::connect(&late, &RecordStore::duplicateSerial,
                     [&](const DuplicateSerial& d) { lateRepeats << d; });
    QString error;
    ASSERT_TRUE(late.Open(&error)) << error.toStdString();
    late.Record(MakeEvent(2, true, 0x7000));
    ASSERT_TRUE(late.Flush(ForwardMs));
    ASSERT_TRUE(late.WaitForwarded(ForwardMs));
    const QString lateTime = SqliteRecords(late.config().localPath)
                                 .value(0)
                                 .value(QStringLiteral("time_utc"))
                                 .toString();

    RecordStore early(earlyLine);
    QList<DuplicateSerial> earlyRepeats;
    QObject::connect(&early, &RecordStore::duplicateSerial,
                     [&](const DuplicateSerial& d) { earlyRepeats << d; });
    ASSERT_TRUE(early.Open(&error)) << error.toStdString();
    ASSERT_TRUE(early.WaitForwarded(ForwardMs));
    ASSERT_TRUE(WaitFor([&] { return !earlyRepeats.isEmpty(); }));
    ASSERT_EQ(earlyRepeats.size(), 1);
    EXPECT_EQ(earlyRepeats[0].channel, 1);
    EXPECT_EQ(earlyRepeats[0].serial, QStringLiteral("0x00007000"));
    EXPECT_EQ(earlyRepeats[0].earlierStation, QStringLiteral("late"));
    EXPECT_EQ(TimeText(earlyRepeats[0].earlierTime), lateTime);
    EXPECT_TRUE(lateRepeats.isEmpty());

    const Rows line = LineRows(QStringLiteral("WHERE serial_number = '0x00007000'"));
    ASSERT_EQ(line.size(), 2);
    EXPECT_EQ(line[0].value(QStringLiteral("station")).toString(), QStringLiteral("early"));
    EXPECT_TRUE(line[0].value(QStringLiteral("duplicate")).toBool());
    EXPECT_FALSE(line[1].value(QStringLiteral("duplicate")).toBool());
    EXPECT_EQ(Scalar(QStringLiteral("SELECT station FROM good_serials WHERE serial = "
                                    "'0x00007000'"))
                  .toString(),
              QStringLiteral("late"));
    ASSERT_TRUE(WaitFor([&] {
        return SqliteRecords(earlyLine.localPath)
                   .value(0)
                   .value(QStringLiteral("duplicate"))
                   .toInt() == 1;
    }));
}

// A line database of the first version, keyed by station and number, is brought up to date
// without losing a row: keyed by file and number, with the good numbers claimed by the earliest
// good chip and the later ones marked.
TEST_F(Postgres, FirstVersionLineDatabaseIsRekeyedWithoutLosingRows) {
    const QString columns = QStringLiteral(
        "station, seq, time_utc, channel, port, programmer, mode, command, result, status, "
        "message, image, serial_number, serial_derived, job, job_digest, store_id");
    const auto row = [](const char* station, int seq, const char* time, const char* serial,
                        const char* store) {
        return QStringLiteral("('%1', %2, '%3', 1, 'SIM1', 'Corvex718KLT', 'stand-alone', "
                              "'standalone', 'OK', 6, '', 'demo.hex', '%4', true, '', '', '%5')")
            .arg(QString::fromLatin1(station))
            .arg(seq)
            .arg(QString::fromLatin1(time), QString::fromLatin1(serial),
                 QString::fromLatin1(store));
    };
    ASSERT_TRUE(Exec({
        QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
        QStringLiteral("INSERT INTO schema_version VALUES (1)"),
        QStringLiteral("CREATE TABLE records (station TEXT NOT NULL, seq BIGINT NOT NULL,"
                       " time_utc TIMESTAMPTZ NOT NULL, channel SMALLINT NOT NULL,"
                       " port TEXT NOT NULL, programmer TEXT NOT NULL, mode TEXT NOT NULL,"
                       " command TEXT NOT NULL, result TEXT NOT NULL, status SMALLINT,"
                       " message TEXT NOT NULL, image TEXT NOT NULL, main_crc INTEGER,"
                       " main_sum INTEGER, eep_crc INTEGER, eep_sum INTEGER,"
                       " serial_number TEXT, serial_derived BOOLEAN NOT NULL, job TEXT NOT NULL,"
                       " job_digest TEXT NOT NULL, store_id TEXT NOT NULL,"
                       " PRIMARY KEY (station, seq))"),
        QStringLiteral("CREATE INDEX records_good_serial ON records (serial_number)"
                       " WHERE result = 'OK' AND serial_number IS NOT NULL"),
        QStringLiteral("CREATE INDEX records_time ON records (time_utc)"),
        QStringLiteral("INSERT INTO records (%1) VALUES %2, %3, %4")
            .arg(columns, row("bench-1", 1, "2024-05-01T10:00:00Z", "0x0000000A", "file-1"),
                 row("bench-1", 2, "2024-05-01T10:01:00Z", "0x0000000B", "file-1"),
                 row("bench-2", 1, "2024-05-01T11:00:00Z", "0x0000000A", "file-2")),
    }));

    RecordStore store(StationConfig(QStringLiteral("bench-3")));
    QString error;
    ASSERT_TRUE(store.Open(&error)) << error.toStdString();
    store.Record(MakeEvent(1, true, 0xB));
    ASSERT_TRUE(store.Flush(ForwardMs));
    ASSERT_TRUE(store.WaitForwarded(ForwardMs));

    EXPECT_EQ(Scalar(QStringLiteral("SELECT MAX(version) FROM schema_version")).toInt(),
              CurrentSchemaVersion());
    EXPECT_EQ(
        Scalar(QStringLiteral("SELECT string_agg(a.attname, ',' ORDER BY a.attname) FROM pg_index i"
                              " JOIN pg_attribute a ON a.attrelid = i.indrelid"
                              " AND a.attnum = ANY(i.indkey)"
                              " WHERE i.indrelid = 'records'::regclass AND i.indisprimary"))
            .toString(),
        QStringLiteral("seq,store_id"));
    const Rows line = LineRows();
    ASSERT_EQ(line.size(), 4);
    QStringList marks;
    for (const auto& r : line)
        marks << QStringLiteral("%1:%2:%3")
                     .arg(r.value(QStringLiteral("station")).toString(),
                          r.value(QStringLiteral("serial_number")).toString())
                     .arg(r.value(QStringLiteral("duplicate")).toBool());
    EXPECT_EQ(marks, (QStringList{QStringLiteral("bench-1:0x0000000A:0"),
                                  QStringLiteral("bench-1:0x0000000B:0"),
                                  QStringLiteral("bench-2:0x0000000A:1"),
                                  QStringLiteral("bench-3:0x0000000B:1")}));
    EXPECT_EQ(Scalar(QStringLiteral("SELECT string_agg(serial || '=' || station, ',' ORDER BY "
                                    "serial) FROM good_serials"))
                  .toString(),
              QStringLiteral("0x0000000A=bench-1,0x0000000B=bench-1"));
}

// The export of a line database takes the range and station asked for, through its cursor.
TEST_F(Postgres, ExportTakesTheRangeAndStationAsked) {
    Config a = StationConfig(QStringLiteral("a"));
    for (const auto& [station, days] : {std::pair{QStringLiteral("a"), QList<int>{1, 2, 3}},
                                        std::pair{QStringLiteral("b"), QList<int>{2, 3}}}) {
        RecordStore store(StationConfig(station));
        QString error;
        ASSERT_TRUE(store.Open(&error)) << error.toStdString();
        for (int day : days)
            store.Record(corvex::test::FilterEvent(day));
        ASSERT_TRUE(store.Flush(ForwardMs));
        ASSERT_TRUE(store.WaitForwarded(ForwardMs));
    }
    for (const corvex::test::FilterCase& c : corvex::test::FilterCases()) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(corvex::test::ExportedDays(a, c.filter, m_dir.filePath("out.csv"), &error),
                  c.exported);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    }
}

// Forwarded records older than the days to keep leave the station's file once the line holds
// them; the newest always stays, so the file goes on counting from it; the line keeps all.
TEST_F(Postgres, ForwardedRecordsOlderThanTheDaysToKeepLeaveTheLocalFile) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    struct {
        const char* station;
        QList<int> ageDays; // of each record, oldest first
        int kept;           // records left in the local file
    } cases[] = {
        {"mixed", {100, 95, 91, 10, 1}, 2},
        {"all-old", {200, 150, 100}, 1},
        {"all-new", {5, 1}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.station);
        Config config = StationConfig(QString::fromLatin1(c.station));
        config.keepLocalDays = 90;
        // Records of earlier runs, in the file when forwarding starts.
        Config earlier = config;
        earlier.target = Target::Sqlite;
        {
            RecordStore store(earlier);
            QString error;
            ASSERT_TRUE(store.Open(&error)) << error.toStdString();
            for (int age : c.ageDays) {
                ChipEvent e = MakeEvent(1, true);
                e.timeUtc = now.addDays(-age);
                store.Record(e);
            }
        }
        // Without a line database nothing is pruned, however old.
        ASSERT_EQ(SqliteRecords(config.localPath).size(), c.ageDays.size());
        {
            RecordStore store(config);
            QString error;
            ASSERT_TRUE(store.Open(&error)) << error.toStdString();
            ASSERT_TRUE(store.WaitForwarded(ForwardMs));
            ASSERT_TRUE(WaitFor([&] { return SqliteRecords(config.localPath).size() == c.kept; },
                                ForwardMs));
            store.Record(MakeEvent(2, true));
            ASSERT_TRUE(store.Flush(ForwardMs));
            ASSERT_TRUE(store.WaitForwarded(ForwardMs));
        }
        const Rows local = SqliteRecords(config.localPath);
        ASSERT_EQ(local.size(), c.kept + 1);
        EXPECT_EQ(local.back().value(QStringLiteral("seq")).toLongLong(), c.ageDays.size() + 1);
        EXPECT_EQ(LineRows(QStringLiteral("WHERE station = '%1'").arg(c.station)).size(),
                  c.ageDays.size() + 1);
    }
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
    env.insert(QStringLiteral("PGPASSWORD"), s_cluster->password());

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

    const auto [code, out, err] = run(s_cluster->Url(m_database));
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
    EXPECT_FALSE((out + err).contains(s_cluster->password()));

    // A password in the URL is refused before anything runs, and not repeated.
    QString url = s_cluster->Url(m_database);
    url.replace(QStringLiteral("corvex@"),
                QStringLiteral("corvex:") + s_cluster->password() + u'@');
    const auto [refused, out2, err2] = run(url);
    EXPECT_EQ(refused, 2);
    EXPECT_TRUE(err2.contains(QStringLiteral("PGPASSWORD"))) << err2.toStdString();
    EXPECT_FALSE((out2 + err2).contains(s_cluster->password()));
    EXPECT_EQ(LineRows().size(), 2);
}
