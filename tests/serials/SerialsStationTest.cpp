// Serial numbers a station hands out from a counter in its records file, on a host with four
// simulated units: on-line S/N gives every chip a number of its own, patched into what its
// channel alone is sent and checked by that channel's verify; failed chips give their number to
// the next chip; a restart goes on where the last run stopped; stand-alone downloads reserve the
// programmers' numbers; and every way a command is refused says why in one line.
#include "SerialsTestSupport.h"

#include "SerialLedger.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace corvex;
using namespace corvex::test;
using corvex::serials::PoolRange;
using hostrig::WaitFor;

namespace {

const QString Pool = QStringLiteral("widget-a");
constexpr std::uint64_t First = 0x100;
constexpr std::uint8_t WireProgData = 149;

class StationAllocation : public ::testing::Test {
protected:
    void SetUp() override { EnsureCoreApp(); }

    std::unique_ptr<AllocatedRig> Station(PoolRange range = {First, 0x1FF}, int units = 4) {
        auto rig = std::make_unique<AllocatedRig>(SqliteConfig(m_dir.path(), QStringLiteral("s1")),
                                                  StationSerials(Pool, range), units);
        EXPECT_TRUE(rig->Start());
        rig->OnlineSerials();
        EXPECT_TRUE(rig->LoadImage());
        return rig;
    }

    QTemporaryDir m_dir;
};

// The numbers the good chips of an Auto run hold, checked against the units' flash: what was
// patched for each channel is what its chip reads back.
void ExpectChipsHoldTheirNumbers(AllocatedRig& rig, const Rows& rows) {
    for (const QVariantMap& row : rows) {
        if (row.value(QStringLiteral("result")).toString() != QLatin1String("OK"))
            continue;
        const int channel = row.value(QStringLiteral("channel")).toInt();
        SCOPED_TRACE(channel);
        EXPECT_EQ(ChipSerial(rig.rig().model(channel)), SerialOf(row));
    }
}

TEST_F(StationAllocation, EveryGoodChipGetsItsOwnNumberWithoutGapsAcrossRunsFailuresAndARestart) {
    Rows rows;
    {
        auto rig = Station();
        // Run 1: channel 2's chip fails its verify (its flash holds the number, the chip is bad).
        rig->rig().model(2).overrideStatus(sim::Command::ChipOp, sim::ChipOp::Verify,
                                           sim::status::ChipChecksum);
        ASSERT_TRUE(rig->Auto());
        Rows first = rig->AutoRecords();
        ASSERT_EQ(first.size(), 4);
        ExpectChipsHoldTheirNumbers(*rig, first);
        // Run 2: channel 4's chip fails in the middle of programming.
        rig->rig().model(4).overrideStatus(sim::Command::ProgData, std::nullopt,
                                           sim::status::FlashMemoryError);
        ASSERT_TRUE(rig->Auto());
        rows = rig->AutoRecords();
        ASSERT_EQ(rows.size(), 8);
        ExpectChipsHoldTheirNumbers(*rig, rows.mid(4));
        // The failed chip's number went to the next chip: channel 1 of run 2.
        const auto ofChannel = [](const Rows& run, int channel) {
            for (const QVariantMap& row : run) {
                if (row.value(QStringLiteral("channel")).toInt() == channel)
                    return SerialOf(row);
            }
            return std::uint64_t{0};
        };
        EXPECT_EQ(ofChannel(rows.mid(4), 1), ofChannel(first, 2));
    }
    {
        // Restart: a new program on the same records file, new chips in the sockets.
        auto rig = Station();
        ASSERT_TRUE(rig->Auto());
        rows = rig->AutoRecords();
        ASSERT_EQ(rows.size(), 12);
        ExpectChipsHoldTheirNumbers(*rig, rows.mid(8));

        // Verify checks each channel's own number: a chip that holds another channel's number
        // fails, the others pass.
        auto flash = rig->rig().model(1).chip().flash();
        const std::uint32_t other = ChipSerial(rig->rig().model(2));
        for (std::size_t i = 0; i < 4; ++i)
            flash[SerialAt + i] = static_cast<std::uint8_t>(other >> (8 * i));
        rig->rig().commands.SpdBtnVerifyClick();
        ASSERT_TRUE(rig->rig().WaitIdle());
        rig->recorded.store->Flush(10000);
        const Rows verified = SqliteRecords(rig->recorded.config.localPath,
                                            QStringLiteral("WHERE command = 'verify'"));
        ASSERT_EQ(verified.size(), 4);
        for (const QVariantMap& row : verified) {
            const bool first = row.value(QStringLiteral("channel")).toInt() == 1;
            EXPECT_EQ(row.value(QStringLiteral("result")).toString(),
                      first ? QStringLiteral("NG") : QStringLiteral("OK"));
        }
        EXPECT_EQ(rig->LogLinesWith(QStringLiteral("Chip 1 : Chip checksum error!")).size(), 1);
    }

    std::vector<std::uint64_t> good;
    for (const QVariantMap& row : rows) {
        EXPECT_EQ(row.value(QStringLiteral("serial_pool")).toString(), Pool);
        const bool ok = row.value(QStringLiteral("result")).toString() == QLatin1String("OK");
        // A failed chip's record keeps the number it was given and says it gave it back.
        EXPECT_EQ(row.value(QStringLiteral("serial_released")).toInt(), ok ? 0 : 1);
        if (ok)
            good.push_back(SerialOf(row));
    }
    ASSERT_EQ(good.size(), 10u);
    std::sort(good.begin(), good.end());
    for (std::size_t i = 0; i < good.size(); ++i)
        EXPECT_EQ(good[i], First + i) << "the good chips' numbers have a gap or a repeat";
}

// A chip whose Auto the closing program ended is not good either: its record keeps the number
// and says it gave it back, and the next chip gets it, after a restart too.
TEST_F(StationAllocation, AnAbortedChipGivesItsNumberToTheNextChip) {
    {
        sim::SimKnobs slow;
        slow.timings.programBlockMs = 250;
        AllocatedRig rig(SqliteConfig(m_dir.path(), QStringLiteral("s1")),
                         StationSerials(Pool, {First, 0x1FF}), 1, slow);
        ASSERT_TRUE(rig.Start());
        rig.OnlineSerials();
        ASSERT_TRUE(rig.LoadImage());
        rig.rig().commands.AutoSpdBtnClick();
        ASSERT_TRUE(WaitFor([&] {
            const auto& received = rig.rig().model(1).received();
            return std::any_of(received.begin(), received.end(),
                               [](const auto& p) { return p.command == WireProgData; });
        }));
        rig.rig().host.FormClose();
        const Rows rows =
            SqliteRecords(rig.recorded.config.localPath, QStringLiteral("WHERE command = 'auto'"));
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0].value(QStringLiteral("result")).toString(), QStringLiteral("NG"));
        EXPECT_EQ(rows[0].value(QStringLiteral("end_state")).toString(), QStringLiteral("aborted"));
        EXPECT_EQ(SerialOf(rows[0]), First);
        EXPECT_EQ(rows[0].value(QStringLiteral("serial_released")).toInt(), 1);
    }
    auto rig = Station({First, 0x1FF}, 1);
    ASSERT_TRUE(rig->Auto());
    const Rows rows = rig->AutoRecords();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1].value(QStringLiteral("result")).toString(), QStringLiteral("OK"));
    EXPECT_EQ(SerialOf(rows[1]), First);
    EXPECT_EQ(ChipSerial(rig->rig().model(1)), First);
}

// Four chips, four numbers: the blocks and checksums each channel is sent are its own, while
// the shared image stays as it was loaded.
TEST_F(StationAllocation, EachChannelIsSentItsOwnBytesAndTheSharedImageStaysUntouched) {
    auto rig = Station();
    const std::vector<std::uint8_t> before(rig->rig().host.images().Main.begin(),
                                           rig->rig().host.images().Main.begin() + 0x10000);
    const std::uint16_t crc = rig->rig().host.state().Setup.MainCrc;
    ASSERT_TRUE(rig->Auto());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), rig->rig().host.images().Main.begin()));
    EXPECT_EQ(rig->rig().host.state().Setup.MainCrc, crc);
    std::set<std::uint16_t> checksums;
    for (int n = 1; n <= 4; ++n) {
        const ChannelPatch& patch = rig->rig().host.channel(n).Patch;
        ASSERT_TRUE(patch.active());
        EXPECT_EQ(patch.serialNumber, First + static_cast<std::uint64_t>(n - 1));
        checksums.insert(patch.mainCrc);
        // Everything but the number is the image's.
        const auto flash = rig->rig().model(n).chip().flash();
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + SerialAt, flash.begin()));
    }
    EXPECT_EQ(checksums.size(), 4u);
    EXPECT_EQ(
        rig->LogLinesWith(QStringLiteral("Chip 3 : S/N 0x00000102 from pool \"widget-a\"")).size(),
        1);
}

// With allocation nothing patches the shared image, so an Auto may start beside channels that
// are still programming it: each chip gets its own number over the image as loaded.
TEST_F(StationAllocation, AnAutoBesideRunningChannelsLeavesTheirNumbersAndTheImageAlone) {
    auto rig = Station();
    hostrig::Rig& host = rig->rig();
    const std::vector<std::uint8_t> image(host.host.images().Main.begin(),
                                          host.host.images().Main.begin() + 0x10000);
    // Channel 1 busy with a blank check whose answer waits; channels 2 to 4 then stop half-way
    // through programming.
    host.unit(1).holdAfter(0);
    host.commands.SpdBtnBlankClick();
    ASSERT_TRUE(WaitFor([&] { return host.unit(1).holding() && !host.host.channel(4).Busy; }));
    for (int k = 2; k <= 4; ++k)
        host.unit(k).holdAfter(3);
    host.commands.AutoSpdBtnClick();
    ASSERT_TRUE(WaitFor([&] {
        return host.unit(2).holding() && host.unit(3).holding() && host.unit(4).holding();
    }));
    host.unit(1).release();
    ASSERT_TRUE(WaitFor([&] { return !host.host.channel(1).Busy && !host.unit(1).busy(); }));

    host.commands.AutoSpdBtnClick();
    EXPECT_TRUE(host.host.channel(1).Busy);
    EXPECT_EQ(host.host.channel(1).Patch.serialNumber, First + 3);
    for (int k = 2; k <= 4; ++k) {
        EXPECT_EQ(host.host.channel(k).Patch.serialNumber,
                  First + static_cast<std::uint64_t>(k - 2));
        host.unit(k).release();
    }
    ASSERT_TRUE(host.WaitIdle());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), host.host.images().Main.begin()));
    const Rows rows = rig->AutoRecords();
    ASSERT_EQ(rows.size(), 4);
    for (const QVariantMap& row : rows)
        EXPECT_EQ(row.value(QStringLiteral("result")).toString(), QStringLiteral("OK"));
    ExpectChipsHoldTheirNumbers(*rig, rows);
    for (int n = 1; n <= 4; ++n) {
        const auto flash = host.model(n).chip().flash();
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + SerialAt, flash.begin())) << n;
        EXPECT_TRUE(
            std::equal(image.begin() + SerialAt + 4, image.end(), flash.begin() + SerialAt + 4))
            << n;
    }
}

// A download for stand-alone work reserves DeviceCount x count limit numbers and starts each
// programmer inside that block; the next download and a restart never reach into it again.
TEST_F(StationAllocation, StandAloneDownloadsReserveBlocksThatNeverOverlap) {
    constexpr int Limit = 5;
    std::set<std::uint64_t> handedOut;
    std::size_t expected = 0;
    const auto download = [&](AllocatedRig& rig) {
        auto& c = rig.rig().settings.values;
        c.ChkBoxPCSN = false;
        c.CheckBoxCtrl = true;
        c.SpinEditNum = Limit;
        rig.rig().commands.SpdBtnDownLoadClick();
        ASSERT_TRUE(rig.rig().WaitIdle());
        for (int k = 1; k <= 4; ++k) {
            const auto& setup = rig.rig().model(k).setup();
            ASSERT_TRUE(setup.has_value());
            ASSERT_EQ(setup->snStep, 4);
            for (int chip = 0; chip < Limit; ++chip)
                handedOut.insert(setup->serialNumber + static_cast<std::uint64_t>(chip) * 4);
            expected += Limit;
        }
    };
    {
        auto rig = Station();
        download(*rig);
        // The units number their chips from the block, and the records carry those numbers.
        rig->rig().commands.SpdBtnEncyPrgClick();
        ASSERT_TRUE(WaitFor([&] { return rig->rig().model(3).inStandAlone(); }));
        ASSERT_TRUE(rig->rig().unit(3).InsertChip());
        ASSERT_TRUE(WaitFor([&] { return rig->rig().host.state().TotalOk == 1; }));
        rig->recorded.store->Flush(10000);
        const Rows chips = SqliteRecords(rig->recorded.config.localPath,
                                         QStringLiteral("WHERE mode = 'stand-alone'"));
        ASSERT_EQ(chips.size(), 1);
        EXPECT_EQ(SerialOf(chips[0]), *rig->rig().model(3).standAloneChips()[0].serialNumber);
        EXPECT_EQ(chips[0].value(QStringLiteral("serial_pool")).toString(), Pool);
        download(*rig);
    }
    {
        auto rig = Station();
        download(*rig);
    }
    EXPECT_EQ(handedOut.size(), expected) << "two downloads were given the same numbers";
    EXPECT_EQ(*handedOut.begin(), First);
}

// Each refusal is one line that says why, and the command starts no channel.
struct RefusalCase {
    const char* name;
    std::uint64_t poolSize;
    std::function<void(AllocatedRig&)> arrange;
    std::function<void(AllocatedRig&)> command;
    const char* line;
};

class Refusals : public StationAllocation, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, SayWhyInOneLineAndStartNothing) {
    const RefusalCase& p = GetParam();
    auto rig = Station({First, First + p.poolSize - 1});
    p.arrange(*rig);
    std::vector<std::size_t> received;
    for (int k = 1; k <= 4; ++k)
        received.push_back(rig->rig().model(k).received().size());
    p.command(*rig);
    ASSERT_TRUE(rig->rig().WaitIdle());
    const QString line = QString::fromUtf8(p.line);
    EXPECT_EQ(rig->LogLinesWith(line).size(), 1)
        << rig->rig().host.log().lines().join(u'\n').toStdString();
    for (int k = 1; k <= 4; ++k)
        EXPECT_EQ(rig->rig().model(k).received().size(), received[std::size_t(k - 1)]) << k;
}

const auto Auto = [](AllocatedRig& rig) { rig.rig().commands.AutoSpdBtnClick(); };
const auto Download = [](AllocatedRig& rig) { rig.rig().commands.SpdBtnDownLoadClick(); };

INSTANTIATE_TEST_SUITE_P(
    Allocation, Refusals,
    ::testing::Values(
        RefusalCase{"PoolRunsShort", 6, [](AllocatedRig& rig) { ASSERT_TRUE(rig.Auto()); }, Auto,
                    "S/N pool \"widget-a\" has run out: 2 numbers are left up to its last number "
                    "0x00000105, 4 are needed."},
        RefusalCase{"PoolUsedUp", 4, [](AllocatedRig& rig) { ASSERT_TRUE(rig.Auto()); }, Auto,
                    "S/N pool \"widget-a\" has run out: its last number 0x00000103 is handed "
                    "out;"},
        RefusalCase{"StandAloneWithoutCountLimit", 100,
                    [](AllocatedRig& rig) { rig.rig().settings.values.ChkBoxPCSN = false; },
                    Download,
                    "Download refused: with S/N allocation each download reserves the numbers"},
        RefusalCase{"StandAloneStartWithoutCountLimit", 100, [](AllocatedRig&) {},
                    [](AllocatedRig& rig) { rig.rig().commands.SpdBtnEncyPrgClick(); },
                    "Stand-alone programming refused: with S/N allocation the programmers need "
                    "a count limit"},
        RefusalCase{"GainChangedAfterFirstUse", 100,
                    [](AllocatedRig& rig) {
                        ASSERT_TRUE(rig.Auto());
                        rig.rig().settings.values.GainEdit = QStringLiteral("2");
                    },
                    Auto,
                    "S/N pool \"widget-a\" hands out numbers with a gain of 1, 4 bytes; the S/N "
                    "settings ask for a gain of 2, 4 bytes."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StationAllocation, PoolsTheStationDoesNotKnowAndRecordsOffAreRefused) {
    struct Case {
        const char* name;
        records::Config records;
        serials::Config serials;
        const char* line;
    };
    records::Config off = SqliteConfig(m_dir.path(), QStringLiteral("s1"));
    off.target = records::Target::Off;
    serials::Config unknown = StationSerials(Pool, {First, 0x1FF});
    unknown.ranges.clear();
    const Case cases[] = {
        {"records off", off, StationSerials(Pool, {First, 0x1FF}),
         "S/N allocation cannot work: records are off"},
        {"unknown pool", SqliteConfig(m_dir.path(), QStringLiteral("s1")), unknown,
         "S/N pool \"widget-a\" is not set up on this station; give its numbers in the settings "
         "file ([SerialPools] widget-a=FIRST-LAST)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AllocatedRig rig(c.records, c.serials);
        ASSERT_TRUE(rig.Start());
        rig.OnlineSerials();
        ASSERT_TRUE(rig.LoadImage());
        rig.rig().commands.AutoSpdBtnClick();
        ASSERT_TRUE(rig.rig().WaitIdle());
        EXPECT_EQ(rig.LogLinesWith(QString::fromUtf8(c.line)).size(), 1);
        EXPECT_TRUE(rig.LogLinesWith(QStringLiteral("Start Auto-Programming")).isEmpty());
    }
}

// A number handed out is in the file before the chip is programmed: whatever happens to the
// program after that, the ledger never hands it out again. (The program killed right after a
// hand-out is tested with the program itself.)
TEST_F(StationAllocation, TheLedgerCommitsEachHandOutAndHandsGivenBackNumbersFirst) {
    const QString path = m_dir.filePath(QStringLiteral("ledger.sqlite"));
    const serials::PoolShape shape{3, 4};
    {
        serials::SerialLedger ledger;
        QString error;
        ASSERT_TRUE(ledger.Open(path, &error)) << error.toStdString();
        ASSERT_TRUE(ledger.CreateStationPool(Pool, {10, 40}, shape, &error));
        std::uint64_t available = 0;
        const auto numbers =
            ledger.Take(serials::SerialLedger::StationScope, Pool, 3, &available, &error);
        ASSERT_TRUE(numbers);
        EXPECT_EQ(*numbers, (std::vector<std::uint64_t>{10, 13, 16}));
        ASSERT_TRUE(ledger.GiveBack(serials::SerialLedger::StationScope, Pool, 13, &error));
        // Not closed: as if the program died here.
    }
    serials::SerialLedger ledger;
    QString error;
    ASSERT_TRUE(ledger.Open(path, &error));
    std::uint64_t available = 0;
    const auto numbers =
        ledger.Take(serials::SerialLedger::StationScope, Pool, 3, &available, &error);
    ASSERT_TRUE(numbers);
    EXPECT_EQ(*numbers, (std::vector<std::uint64_t>{13, 19, 22}));
    // 25, 28, ..., 40 are left: six numbers; seven are refused and none is taken.
    EXPECT_FALSE(ledger.Take(serials::SerialLedger::StationScope, Pool, 7, &available, &error));
    EXPECT_EQ(available, 6u);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(ledger.Preview(serials::SerialLedger::StationScope, Pool, 2),
              (std::vector<std::uint64_t>{25, 28}));
}

} // namespace
