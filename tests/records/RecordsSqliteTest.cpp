// The production records in the local SQLite file, fed by a host with four simulated units as
// in the program: on-line commands and stand-alone results field by field, failures with their
// status and line, serial numbers (patched on-line, derived for stand-alone chips), repeats of
// a serial number, a reopened file, schema migration, a file that cannot be written for a while,
// the CSV export and the configuration from options and the settings file.
#include "RecordsTestSupport.h"
#include "UserSettingsFolder.h"

#include "RecordFormat.h"
#include "RecordSchema.h"
#include "RecordsCsv.h"
#include "SimChip.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace corvex;
using namespace corvex::records;
using corvex::test::MakeEvent;
using corvex::test::RecordedRig;
using corvex::test::Rows;
using corvex::test::SqliteConfig;
using corvex::test::SqliteRecords;
using hostrig::WaitFor;

namespace {

constexpr int FlushMs = 20000;
const QString Station = QStringLiteral("line-1");
const QString Programmer = QStringLiteral("Corvex718KLT V1.4");

// Rows of one channel, in sequence order.
Rows OfChannel(const Rows& rows, int n) {
    Rows out;
    for (const auto& r : rows) {
        if (r.value(QStringLiteral("channel")).toInt() == n)
            out << r;
    }
    return out;
}

struct Sqlite : ::testing::Test {
    QTemporaryDir dir;
    RecordedRig t{SqliteConfig(dir.path(), Station)};
    hostrig::Bytes image = hostrig::RandomBytes(hostrig::FlashBytes, 21);

    void SetUp() override {
        ASSERT_TRUE(t.Start()) << t.error.toStdString();
        ASSERT_TRUE(t.rig.LoadImage(image));
    }
    Rows Records() {
        EXPECT_TRUE(t.store->Flush(FlushMs));
        return SqliteRecords(t.config.localPath);
    }
};

} // namespace

TEST_F(Sqlite, AutoOnFourUnitsRecordsEveryChipWithItsOnlineSerialNumber) {
    auto& c = t.rig.settings.values;
    c.CheckBoxSN = true;
    c.ChkBoxPCSN = true;
    c.SNEdit = QStringLiteral("0x00001234");
    const QDateTime before = QDateTime::currentDateTimeUtc();
    t.rig.commands.AutoSpdBtnClick();
    ASSERT_TRUE(t.rig.WaitIdle());
    const QDateTime after = QDateTime::currentDateTimeUtc();

    const Rows rows = Records();
    ASSERT_EQ(rows.size(), 4);
    QList<int> channels;
    for (int i = 0; i < rows.size(); ++i) {
        const QVariantMap& r = rows[i];
        SCOPED_TRACE(i);
        const int n = r.value(QStringLiteral("channel")).toInt();
        channels << n;
        EXPECT_EQ(r.value(QStringLiteral("seq")).toLongLong(), i + 1);
        EXPECT_EQ(r.value(QStringLiteral("station")).toString(), Station);
        const QDateTime time = ParseTimeText(r.value(QStringLiteral("time_utc")).toString());
        ASSERT_TRUE(time.isValid()) << r.value(QStringLiteral("time_utc")).toString().toStdString();
        // Milliseconds, in UTC: the stored time lies within the run.
        EXPECT_GE(time.toMSecsSinceEpoch(), before.toMSecsSinceEpoch());
        EXPECT_LE(time.toMSecsSinceEpoch(), after.toMSecsSinceEpoch());
        EXPECT_EQ(r.value(QStringLiteral("port")).toString(), QStringLiteral("SIM%1").arg(n));
        EXPECT_EQ(r.value(QStringLiteral("programmer")).toString(), Programmer);
        EXPECT_EQ(r.value(QStringLiteral("mode")).toString(), QStringLiteral("on-line"));
        EXPECT_EQ(r.value(QStringLiteral("command")).toString(), QStringLiteral("auto"));
        EXPECT_EQ(r.value(QStringLiteral("result")).toString(), QStringLiteral("OK"));
        EXPECT_EQ(r.value(QStringLiteral("status")).toInt(), 0);
        EXPECT_FALSE(r.value(QStringLiteral("status")).isNull());
        EXPECT_EQ(r.value(QStringLiteral("message")).toString(), QString());
        EXPECT_EQ(r.value(QStringLiteral("image")).toString(), QStringLiteral("image1.bin"));
        // The checksums of what the chip holds, worked out by the unit's own rules.
        const auto flash = t.rig.model(n).chip().flash();
        EXPECT_EQ(r.value(QStringLiteral("main_crc")).toInt(), sim::ImageCrc16(flash));
        EXPECT_EQ(r.value(QStringLiteral("main_sum")).toInt(), sim::ImageSum16(flash));
        EXPECT_TRUE(r.value(QStringLiteral("eep_crc")).isNull());
        EXPECT_TRUE(r.value(QStringLiteral("eep_sum")).isNull());
        EXPECT_EQ(r.value(QStringLiteral("serial_number")).toString(),
                  QStringLiteral("0x00001234"));
        EXPECT_EQ(r.value(QStringLiteral("serial_derived")).toInt(), 0);
        EXPECT_EQ(r.value(QStringLiteral("job")).toString(), QString());
    }
    std::sort(channels.begin(), channels.end());
    EXPECT_EQ(channels, (QList<int>{1, 2, 3, 4}));

    // The four chips got the same on-line number: the three after the first are repeats, each
    // named with the station and time of the first.
    ASSERT_TRUE(
        WaitFor([&] { return t.LogLinesWith(QStringLiteral("Warning: S/N")).size() == 3; }));
    const QString first = rows[0].value(QStringLiteral("time_utc")).toString();
    for (const QString& line : t.LogLinesWith(QStringLiteral("Warning: S/N"))) {
        EXPECT_TRUE(line.contains(QStringLiteral("S/N 0x00001234")));
        EXPECT_TRUE(line.contains(QStringLiteral("station \"line-1\" at ") + first))
            << line.toStdString();
    }
    // The figures count the chips programmed.
    EXPECT_EQ(t.stats.totals().ok, 4u);
}

TEST_F(Sqlite, FailuresKeepTheirStatusAndTheLineShown) {
    // Verify: channel 1 finds a checksum error. Blank: on channel 2 the chip is not blank (a
    // failure of Blank on its own), channel 3's unit goes silent, channel 4 goes through.
    t.rig.host.timer().stop();
    t.rig.model(1).overrideStatus(sim::Command::ChipOp, sim::ChipOp::Verify, 52);
    t.rig.commands.SpdBtnVerifyClick();
    ASSERT_TRUE(WaitFor([&] { return !t.rig.host.channel(1).Busy; }));
    t.rig.model(2).overrideStatus(sim::Command::ChipOp, sim::ChipOp::BlankCheck, 21);
    t.rig.model(3).dropNextAnswers();
    ASSERT_TRUE(WaitFor([&] { return t.rig.ChannelsIdle(); }));
    t.rig.commands.SpdBtnBlankClick();
    ASSERT_TRUE(WaitFor([&] {
        return !t.rig.host.channel(2).Busy && !t.rig.host.channel(4).Busy && t.rig.UnitsQuiet();
    }));
    ASSERT_TRUE(t.rig.host.channel(3).Busy);
    for (int tick = 0; tick < 500 && t.rig.host.channel(3).Busy; ++tick)
        t.rig.host.tracker().Timer1Timer();

    const Rows rows = Records();
    const struct {
        int channel;
        QString command;
        QString result;
        QVariant status;
        QString message;
    } want[] = {
        {1, QStringLiteral("verify"), QStringLiteral("NG"), 52,
         QStringLiteral("Chip checksum error!")},
        {2, QStringLiteral("blank"), QStringLiteral("NG"), 21,
         QStringLiteral("Chip is not blank!")},
        {3, QStringLiteral("blank"), QStringLiteral("NG"), QVariant(),
         QStringLiteral("Operation Time Out!")},
        {4, QStringLiteral("blank"), QStringLiteral("OK"), 0, QString()},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.channel);
        Rows mine;
        for (const auto& r : OfChannel(rows, w.channel)) {
            if (r.value(QStringLiteral("command")).toString() == w.command)
                mine << r;
        }
        ASSERT_EQ(mine.size(), 1);
        const QVariantMap& r = mine.first();
        EXPECT_EQ(r.value(QStringLiteral("result")).toString(), w.result);
        EXPECT_EQ(r.value(QStringLiteral("status")).isNull(), w.status.isNull());
        if (!w.status.isNull()) {
            EXPECT_EQ(r.value(QStringLiteral("status")).toInt(), w.status.toInt());
        }
        EXPECT_EQ(r.value(QStringLiteral("message")).toString(), w.message);
        // Blank checks carry no image: nothing was programmed or compared.
        if (w.command == QLatin1String("blank")) {
            EXPECT_EQ(r.value(QStringLiteral("image")).toString(), QString());
        }
    }
    // No failure is counted as a chip programmed.
    EXPECT_EQ(t.stats.totals().ok + t.stats.totals().ng, 0u);
}

TEST_F(Sqlite, EepChecksumsOnlyWhereEepDataWasProgrammed) {
    t.rig.SetEep(hostrig::RandomBytes(hostrig::EepBytes, 22));
    t.rig.settings.values.ChkBoxEep = true;
    // Prog writes the EEP after the flash on channel 1 only.
    t.rig.commands.SpdBtnProgClick();
    ASSERT_TRUE(t.rig.WaitIdle());
    const Rows rows = Records();
    ASSERT_EQ(rows.size(), 4);
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        const QVariantMap r = OfChannel(rows, n).value(0);
        EXPECT_EQ(r.value(QStringLiteral("result")).toString(), QStringLiteral("OK"));
        // The checksums of what the chip holds, worked out by the unit's own rules (the EEP sum
        // as the two's complement of the byte sum).
        const sim::SimChip& chip = t.rig.model(n).chip();
        EXPECT_EQ(r.value(QStringLiteral("main_crc")).toInt(), sim::ImageCrc16(chip.flash()));
        if (n == 1) {
            EXPECT_EQ(r.value(QStringLiteral("eep_crc")).toInt(), sim::ImageCrc16(chip.eep()));
            EXPECT_EQ(r.value(QStringLiteral("eep_sum")).toInt(),
                      static_cast<std::uint16_t>(-sim::ImageSum16(chip.eep())));
        } else {
            EXPECT_TRUE(r.value(QStringLiteral("eep_crc")).isNull());
        }
    }
}

TEST_F(Sqlite, ExportFromTheWindowRunsInTheBackgroundAndSaysWhereItWent) {
    t.rig.commands.AutoSpdBtnClick();
    ASSERT_TRUE(t.rig.WaitIdle());
    int finished = 0;
    QObject::connect(t.binding.get(), &RecordsBinding::exportFinished,
                     [&](bool ok, const QString&, const QString& error) {
                         EXPECT_TRUE(ok) << error.toStdString();
                         ++finished;
                     });
    // The operator cancels the file dialog: nothing happens.
    t.binding->ExportFromWindow(t.rig.prompt);
    EXPECT_EQ(t.rig.prompt.saveCalls, 1);
    EXPECT_FALSE(t.binding->exporting());

    const QString csv = dir.filePath(QStringLiteral("window.csv"));
    t.rig.prompt.saveAnswers.push_back(csv);
    t.binding->ExportFromWindow(t.rig.prompt);
    ASSERT_EQ(t.rig.prompt.lastSaveFilters.size(), 1);
    EXPECT_EQ(t.rig.prompt.lastSaveFilters[0].patterns, QStringLiteral("*.csv"));
    EXPECT_EQ(t.rig.prompt.lastSaveSuffix, QStringLiteral("csv"));
    ASSERT_TRUE(WaitFor([&] { return finished == 1; }));
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().count("\r\n"), 5);
    EXPECT_EQ(t.LogLinesWith(QStringLiteral("Records exported to %1: 4 records.")
                                 .arg(QDir::toNativeSeparators(csv)))
                  .size(),
              1);
}

// Stand-alone chips: the number each unit handed out follows from its setup block (its first
// number and step) and the good chips it reported since; failed chips take no number.
struct StandAloneCase {
    const char* name;
    QString first;
    bool eightBytes;
    QString high;
};

class StandAloneSerials : public Sqlite, public ::testing::WithParamInterface<StandAloneCase> {};

TEST_P(StandAloneSerials, EveryResultRecordedWithTheNumberTheUnitHandedOut) {
    const StandAloneCase& p = GetParam();
    // Some chips fail (the units draw the failures from a fixed seed).
    for (int k = 1; k <= 4; ++k)
        t.rig.model(k).setYield(0.7);
    auto& c = t.rig.settings.values;
    c.CheckBoxSN = true;
    c.SNEdit = p.first;
    c.ChkBoxSNLen = p.eightBytes;
    c.EditSNHW = p.high;
    t.rig.commands.SpdBtnDownLoadClick();
    ASSERT_TRUE(t.rig.WaitIdle());
    t.rig.commands.SpdBtnEncyPrgClick();
    ASSERT_TRUE(WaitFor([&] {
        for (int k = 1; k <= 4; ++k) {
            if (!t.rig.model(k).inStandAlone())
                return false;
        }
        return t.rig.UnitsQuiet();
    }));
    constexpr int PerUnit = 6;
    for (int round = 0; round < PerUnit; ++round) {
        for (int k = 1; k <= 4; ++k)
            ASSERT_TRUE(t.rig.unit(k).InsertChip());
        ASSERT_TRUE(WaitFor([&] {
            return t.rig.host.state().TotalOk + t.rig.host.state().TotalNg ==
                       std::uint32_t(4 * (round + 1)) &&
                   t.rig.UnitsQuiet();
        }));
    }

    const Rows rows = Records();
    ASSERT_EQ(rows.size(), 4 + 4 * PerUnit);
    int failed = 0;
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        const Rows mine = OfChannel(rows, k);
        ASSERT_EQ(mine.size(), 1 + PerUnit);
        EXPECT_EQ(mine[0].value(QStringLiteral("command")).toString(), QStringLiteral("download"));
        const auto& chips = t.rig.model(k).standAloneChips();
        ASSERT_EQ(chips.size(), std::size_t(PerUnit));
        for (int i = 0; i < PerUnit; ++i) {
            SCOPED_TRACE(i);
            const QVariantMap& r = mine[i + 1];
            const auto& chip = chips[std::size_t(i)];
            const bool good = chip.result == 6;
            EXPECT_EQ(r.value(QStringLiteral("mode")).toString(), QStringLiteral("stand-alone"));
            EXPECT_EQ(r.value(QStringLiteral("command")).toString(), QStringLiteral("standalone"));
            EXPECT_EQ(r.value(QStringLiteral("result")).toString(),
                      good ? QStringLiteral("OK") : QStringLiteral("NG"));
            EXPECT_EQ(r.value(QStringLiteral("status")).toInt(), chip.result);
            EXPECT_EQ(r.value(QStringLiteral("message")).toString(),
                      good ? QString() : QStringLiteral("Progrmming Completed : "));
            EXPECT_EQ(r.value(QStringLiteral("image")).toString(), QStringLiteral("image1.bin"));
            EXPECT_EQ(r.value(QStringLiteral("main_crc")).toInt(), sim::ImageCrc16(image));
            EXPECT_EQ(r.value(QStringLiteral("programmer")).toString(), Programmer);
            if (good) {
                ASSERT_TRUE(chip.serialNumber.has_value());
                EXPECT_EQ(r.value(QStringLiteral("serial_number")).toString(),
                          SerialText(*chip.serialNumber));
                EXPECT_EQ(r.value(QStringLiteral("serial_derived")).toInt(), 1);
            } else {
                ++failed;
                EXPECT_TRUE(r.value(QStringLiteral("serial_number")).isNull());
            }
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(t.stats.totals().ng, std::uint64_t(failed));
}

INSTANTIATE_TEST_SUITE_P(Serials, StandAloneSerials,
                         ::testing::Values(
                             // Four-byte numbers wrap past 0xFFFFFFFF.
                             StandAloneCase{"FourBytesWrap", QStringLiteral("0xFFFFFFF0"), false,
                                            QStringLiteral("0x00000000")},
                             // Eight-byte numbers carry into the high word.
                             StandAloneCase{"EightBytesCarry", QStringLiteral("0xFFFFFFF0"), true,
                                            QStringLiteral("0x00000007")}),
                         [](const auto& info) { return std::string(info.param.name); });

// The store on its own, fed with events directly.
struct SqliteStore : ::testing::Test {
    SqliteStore() { corvex::test::EnsureCoreApp(); }
};

TEST_F(SqliteStore, ReopenedFileKeepsItsRecordsAndGoesOnCounting) {
    QTemporaryDir dir;
    const Config config = SqliteConfig(dir.path(), Station);
    {
        RecordStore store(config);
        QString error;
        ASSERT_TRUE(store.Open(&error)) << error.toStdString();
        for (int i = 0; i < 5; ++i)
            store.Record(MakeEvent(1 + i % 4, i != 2));
    }
    const Rows before = SqliteRecords(config.localPath);
    ASSERT_EQ(before.size(), 5);
    {
        RecordStore store(config);
        QString error;
        ASSERT_TRUE(store.Open(&error)) << error.toStdString();
        // The chips of the last shift come back for the chart.
        std::uint64_t ok = 0, ng = 0;
        for (const BucketCount& b : store.history()) {
            ok += b.ok;
            ng += b.ng;
        }
        EXPECT_EQ(ok, 4u);
        EXPECT_EQ(ng, 1u);
        store.Record(MakeEvent(2, true));
        ASSERT_TRUE(store.Flush(FlushMs));
    }
    const Rows after = SqliteRecords(config.localPath);
    ASSERT_EQ(after.size(), 6);
    EXPECT_EQ(after.mid(0, 5), before);
    EXPECT_EQ(after[5].value(QStringLiteral("seq")).toLongLong(), 6);
}

TEST_F(SqliteStore, EmptyFileIsMigratedAndANewerOneLeftAlone) {
    QTemporaryDir dir;
    const Config config = SqliteConfig(dir.path(), Station);
    {
        QFile empty(config.localPath);
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    }
    {
        RecordStore store(config);
        QString error;
        ASSERT_TRUE(store.Open(&error)) << error.toStdString();
        store.Record(MakeEvent(1, true, 7));
    }
    EXPECT_EQ(SqliteRecords(config.localPath).size(), 1);

    // A file of a later program version: refused, and not touched.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("v"));
        db.setDatabaseName(config.localPath);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.prepare(QStringLiteral("UPDATE schema_version SET version = ?")));
        q.addBindValue(CurrentSchemaVersion() + 1);
        ASSERT_TRUE(q.exec());
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("v"));
    RecordStore store(config);
    QString error;
    EXPECT_FALSE(store.Open(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("schema version %1").arg(CurrentSchemaVersion() + 1)))
        << error.toStdString();
    store.Record(MakeEvent(1, true));
    store.Close();
    EXPECT_EQ(SqliteRecords(config.localPath).size(), 1);
}

TEST_F(SqliteStore, RecordsWaitWhileTheFileIsLockedAndAreWrittenAfterwards) {
    QTemporaryDir dir;
    const Config config = SqliteConfig(dir.path(), Station);
    RecordStore store(config);
    QString error;
    ASSERT_TRUE(store.Open(&error)) << error.toStdString();
    QStringList failures;
    int recovered = 0;
    QObject::connect(&store, &RecordStore::writeFailed,
                     [&](const QString& reason) { failures << reason; });
    QObject::connect(&store, &RecordStore::writeRecovered, [&] { ++recovered; });

    // Another program holds the file's write lock for longer than the writer waits.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("lock"));
    db.setDatabaseName(config.localPath);
    ASSERT_TRUE(db.open());
    QSqlQuery lock(db);
    ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    for (int i = 0; i < 10; ++i)
        store.Record(MakeEvent(1, true));
    ASSERT_TRUE(WaitFor([&] { return !failures.isEmpty(); }, 60000));
    EXPECT_FALSE(store.Flush(0));
    ASSERT_TRUE(lock.exec(QStringLiteral("COMMIT")));
    lock.finish();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("lock"));

    ASSERT_TRUE(store.Flush(FlushMs));
    ASSERT_TRUE(WaitFor([&] { return recovered == 1; }));
    EXPECT_EQ(failures.size(), 1);
    const Rows rows = SqliteRecords(config.localPath);
    ASSERT_EQ(rows.size(), 10);
    for (int i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].value(QStringLiteral("seq")).toLongLong(), i + 1);
}

// Two programs with their records in one file, and every write failure either reports.
struct TwoStoresOnOneFile {
    QTemporaryDir dir;
    Config config = SqliteConfig(dir.path(), Station);
    RecordStore first{config};
    RecordStore second{config};
    QStringList failures;

    bool Open(QString* error) {
        for (RecordStore* store : {&first, &second})
            QObject::connect(store, &RecordStore::writeFailed,
                             [this](const QString& reason) { failures << reason; });
        return first.Open(error) && second.Open(error);
    }
    // The file holds count records numbered 1..count, and neither program failed a write.
    void ExpectNumberedWithoutFailures(int count) {
        const Rows rows = SqliteRecords(config.localPath);
        ASSERT_EQ(rows.size(), count);
        for (int i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i].value(QStringLiteral("seq")).toLongLong(), i + 1);
        QCoreApplication::processEvents();
        EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
    }
};

TEST_F(SqliteStore, TwoProgramsOnOneFileEachGoOnFromTheOthersNumber) {
    TwoStoresOnOneFile s;
    QString error;
    ASSERT_TRUE(s.Open(&error)) << error.toStdString();
    for (int i = 0; i < 20; ++i) {
        RecordStore& store = i % 2 ? s.second : s.first;
        store.Record(MakeEvent(1 + i % 4, true));
        ASSERT_TRUE(store.Flush(FlushMs));
    }
    s.ExpectNumberedWithoutFailures(20);
}

// Both programs write at the same moment: each waits for the other's transaction instead of
// failing on it.
TEST_F(SqliteStore, TwoProgramsWritingAtOnceWaitForEachOther) {
    TwoStoresOnOneFile s;
    QString error;
    ASSERT_TRUE(s.Open(&error)) << error.toStdString();
    constexpr int Rounds = 5;
    constexpr int PerRound = 200;
    for (int round = 0; round < Rounds; ++round) {
        for (int i = 0; i < PerRound; ++i) {
            s.first.Record(MakeEvent(1 + i % 4, true));
            s.second.Record(MakeEvent(1 + i % 4, i % 3 != 0));
        }
        ASSERT_TRUE(s.first.Flush(FlushMs));
        ASSERT_TRUE(s.second.Flush(FlushMs));
    }
    s.ExpectNumberedWithoutFailures(2 * Rounds * PerRound);
}

TEST_F(SqliteStore, CsvExportFollowsRfc4180) {
    struct {
        QStringList fields;
        QString line;
    } cases[] = {
        {{QStringLiteral("a"), QStringLiteral("b")}, QStringLiteral("a,b")},
        {{QStringLiteral("a,b"), QString()}, QStringLiteral("\"a,b\",")},
        {{QStringLiteral("say \"hi\"")}, QStringLiteral("\"say \"\"hi\"\"\"")},
        {{QStringLiteral("two\nlines"), QStringLiteral("x\r")},
         QStringLiteral("\"two\nlines\",\"x\r\"")},
        {{QStringLiteral("启动")}, QStringLiteral("启动")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CsvLine(c.fields), c.line);

    QTemporaryDir dir;
    const Config config = SqliteConfig(dir.path(), Station);
    {
        RecordStore store(config);
        QString error;
        ASSERT_TRUE(store.Open(&error)) << error.toStdString();
        ChipEvent e = MakeEvent(3, false);
        e.failureLine = QStringLiteral("Progrmming Completed : ");
        e.job = QStringLiteral("Lot 7, \"A\"");
        e.jobDigest = QStringLiteral("9f86d081884c7d65");
        store.Record(e);
        store.Record(MakeEvent(4, true, 0x1'0000'0002ull));
    }
    const QString csv = dir.filePath(QStringLiteral("out.csv"));
    const ExportResult result = ExportCsv(config, csv);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.records, 2);
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 4) << text.toStdString(); // header, two records, the last line end
    EXPECT_EQ(lines[0], RecordColumns().join(u','));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("line-1,1,")));
    EXPECT_TRUE(
        lines[1].contains(QStringLiteral(",3,SIM3,Corvex718KLT,stand-alone,standalone,NG,"
                                         "0x2C,Progrmming Completed : ,demo.hex,0x1234,"
                                         "0xABCD,,,,0,\"Lot 7, \"\"A\"\"\",9f86d081884c7d65")))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(",OK,0x06,,demo.hex,0x1234,0xABCD,,,"
                                                 "0x0000000100000002,1,,")))
        << lines[2].toStdString();
    EXPECT_TRUE(lines[3].isEmpty());
    const QRegularExpression utc(
        QStringLiteral(",\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z,"));
    EXPECT_TRUE(utc.match(lines[1]).hasMatch()) << lines[1].toStdString();

    // Records off, or no file yet: no export, and a reason.
    Config off = config;
    off.target = Target::Off;
    EXPECT_FALSE(ExportCsv(off, csv).ok);
    Config missing = SqliteConfig(dir.filePath(QStringLiteral("nowhere")), Station);
    const ExportResult none = ExportCsv(missing, dir.filePath(QStringLiteral("none.csv")));
    EXPECT_FALSE(none.ok);
    EXPECT_TRUE(none.error.contains(QStringLiteral("no records file")));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("none.csv"))));

    // A FIFO in the way stays a FIFO.
    const QString fifo = dir.filePath(QStringLiteral("pipe.csv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const ExportResult refused = ExportCsv(config, fifo);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.contains(QStringLiteral("a FIFO"))) << refused.error.toStdString();
    EXPECT_FALSE(QFileInfo(fifo).isFile());
}

TEST(RecordsConfig, DatabaseTexts) {
    struct {
        QString text;
        std::optional<Target> target; // nullopt: refused
        QString detail;               // the file, the URL shown, or a word of the message
    } cases[] = {
        {QStringLiteral("off"), Target::Off, {}},
        {QStringLiteral("OFF"), Target::Off, {}},
        {QStringLiteral("/tmp/x.sqlite"), Target::Sqlite, QStringLiteral("/tmp/x.sqlite")},
        {QStringLiteral("postgresql://prog@db.line:5433/production"), Target::Postgres,
         QStringLiteral("postgresql://prog@db.line:5433/production")},
        {QStringLiteral("postgres://prog@db.line/production?sslmode=require&connect_timeout=3"),
         Target::Postgres, QStringLiteral("postgresql://prog@db.line:5432/production")},
        {QStringLiteral("postgresql://prog:s3cret@db.line/production"), std::nullopt,
         QStringLiteral("PGPASSWORD")},
        {QStringLiteral("postgresql://prog@db.line/"), std::nullopt, QStringLiteral("no database")},
        {QStringLiteral("postgresql://prog@db.line/production?options=-c%20x"), std::nullopt,
         QStringLiteral("does not know")},
        {QStringLiteral("postgresql://prog@db.line/production?connect_timeout=0"), std::nullopt,
         QStringLiteral("connect_timeout")},
        {QStringLiteral("postgresql://pro%20g@db.line/production"), std::nullopt,
         QStringLiteral("cannot be passed on")},
        {QStringLiteral(" "), std::nullopt, QStringLiteral("--records")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        Config config;
        const auto error = ParseDatabase(c.text, config);
        if (!c.target) {
            ASSERT_TRUE(error.has_value());
            EXPECT_TRUE(error->contains(c.detail)) << error->toStdString();
            // The password is never repeated back.
            EXPECT_FALSE(error->contains(QStringLiteral("s3cret")));
            continue;
        }
        ASSERT_FALSE(error.has_value()) << error->toStdString();
        EXPECT_EQ(config.target, *c.target);
        if (*c.target == Target::Sqlite) {
            EXPECT_EQ(config.localPath, c.detail);
        }
        if (*c.target == Target::Postgres) {
            EXPECT_EQ(config.postgres.displayUrl(), c.detail);
        }
    }
}

TEST(RecordsConfig, SettingsFileAndOptions) {
    test::UserSettingsFolder folder;
    ASSERT_TRUE(folder.isValid());
    const QString ini = folder.IniFile();
    const auto write = [&](const QByteArray& text, QFile::Permissions permissions) {
        ASSERT_TRUE(folder.WriteIni(text));
        QFile(ini).setPermissions(permissions);
    };
    const QByteArray settings = "[Records]\nDatabase=postgresql://prog@db.line:5433/production\n"
                                "Station=bench-7\nPassword=s3cret\nLocalFile=/tmp/spool.sqlite\n";

    write(settings, QFile::ReadOwner | QFile::WriteOwner);
    LoadResult loaded = LoadConfig(QString(), QString());
    ASSERT_TRUE(loaded.config.has_value()) << loaded.error.toStdString();
    EXPECT_EQ(loaded.config->target, Target::Postgres);
    EXPECT_EQ(loaded.config->station, QStringLiteral("bench-7"));
    EXPECT_EQ(loaded.config->postgres.password, QStringLiteral("s3cret"));
    EXPECT_EQ(loaded.config->localPath, QStringLiteral("/tmp/spool.sqlite"));
    EXPECT_TRUE(loaded.notes.isEmpty());

    // Options win over the file.
    loaded = LoadConfig(QStringLiteral("off"), QStringLiteral("bench-8"));
    ASSERT_TRUE(loaded.config.has_value());
    EXPECT_EQ(loaded.config->target, Target::Off);
    EXPECT_EQ(loaded.config->station, QStringLiteral("bench-8"));

    // A password others may read is not used, and a note says so (without the password).
    write(settings, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    loaded = LoadConfig(QString(), QString());
    ASSERT_TRUE(loaded.config.has_value());
    EXPECT_TRUE(loaded.config->postgres.password.isEmpty());
    ASSERT_EQ(loaded.notes.size(), 1);
    EXPECT_TRUE(loaded.notes[0].contains(QStringLiteral("chmod 600")));
    EXPECT_FALSE(loaded.notes[0].contains(QStringLiteral("s3cret")));

    // No settings: records in the user's data folder, the host name as the station. The folder
    // is named after the program, which names itself so at start.
    QFile::remove(ini);
    const QString testName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("corvex-programmer"));
    loaded = LoadConfig(QString(), QString());
    QCoreApplication::setApplicationName(testName);
    ASSERT_TRUE(loaded.config.has_value());
    EXPECT_EQ(loaded.config->target, Target::Sqlite);
    EXPECT_EQ(loaded.config->localPath, QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) +
                                            QStringLiteral("/corvex-programmer/records.sqlite"))
        << loaded.config->localPath.toStdString();
    EXPECT_FALSE(loaded.config->station.isEmpty());

    // A bad value in the file is reported like a bad option.
    write("[Records]\nDatabase=postgresql://x:y@h/db\n", QFile::ReadOwner | QFile::WriteOwner);
    loaded = LoadConfig(QString(), QString());
    EXPECT_FALSE(loaded.config.has_value());
    EXPECT_FALSE(loaded.error.contains(QStringLiteral(":y@")));
}
