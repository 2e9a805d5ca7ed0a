// The production records in the local SQLite file, fed by a host with four simulated units as
// in the program: on-line commands and stand-alone results field by field, failures with their
// status and line, serial numbers (patched on-line, derived for stand-alone chips), repeats of
// a serial number, a reopened file, schema migration, a file that cannot be written for a while,
// the CSV export and the configuration from options and the settings file.
#include "RecordsTestSupport.h"
#include "UserSettingsFolder.h"

#include "RecordFormat.h"
#include "RecordSchema.h"
#include "RecordWriter.h"
#include "RecordsCsv.h"
#include "SimChip.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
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
    // The store marks the repeats, not the first.
    for (int i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].value(QStringLiteral("duplicate")).toInt(), i == 0 ? 0 : 1) << i;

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

// The repeats found in the last moments before the program closes are in the message log it
// writes, not lost with the event loop: two Auto runs with one on-line number, closed at once.
TEST_F(Sqlite, RepeatsFoundAtCloseReachTheMessageLogFile) {
    auto& c = t.rig.settings.values;
    c.CheckBoxSN = true;
    c.ChkBoxPCSN = true;
    c.SNEdit = QStringLiteral("0x00004321");
    // The program closes the moment the eighth chip has ended.
    int chips = 0;
    QString file;
    bool closed = false;
    QObject::connect(&t.rig.host, &ProgrammerHost::chipResult, &t.rig.host, [&] {
        if (++chips == 8)
            QTimer::singleShot(0, &t.rig.host, [&] {
                file = t.rig.host.FormClose();
                closed = true;
            });
    });
    t.rig.commands.AutoSpdBtnClick();
    ASSERT_TRUE(t.rig.WaitIdle());
    t.rig.commands.AutoSpdBtnClick();
    ASSERT_TRUE(WaitFor([&] { return closed; }));
    ASSERT_FALSE(file.isEmpty());
    QFile log(file);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // Eight chips, one number: seven repeats.
    EXPECT_EQ(text.count(QStringLiteral("Warning: S/N 0x00004321")), 7) << text.toStdString();
    EXPECT_EQ(t.LogLinesWith(QStringLiteral("Warning: S/N")).size(), 7);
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

    // Days chosen: yesterday and before hold none of today's records; cancelled, nothing runs.
    const QDate today = QDate::currentDate();
    t.rig.prompt.exportDaysAnswers = {std::nullopt, DaySpan{today.addDays(-3), today.addDays(-1)},
                                      DaySpan{today, today}};
    t.binding->ExportFromWindow(t.rig.prompt);
    EXPECT_EQ(t.rig.prompt.saveCalls, 2);
    for (const int records : {0, 4}) {
        t.rig.prompt.saveAnswers.push_back(csv);
        t.binding->ExportFromWindow(t.rig.prompt);
        ASSERT_TRUE(WaitFor([&] { return !t.binding->exporting(); }));
        EXPECT_EQ(t.LogLinesWith(QStringLiteral("Records exported to %1: %2 records.")
                                     .arg(QDir::toNativeSeparators(csv))
                                     .arg(records))
                      .size(),
                  records == 4 ? 2 : 1);
    }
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
    // The file names chips, jobs and stations: it is the user's alone, and so is its log.
    for (const QString& path : {config.localPath, config.localPath + QStringLiteral("-wal")}) {
        if (!QFile::exists(path))
            continue;
        EXPECT_EQ(QFileInfo(path).permissions() &
                      (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                  QFile::Permissions())
            << path.toStdString();
    }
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

// A file of the first version opens in this program: its records stay, repeats among them are
// marked, and it goes on counting.
TEST_F(SqliteStore, FirstVersionFileIsMigrated) {
    QTemporaryDir dir;
    const Config config = SqliteConfig(dir.path(), Station);
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("v1"));
        db.setDatabaseName(config.localPath);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        for (const char* sql : {
                 "CREATE TABLE schema_version (version INTEGER NOT NULL)",
                 "INSERT INTO schema_version VALUES (1)",
                 "CREATE TABLE records (seq INTEGER PRIMARY KEY, station TEXT NOT NULL,"
                 " time_utc TEXT NOT NULL, channel INTEGER NOT NULL, port TEXT NOT NULL,"
                 " programmer TEXT NOT NULL, mode TEXT NOT NULL, command TEXT NOT NULL,"
                 " result TEXT NOT NULL, status INTEGER, message TEXT NOT NULL,"
                 " image TEXT NOT NULL, main_crc INTEGER, main_sum INTEGER, eep_crc INTEGER,"
                 " eep_sum INTEGER, serial_number TEXT, serial_derived INTEGER NOT NULL,"
                 " job TEXT NOT NULL, job_digest TEXT NOT NULL)",
                 "CREATE INDEX records_good_serial ON records (serial_number)"
                 " WHERE result = 'OK' AND serial_number IS NOT NULL",
                 "CREATE INDEX records_time ON records (time_utc)",
                 "CREATE TABLE store_info (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
                 "CREATE TABLE forward_state (target TEXT PRIMARY KEY, last_seq INTEGER NOT NULL)",
                 "INSERT INTO records VALUES (1, 'old', '2024-05-01T10:00:00.000Z', 1, 'SIM1',"
                 " 'Corvex718KLT', 'stand-alone', 'standalone', 'OK', 6, '', 'demo.hex', 1, 2,"
                 " NULL, NULL, '0x00000005', 1, '', '')",
                 "INSERT INTO records VALUES (2, 'old', '2024-05-01T10:01:00.000Z', 2, 'SIM2',"
                 " 'Corvex718KLT', 'stand-alone', 'standalone', 'NG', 44, 'x', 'demo.hex', 1, 2,"
                 " NULL, NULL, NULL, 0, '', '')",
                 "INSERT INTO records VALUES (3, 'old', '2024-05-01T10:02:00.000Z', 3, 'SIM3',"
                 " 'Corvex718KLT', 'stand-alone', 'standalone', 'OK', 6, '', 'demo.hex', 1, 2,"
                 " NULL, NULL, '0x00000005', 1, '', '')",
             })
            ASSERT_TRUE(q.exec(QString::fromLatin1(sql))) << q.lastError().text().toStdString();
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("v1"));
    {
        RecordStore store(config);
        QString error;
        ASSERT_TRUE(store.Open(&error)) << error.toStdString();
        store.Record(MakeEvent(4, true, 5));
        ASSERT_TRUE(store.Flush(FlushMs));
    }
    const Rows rows = SqliteRecords(config.localPath);
    ASSERT_EQ(rows.size(), 4);
    QList<int> marks;
    for (const auto& r : rows)
        marks << r.value(QStringLiteral("duplicate")).toInt();
    EXPECT_EQ(marks, (QList<int>{0, 0, 1, 1}));
    EXPECT_EQ(rows[3].value(QStringLiteral("seq")).toLongLong(), 4);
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

// A chip handed in is written as soon as the writer is free, not after a gathering window: a
// kill of the program loses at most the transaction in flight. Only the request the GUI thread
// posts is delivered here, no timer gets a turn.
TEST_F(SqliteStore, WriterCommitsAsSoonAsItIsAsked) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("records.sqlite"));
    StoreState state;
    RecordWriter writer(state, path, Station);
    QString error;
    ASSERT_TRUE(writer.Open(&error)) << error.toStdString();
    for (int round = 1; round <= 3; ++round) {
        {
            std::lock_guard lock(state.mutex);
            state.queue.push_back(MakeEvent(1, true));
            ++state.enqueued;
            state.drainPosted = true;
        }
        QMetaObject::invokeMethod(&writer, &RecordWriter::RequestDrain, Qt::QueuedConnection);
        QCoreApplication::sendPostedEvents(&writer, QEvent::MetaCall);
        EXPECT_EQ(SqliteRecords(path).size(), round);
    }
    writer.Close();
}

// The export takes the time range and the station asked for, and nothing else.
TEST_F(SqliteStore, ExportTakesTheRangeAndStationAsked) {
    QTemporaryDir dir;
    Config config = SqliteConfig(dir.path(), QStringLiteral("a"));
    for (const auto& [station, days] : {std::pair{QStringLiteral("a"), QList<int>{1, 2, 3}},
                                        std::pair{QStringLiteral("b"), QList<int>{2, 3}}}) {
        config.station = station;
        RecordStore store(config);
        QString error;
        ASSERT_TRUE(store.Open(&error)) << error.toStdString();
        for (int day : days)
            store.Record(corvex::test::FilterEvent(day));
    }
    for (const corvex::test::FilterCase& c : corvex::test::FilterCases()) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(corvex::test::ExportedDays(config, c.filter, dir.filePath("out.csv"), &error),
                  c.exported);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    }
}

// A file that opens but cannot be used (corrupt; read-only and a full disk behave alike): set up
// on purpose, it holds chip commands back with a clear line and the page says why; with the
// defaults the run goes on recording nothing. Results that come anyway are said to be lost.
TEST(RecordsUnusable, CorruptFileRefusesChipCommandsOnlyWhenRecordsWereAskedFor) {
    for (const bool configured : {true, false}) {
        SCOPED_TRACE(configured);
        QTemporaryDir dir;
        Config config = SqliteConfig(dir.path(), Station);
        config.configured = configured;
        {
            QFile file(config.localPath);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(4096, 'x'));
        }
        RecordedRig t(config, 1);
        EXPECT_FALSE(t.Open());
        EXPECT_TRUE(t.error.contains(QStringLiteral("not a database"))) << t.error.toStdString();
        ASSERT_TRUE(t.rig.Start());
        ASSERT_TRUE(t.rig.LoadImage(hostrig::RandomBytes(hostrig::FlashBytes, 5)));
        t.rig.commands.SpdBtnDownLoadClick();
        const QStringList refused = t.LogLinesWith(QStringLiteral("No chip command starts"));
        const bool started = !t.LogLinesWith(QStringLiteral("Start to download")).isEmpty();
        EXPECT_FALSE(t.stats.recordsOk());
        if (configured) {
            ASSERT_EQ(refused.size(), 1);
            EXPECT_TRUE(refused[0].contains(QDir::toNativeSeparators(config.localPath)));
            EXPECT_FALSE(started);
            EXPECT_TRUE(
                t.stats.recordsState().contains(QStringLiteral("Chip commands are refused")))
                << t.stats.recordsState().toStdString();
        } else {
            EXPECT_TRUE(refused.isEmpty());
            EXPECT_TRUE(started);
            EXPECT_TRUE(t.stats.recordsState().contains(QStringLiteral("records nothing")));
        }
        ASSERT_TRUE(t.rig.WaitIdle());

        // A unit working on its own reports a chip all the same.
        emit t.rig.host.chipResult(MakeEvent(1, true));
        t.rig.host.FormClose();
        EXPECT_EQ(t.binding->recordsLost(), configured);
        EXPECT_EQ(
            t.LogLinesWith(QStringLiteral("1 chip results of this run were not recorded")).size(),
            configured ? 1 : 0);
    }
}

namespace {

// While it lives, every write that would grow a file fails as on a full disk (EFBIG rather than
// the signal that would end the program).
class FullDisk {
public:
    FullDisk() {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = m_saved;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_signal);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    rlimit m_saved{};
    void (*m_signal)(int) = nullptr;
};

} // namespace

TEST(RecordsUnusable, FullDiskHoldsChipCommandsBackAndRecordsLostAtCloseAreLogged) {
    QTemporaryDir dir;
    Config config = SqliteConfig(dir.path(), Station);
    config.configured = true;
    RecordedRig t(config, 1);
    ASSERT_TRUE(t.Start()) << t.error.toStdString();
    ASSERT_TRUE(t.rig.LoadImage(hostrig::RandomBytes(hostrig::FlashBytes, 6)));
    {
        FullDisk full;
        for (int i = 0; i < 3; ++i)
            emit t.rig.host.chipResult(MakeEvent(1, true));
        ASSERT_TRUE(WaitFor(
            [&] { return !t.LogLinesWith(QStringLiteral("Records cannot be written")).isEmpty(); },
            60000));
        EXPECT_FALSE(t.stats.recordsOk());
        t.rig.commands.SpdBtnDownLoadClick();
        EXPECT_EQ(t.LogLinesWith(QStringLiteral("No chip command starts: production records "
                                                "cannot be written"))
                      .size(),
                  1);
        EXPECT_TRUE(t.LogLinesWith(QStringLiteral("Start to download")).isEmpty());
        t.rig.host.FormClose();
    }
    EXPECT_TRUE(t.binding->recordsLost());
    EXPECT_EQ(t.LogLinesWith(QStringLiteral("3 production records could not be written to %1 and "
                                            "are lost")
                                 .arg(QDir::toNativeSeparators(config.localPath)))
                  .size(),
              1);
    EXPECT_TRUE(SqliteRecords(config.localPath).isEmpty());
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
    // Cells a spreadsheet would run as a formula start with an apostrophe.
    struct {
        QString field;
        QString cell;
    } formulas[] = {
        {QStringLiteral("=HYPERLINK(\"x\")"), QStringLiteral("\"'=HYPERLINK(\"\"x\"\")\"")},
        {QStringLiteral("+1"), QStringLiteral("'+1")},
        {QStringLiteral("-2+3"), QStringLiteral("'-2+3")},
        {QStringLiteral("@SUM(A1)"), QStringLiteral("'@SUM(A1)")},
        {QStringLiteral("\tx"), QStringLiteral("'\tx")},
        {QStringLiteral("\rx"), QStringLiteral("\"'\rx\"")},
        {QStringLiteral("a=b"), QStringLiteral("a=b")},
        {QStringLiteral("0x2C"), QStringLiteral("0x2C")},
    };
    for (const auto& f : formulas)
        EXPECT_EQ(CsvLine({f.field}), f.cell) << f.field.toStdString();

    QTemporaryDir dir;
    const Config config = SqliteConfig(dir.path(), Station);
    {
        RecordStore store(config);
        QString error;
        ASSERT_TRUE(store.Open(&error)) << error.toStdString();
        ChipEvent e = MakeEvent(3, false);
        e.failureLine = QStringLiteral("Progrmming Completed : ");
        e.job = QStringLiteral("Lot 7, \"A\"");
        e.image = QStringLiteral("=cmd|'/c calc'!A1");
        e.jobDigest = QStringLiteral("9f86d081884c7d65");
        e.jobKeys = {QStringLiteral("3f2a9c01"), QStringLiteral("77b0e4d2")};
        e.endState = EndState::Aborted;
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
    EXPECT_EQ(lines[0], RecordColumns().join(u',') + QStringLiteral(",store_id"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("line-1,1,")));
    EXPECT_TRUE(
        lines[1].contains(QStringLiteral(",3,SIM3,Corvex718KLT,stand-alone,standalone,NG,"
                                         "0x2C,Progrmming Completed : ,'=cmd|'/c calc'!A1,0x1234,"
                                         "0xABCD,,,,0,\"Lot 7, \"\"A\"\"\",9f86d081884c7d65,0,")))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral(",0,,0,aborted,\"3f2a9c01,77b0e4d2\",")))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[2].contains(QStringLiteral(",OK,0x06,,demo.hex,0x1234,0xABCD,,,"
                                                 "0x0000000100000002,1,,,0,,0,completed,,")))
        << lines[2].toStdString();
    // The file's id closes every line: two files under one station name stay apart.
    const QRegularExpression storeId(QStringLiteral(",[0-9a-f-]{36}$"));
    EXPECT_TRUE(storeId.match(lines[1]).hasMatch()) << lines[1].toStdString();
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
        // Other schemes are no file names: the records would go to a file called "mysql:".
        {QStringLiteral("mysql://prog@db.line/production"), std::nullopt,
         QStringLiteral("does not know the scheme \"mysql://\"")},
        {QStringLiteral("file:///tmp/x.sqlite"), std::nullopt,
         QStringLiteral("does not know the scheme \"file://\"")},
        {QStringLiteral("C:/records/x.sqlite"), Target::Sqlite,
         QStringLiteral("C:/records/x.sqlite")},
        {QStringLiteral("line:7.sqlite"), Target::Sqlite, QStringLiteral("line:7.sqlite")},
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
    EXPECT_TRUE(loaded.config->configured);
    EXPECT_EQ(loaded.config->keepLocalDays, Config::DefaultKeepLocalDays);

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
    EXPECT_FALSE(loaded.config->configured);
    loaded = LoadConfig(QStringLiteral("/tmp/x.sqlite"), QString());
    ASSERT_TRUE(loaded.config.has_value());
    EXPECT_TRUE(loaded.config->configured);

    // Days to keep forwarded records locally.
    for (const auto& [text, days] :
         {std::pair{QByteArray("30"), 30}, std::pair{QByteArray("0"), 0},
          std::pair{QByteArray("-1"), -1}, std::pair{QByteArray("many"), -1}}) {
        write("[Records]\nKeepLocalDays=" + text + "\n", QFile::ReadOwner | QFile::WriteOwner);
        loaded = LoadConfig(QString(), QString());
        if (days < 0) {
            EXPECT_FALSE(loaded.config.has_value()) << text.toStdString();
            EXPECT_TRUE(loaded.error.contains(QStringLiteral("KeepLocalDays")));
        } else {
            ASSERT_TRUE(loaded.config.has_value()) << loaded.error.toStdString();
            EXPECT_EQ(loaded.config->keepLocalDays, days);
        }
    }

    // A bad value in the file is reported like a bad option.
    write("[Records]\nDatabase=postgresql://x:y@h/db\n", QFile::ReadOwner | QFile::WriteOwner);
    loaded = LoadConfig(QString(), QString());
    EXPECT_FALSE(loaded.config.has_value());
    EXPECT_FALSE(loaded.error.contains(QStringLiteral(":y@")));
}

TEST(RecordsConfig, ExportTimes) {
    const QDateTime local(QDate(2024, 5, 2), QTime(0, 0));
    struct {
        QString text;
        bool end;
        std::optional<QDateTime> time;
    } cases[] = {
        {QStringLiteral("2024-05-02"), false, local},
        // A day as the end takes in the whole day.
        {QStringLiteral("2024-05-02"), true, local.addDays(1)},
        {QStringLiteral("2024-05-02T13:45"), false, QDateTime(QDate(2024, 5, 2), QTime(13, 45))},
        {QStringLiteral("2024-05-02T13:45:10Z"), true,
         QDateTime(QDate(2024, 5, 2), QTime(13, 45, 10), Qt::UTC)},
        {QStringLiteral("2024-05-02T13:45:10+05:45"), false,
         QDateTime(QDate(2024, 5, 2), QTime(8, 0, 10), Qt::UTC)},
        {QStringLiteral("yesterday"), false, std::nullopt},
        {QStringLiteral("2024-13-01"), false, std::nullopt},
        {QStringLiteral("13:45"), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const std::optional<QDateTime> time = ParseExportTime(c.text, c.end);
        ASSERT_EQ(time.has_value(), c.time.has_value());
        if (time) {
            EXPECT_EQ(time->toMSecsSinceEpoch(), c.time->toMSecsSinceEpoch());
        }
    }
}
