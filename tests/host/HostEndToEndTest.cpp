// The host as the operator drives it, against four simulated programmer units in the same
// process: commands go out through the real packet builders and ports, the units answer through
// their own wire model, and every test checks what reached the units, what they hold afterwards
// and what the operator sees (log lines, gauges, status panels, files). Faults are injected in
// the units. Wire codes and texts are written out here rather than taken from the host's headers.
#include "HostRig.h"

#include "GaugeModel.h"
#include "HexTableModel.h"
#include "TestFiles.h"
#include "UserSettingsFolder.h"
#include "WireReference.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

using namespace corvex;
using namespace hostrig;
using sim::ChipOp;
using sim::ChipState;
using sim::Command;
using sim::SimKnobs;

// GoogleTest finds this by argument-dependent lookup in the namespace of QString, the global one.
// It has to stay outside the unnamed namespace below, because that lookup does not follow the
// unnamed namespace's implicit using-directive. With it a failed EXPECT_EQ on a QString or a
// QStringList prints quoted text instead of a dump of its characters.
static void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Wire codes of the packets the host sends.
constexpr std::uint8_t WireProbe = 61;
constexpr std::uint8_t WireSetup = 83;
constexpr std::uint8_t WireMainData = 85;
constexpr std::uint8_t WireEepData = 90;
constexpr std::uint8_t WireAfterProtect = 134;
constexpr std::uint8_t WireStandAlone = 138;
constexpr std::uint8_t WireChipOp = 147;
constexpr std::uint8_t WireProgData = 149;
constexpr std::uint8_t WireEepWriteData = 153;
constexpr std::uint8_t WireReadData = 155;
constexpr std::uint8_t WireReadEepData = 157;
// This value and the four after it are not commands of their own: they travel as the 16-bit
// parameter of a WireChipOp packet, so a blank check is expected as the pair {147, 5}.
constexpr std::uint16_t WireErase = 3;
constexpr std::uint16_t WireBlank = 5;
constexpr std::uint16_t WireVerify = 9;
constexpr std::uint16_t WireProtect = 48;
constexpr std::uint16_t WireReadInfo = 80;
constexpr std::array<std::uint8_t, 5> WireGuard{0x51, 0x4C, 0x47, 0x44, 0xA7};

// Ticks of the tracker without an answer before a step is given up. The tests pin the edge: after
// 499 ticks the channel is still busy, the 500th ends it.
constexpr int StepTicks = 500;
// One transfer block on the wire. Block parameters count in KB, which is why they step by 4 in
// AppendBlocks: parameter 8 stands for offset 0x2000.
constexpr std::size_t BlockBytes = 4096;

using Request = std::pair<std::uint8_t, std::uint16_t>;
using Requests = std::vector<Request>;

// Everything the unit received after discovery's probe, as (command, parameter).
Requests RequestsOf(const sim::ProgrammerModel& model) {
    Requests r;
    for (const auto& p : model.received()) {
        // Probes are skipped by their command code wherever they stand in the record, not just at
        // its start. A test may therefore run discovery again, as the hang-up test does, without
        // upsetting the expected list. Since whole lists are compared, a repeated, missing or
        // reordered request fails the test too.
        if (p.command != WireProbe)
            r.emplace_back(p.command, p.parameter);
    }
    return r;
}

// The block requests of one transfer: parameters 0, 4, 8, ... below kb.
void AppendBlocks(Requests& r, std::uint8_t command, std::size_t kb) {
    // The bound is exclusive: 64 gives the 16 parameters 0 to 60, 8 gives 0 and 4, and 20 gives
    // the five parameters 0 to 16. To expect n blocks, pass 4 * n.
    for (std::size_t block = 0; block < kb; block += 4)
        r.emplace_back(command, static_cast<std::uint16_t>(block));
}

// The texts of channel n's lines (what follows " Chip n : ").
QStringList ChannelTexts(Rig& rig, int n) {
    const QString prefix = QStringLiteral(" Chip %1 : ").arg(n);
    QStringList texts;
    for (const QString& line : rig.host.log().lines()) {
        const auto at = line.indexOf(prefix);
        // The "> " test leaves out the totals lines, which start with ">-" and belong to no
        // channel. Whatever stands between "> " and the prefix is dropped with it, so that the
        // result can be compared with fixed texts.
        if (line.startsWith(QStringLiteral("> ")) && at >= 0)
            texts << line.mid(at + prefix.size());
    }
    return texts;
}

QString LastLine(Rig& rig) {
    // An empty log gives a null string, so a check on the end of the last line fails normally
    // instead of reading past an empty list.
    return rig.host.log().lines().isEmpty() ? QString() : rig.host.log().lines().last();
}

// Reference checksums of an image, written independently of the host's and the unit's.
std::uint16_t RefSum(std::span<const std::uint8_t> bytes) {
    // The sum is gathered in 32 bits and cut to 16 at the end. A full flash of 0xFF bytes reaches
    // 65536 * 255 = 16,711,680, far below the 32-bit limit, so nothing is lost before the cut.
    std::uint32_t sum = 0;
    for (const std::uint8_t b : bytes)
        sum += b;
    return static_cast<std::uint16_t>(sum);
}

// Bitwise CRC with polynomial 0x1021, start value 0xFFFF, high bit first and no final inversion.
// Empty input gives 0xFFFF and a single zero byte gives 0xE1F0, which is handy for checking a
// change here by hand.
std::uint16_t RefCrc(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t b : bytes) {
        // The shifts and XORs are done in int, so each result is cast back to 16 bits. Without the
        // cast in the inner loop the bit shifted out at the top would stay in the value.
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Four is the least width, not a limit: 0x1F gives "001F", but a wider value keeps its extra
// digits. A negated checksum is a negative int and would come out with eight digits, so callers
// cast it to 16 bits first.
QString Hex4(unsigned v) {
    return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')).toUpper();
}

// The sizes are compared first because this form of std::equal reads as many bytes from b as a
// holds. Returning a bool also means that a mismatch of 64 KB reports one failed condition rather
// than two long byte lists.
bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A view into the host's own buffer, not a copy: it shows later changes to the image. A test that
// needs the state from before an action has to copy the bytes. Main is longer than the flash,
// hence the cut to FlashBytes.
std::span<const std::uint8_t> HostFlash(Rig& rig) {
    return std::span<const std::uint8_t>(rig.host.images().Main).first(FlashBytes);
}
std::span<const std::uint8_t> HostEep(Rig& rig) {
    return std::span<const std::uint8_t>(rig.host.images().Eep).first(EepBytes);
}

// The position must equal the maximum for red as well as for blue: a channel that failed halfway
// is expected to show a full gauge in the error colour. The maximum itself is not checked here, so
// a test that cares about it must do so on its own.
void ExpectGauge(Rig& rig, int n, GaugeColour colour) {
    const GaugeModel& g = rig.host.gauge(n);
    EXPECT_EQ(g.colour(), colour) << "channel " << n;
    EXPECT_EQ(g.position(), g.maximum()) << "channel " << n;
}

// Writes a frame from unit k's end of the line as if the unit had sent it.
void SendFromUnit(Rig& rig, int k, const Bytes& packet) {
    // The frame is written to the device's port directly, past the unit's model. This lets a test
    // deliver packets that answer no request, or whose header is wrong on purpose.
    const Bytes frame = test::RefFrame(packet, 0);
    rig.unit(k).devicePort().write(std::span(frame.data(), frame.size()));
}

// A rig with four units, started, with a 64 KB image loaded (and, when asked, EEP data).
struct Loaded {
    // Construction just sets up the rig and the data. Start() has to be called, and its result
    // checked, before a test uses the host, since a constructor could not report a failed start to
    // the test.
    explicit Loaded(const SimKnobs& knobs = {}, int units = 4) : rig(units, knobs) {}
    bool Start(bool eep = false) {
        // The rig is started before the image is loaded, and the && stops at the first step that
        // fails, so a false result leaves the later steps undone.
        if (!rig.Start() || !rig.LoadImage(image))
            return false;
        if (eep)
            rig.SetEep(eepData);
        // Set in both cases and after the EEP data, so the box holds what the test asked for
        // whatever the steps before did to it. The commands take from this setting whether the EEP
        // is part of the run.
        rig.settings.values.ChkBoxEep = eep;
        return true;
    }
    Rig rig;
    Bytes image = RandomBytes(FlashBytes, 11);
    Bytes eepData = RandomBytes(EepBytes, 12);
};

} // namespace

// ---- Download ------------------------------------------------------------------------------

TEST(HostEndToEnd, DownloadSendsSetupImageAndStandAloneOnEveryChannel) {
    for (const bool eep : {false, true}) {
        SCOPED_TRACE(eep ? "with EEP" : "without EEP");
        // Each pass builds a fresh rig, so neither log lines nor the units' records from the first
        // pass can satisfy checks of the second.
        Loaded t;
        ASSERT_TRUE(t.Start(eep));
        Rig& rig = t.rig;
        rig.commands.SpdBtnDownLoadClick();
        ASSERT_TRUE(rig.WaitIdle());

        for (int n = 1; n <= 4; ++n) {
            SCOPED_TRACE(n);
            const auto& model = rig.model(n);
            const Requests got = RequestsOf(model);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.front().first, WireSetup);
            // The parameters of the setup packet and of the closing stand-alone packet are copied
            // from what arrived: the test fixes their place and command, not their parameter.
            // Between them come 16 main blocks and, with EEP, two more, so a unit gets 18 or 20
            // requests.
            Requests want{{WireSetup, got.front().second}};
            AppendBlocks(want, WireMainData, 64);
            if (eep)
                AppendBlocks(want, WireEepData, 8);
            want.emplace_back(WireStandAlone, model.received().back().parameter);
            EXPECT_EQ(got, want);
            // The guard value opens the stand-alone command.
            EXPECT_TRUE(model.received().back().crcOk);
            EXPECT_EQ(model.received().back().guard, WireGuard);
            EXPECT_TRUE(model.inStandAlone());
            ASSERT_TRUE(model.setup().has_value());
            EXPECT_EQ(model.setup()->eepEnabled(), eep);

            // The unit holds what the host holds.
            EXPECT_TRUE(SameBytes(model.downloadedMain(), HostFlash(rig)));
            if (eep) {
                EXPECT_TRUE(SameBytes(model.downloadedEep().first(EepBytes), HostEep(rig)));
            } else {
                // Without the EEP option the unit's EEP area must still be in its erased state.
                // This would catch a host that sent EEP blocks although the box was off.
                EXPECT_TRUE(std::all_of(model.downloadedEep().begin(), model.downloadedEep().end(),
                                        [](std::uint8_t b) { return b == 0xFF; }));
            }

            const QStringList texts = ChannelTexts(rig, n);
            // A download ends with a single success line whose text depends on what was sent last.
            // With EEP the plain "Download Success!" must be missing altogether, not merely
            // followed by the other one.
            EXPECT_EQ(texts.count(QStringLiteral("Download Success!")), eep ? 0 : 1);
            EXPECT_EQ(texts.count(QStringLiteral("Download EEP Data Success!")), eep ? 1 : 0);
            EXPECT_EQ(rig.host.channel(n).PendingOp, PendIdle);
            ExpectGauge(rig, n, GaugeColour::Blue);
        }
        // The start lines go out channel by channel.
        QStringList starts;
        for (const QString& line : rig.host.log().lines()) {
            // The part of the line before "Programmer" is cut off, so the comparison sees fixed
            // text only. The list is gathered from the whole log rather than per channel, because
            // the order between the channels is what is checked.
            if (line.contains(QStringLiteral("Start to download data")))
                starts << line.mid(line.indexOf(QStringLiteral("Programmer")));
        }
        EXPECT_EQ(starts, QStringList({"Programmer 1 : Start to download data......",
                                       "Programmer 2 : Start to download data......",
                                       "Programmer 3 : Start to download data......",
                                       "Programmer 4 : Start to download data......"}));
    }
}

// ---- Automatic sequence ---------------------------------------------------------------------

TEST(HostEndToEnd, AutoProgramsEveryChipAndCountsIt) {
    // One start state of the chip with the options of the run. blankLine is the text the blank
    // check must log for that chip; the expected requests are worked out from the other fields
    // inside the loop.
    struct Case {
        const char* name;
        ChipState chip;
        int protection; // ComBoxProt item
        bool eep;
        const char* blankLine;
    };
    const Case cases[] = {
        {"blank chip", ChipState::Blank, 0, false, "Current Chip is blank!"},
        {"programmed chip", ChipState::Programmed, 0, false, "Chip is not blank!"},
        {"protected chip", ChipState::Protected, 0, false, "Chip is Protected!"},
        {"protection mode", ChipState::Blank, 3, false, "Current Chip is blank!"},
        {"with EEP", ChipState::Blank, 0, true, "Current Chip is blank!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimKnobs knobs;
        // The chip state goes into the knobs before the rig is built from them, so the units hold
        // such a chip from the start.
        knobs.initialChip = c.chip;
        Loaded t(knobs);
        ASSERT_TRUE(t.Start(c.eep));
        Rig& rig = t.rig;
        rig.settings.values.ComBoxProt = c.protection;
        // Taken before the run because the protection case expects the counter panel to be
        // unchanged, whatever text it shows at start-up.
        const QString panelBefore = rig.host.display().statusPanel(3);

        rig.commands.AutoSpdBtnClick();
        ASSERT_TRUE(rig.WaitIdle());

        // The erase step depends on the outcome of the blank check alone: a programmed and a
        // protected chip both need it, a blank one goes straight to programming.
        const bool erase = c.chip != ChipState::Blank;
        const bool protect = c.protection > 0;
        for (int n = 1; n <= 4; ++n) {
            SCOPED_TRACE(n);
            const auto& model = rig.model(n);
            // The full sequence is blank check, erase if needed, main blocks, EEP blocks if
            // enabled, one verify, then protection. A protected chip takes 1 + 1 + 16 + 1 = 19
            // requests, a blank one with protection 1 + 16 + 1 + 2 = 20. Verify has to come before
            // the protection is written, and the order of the list enforces that.
            Requests want{{WireChipOp, WireBlank}};
            if (erase)
                want.emplace_back(WireChipOp, WireErase);
            AppendBlocks(want, WireProgData, 64);
            if (c.eep)
                AppendBlocks(want, WireEepWriteData, 8);
            want.emplace_back(WireChipOp, WireVerify);
            if (protect) {
                want.emplace_back(WireChipOp, WireProtect);
                want.emplace_back(WireAfterProtect, 0);
            }
            // Not const, because the parameter of the last request may be replaced below before
            // the comparison.
            Requests got = RequestsOf(model);
            // The guarded command carries the guard in its parameter bytes.
            if (protect && !got.empty() && got.back().first == WireAfterProtect)
                got.back().second = 0;
            EXPECT_EQ(got, want);

            // The chip holds the image and verifies against it.
            const auto& chip = model.chip();
            EXPECT_TRUE(SameBytes(chip.flash(), HostFlash(rig)));
            // The checksums the host computed for its image are compared with sums taken over the
            // chip's bytes by the reference functions, so an error shared by host and unit would
            // still show.
            EXPECT_EQ(RefSum(chip.flash()), rig.host.state().Setup.MainSum);
            EXPECT_EQ(RefCrc(chip.flash()), rig.host.state().Setup.MainCrc);
            if (c.eep) {
                EXPECT_TRUE(SameBytes(chip.eep(), HostEep(rig)));
            }
            // A chip that was protected at the start must end unprotected when no protection was
            // chosen, which shows that the erase really cleared it.
            EXPECT_EQ(chip.isProtected(), protect);
            EXPECT_EQ(model.afterProtectCount(), protect ? 1 : 0);

            const QStringList texts = ChannelTexts(rig, n);
            EXPECT_TRUE(texts.contains(QString::fromLatin1(c.blankLine)));
            EXPECT_EQ(texts.contains(QStringLiteral("Chip has been erased!")), erase);
            EXPECT_EQ(texts.contains(QStringLiteral("EEP Data write success!")), c.eep);
            EXPECT_TRUE(texts.contains(QStringLiteral("Main Data verify success!")));
            EXPECT_EQ(texts.contains(QStringLiteral("Chip Protected data write success!")),
                      protect);
            ExpectGauge(rig, n, GaugeColour::Blue);
        }
        // A chip that gets its protection written is not counted on-line.
        if (protect) {
            EXPECT_EQ(rig.host.state().OnlineCounter, 0u);
            EXPECT_EQ(rig.host.display().statusPanel(3), panelBefore);
        } else {
            // The counter goes up once per channel, not once per run of the command, so four
            // channels that verify well make 4.
            EXPECT_EQ(rig.host.state().OnlineCounter, 4u);
            EXPECT_EQ(rig.host.display().statusPanel(3), QStringLiteral("OnLine Counter: 4"));
        }
    }
}

// Outside Auto the step from flash to EEP is taken on channel 1 alone. Both behaviours are pinned
// with the EEP box on: 18 requests reach unit 1 and 16 reach unit 2. Making the channels alike
// would have to change this test on purpose.
TEST(HostEndToEnd, ProgWithEepGoesOnToTheEepOnChannelOneOnly) {
    Loaded t({}, 2);
    ASSERT_TRUE(t.Start(true));
    Rig& rig = t.rig;
    rig.commands.SpdBtnProgClick();
    ASSERT_TRUE(rig.WaitIdle());

    Requests one;
    AppendBlocks(one, WireProgData, 64);
    AppendBlocks(one, WireEepWriteData, 8);
    Requests two;
    AppendBlocks(two, WireProgData, 64);
    EXPECT_EQ(RequestsOf(rig.model(1)), one);
    EXPECT_EQ(RequestsOf(rig.model(2)), two);

    const QStringList texts1 = ChannelTexts(rig, 1);
    const QStringList texts2 = ChannelTexts(rig, 2);
    EXPECT_EQ(texts1.last(), QStringLiteral("EEP Data write success!"));
    // Channel 1 reports the end of the EEP part instead of the flash part, so its flash success
    // line must not appear. Channel 2 is the reverse: its last word is the flash line and it does
    // not even announce an EEP write.
    EXPECT_FALSE(texts1.contains(QStringLiteral("Programming Success!")));
    EXPECT_EQ(texts2.last(), QStringLiteral("Programming Success!"));
    EXPECT_FALSE(texts2.contains(QStringLiteral("Write chip EEP Data ......")));

    EXPECT_TRUE(SameBytes(rig.model(1).chip().flash(), HostFlash(rig)));
    EXPECT_TRUE(SameBytes(rig.model(1).chip().eep(), HostEep(rig)));
    EXPECT_TRUE(SameBytes(rig.model(2).chip().flash(), HostFlash(rig)));
    // The chip on channel 2 was handed no EEP data, so its EEP is still erased although the flash
    // beside it is complete.
    EXPECT_TRUE(std::all_of(rig.model(2).chip().eep().begin(), rig.model(2).chip().eep().end(),
                            [](std::uint8_t b) { return b == 0xFF; }));
    ExpectGauge(rig, 1, GaugeColour::Blue);
    ExpectGauge(rig, 2, GaugeColour::Blue);
}

TEST(HostEndToEnd, WriteEepDataOnItsOwnWritesOnlyTheEep) {
    Loaded t({}, 2);
    ASSERT_TRUE(t.Start(true));
    Rig& rig = t.rig;
    rig.commands.WriteChipEepData1Click();
    ASSERT_TRUE(rig.WaitIdle());

    // The blocks of the EEP and nothing after them: outside Auto no verify follows.
    Requests want;
    AppendBlocks(want, WireEepWriteData, 8);
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(RequestsOf(rig.model(n)), want);
        EXPECT_TRUE(SameBytes(rig.model(n).chip().eep(), HostEep(rig)));
        EXPECT_TRUE(std::all_of(rig.model(n).chip().flash().begin(),
                                rig.model(n).chip().flash().end(),
                                [](std::uint8_t b) { return b == 0xFF; }))
            << "the flash was left alone";
        const QStringList texts = ChannelTexts(rig, n);
        EXPECT_EQ(texts.mid(texts.size() - 3),
                  QStringList({"Do Chip EEP Data Programming......", "Write chip EEP Data ......",
                               "EEP Data write success!"}));
        // The gauge counts in KB: two blocks of 4 KB make a maximum of 8. It is checked apart
        // because ExpectGauge just compares the position with whatever maximum is set.
        EXPECT_EQ(rig.host.gauge(n).maximum(), 8);
        ExpectGauge(rig, n, GaugeColour::Blue);
        EXPECT_EQ(rig.host.channel(n).PendingOp, PendIdle);
    }
}

// ---- Failures --------------------------------------------------------------------------------

TEST(HostEndToEnd, VerifyOfAChipHoldingAnotherImageShowsBothChecksums) {
    Loaded t;
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    // The chips are programmed with this second image first, and then the original one is loaded
    // into the host again. Host buffer and chip thus hold different, known data, and both pairs of
    // checksums in the log can be computed in advance.
    const Bytes other = RandomBytes(FlashBytes, 99);
    ASSERT_TRUE(rig.LoadImage(other));
    rig.commands.SpdBtnProgClick();
    ASSERT_TRUE(rig.WaitIdle());
    ASSERT_TRUE(rig.LoadImage(t.image));
    rig.commands.SpdBtnVerifyClick();
    ASSERT_TRUE(rig.WaitIdle());

    const QString buffer = QStringLiteral("Current Buffer Checksum is: 0x%1, 0x%2.")
                               .arg(Hex4(RefSum(t.image)), Hex4(RefCrc(t.image)));
    const QString chip = QStringLiteral("Read out Chip Checksum is : 0x%1, 0x%2.")
                             .arg(Hex4(RefSum(other)), Hex4(RefCrc(other)));
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        const QStringList texts = ChannelTexts(rig, n);
        // Fewer than three lines would make the start index below negative, so the test stops here
        // with a clear message.
        ASSERT_GE(texts.size(), 3);
        EXPECT_EQ(texts.mid(texts.size() - 3),
                  QStringList({buffer, chip, QStringLiteral("Chip checksum error!")}));
        ExpectGauge(rig, n, GaugeColour::Red);
        EXPECT_EQ(rig.host.channel(n).PendingOp, PendIdle);
    }
}

TEST(HostEndToEnd, CorruptAnswerMidProgrammingEndsTheRunAtOnce) {
    Loaded t;
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    // The answer to the fifth block (parameter 16) fails its CRC.
    QObject::connect(&rig.unit(2), &sim::UnitRunner::packetReceived,
                     [&](const sim::ReceivedPacket& p) {
                         // The fault is armed on block 12 because a unit signals a packet after it
                         // has answered it. Arming it on 16 would spoil the answer to block 20
                         // instead.
                         if (p.command == WireProgData && p.parameter == 12)
                             rig.model(2).corruptNextAnswerCrc();
                     });
    rig.commands.SpdBtnProgClick();
    ASSERT_TRUE(rig.WaitIdle());

    Requests five;
    // Parameters 0 to 16: the block whose answer was spoiled is the last one sent. Neither a
    // repeat of it nor a sixth block may follow.
    AppendBlocks(five, WireProgData, 20);
    EXPECT_EQ(RequestsOf(rig.model(2)), five);
    EXPECT_EQ(ChannelTexts(rig, 2).last(), QStringLiteral("Packet checksum error!"));
    ExpectGauge(rig, 2, GaugeColour::Red);
    // A fault on one channel must not touch its neighbours, which run to the end while channel 2
    // has already stopped.
    for (const int n : {1, 3, 4}) {
        EXPECT_EQ(ChannelTexts(rig, n).last(), QStringLiteral("Programming Success!"));
        ExpectGauge(rig, n, GaugeColour::Blue);
    }
}

TEST(HostEndToEnd, UnknownStatusCodeTextDiffersBetweenChannelOneAndTheOthers) {
    Loaded t;
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    // Two channels get the same unknown status, so that a difference in the log can come from the
    // host alone.
    for (const int k : {1, 3})
        rig.model(k).overrideStatus(Command::ChipOp, ChipOp::BlankCheck, 0x41);
    rig.commands.SpdBtnBlankClick();
    ASSERT_TRUE(rig.WaitIdle());

    // The two texts differ by one blank: channel 1 has a single one before the code, channel 3 has
    // two. Operators' tools may compare these lines literally, so the difference is fixed here and
    // both must be changed knowingly.
    EXPECT_EQ(ChannelTexts(rig, 1).last(), QStringLiteral("Operation error! Error Code = 0x41"));
    EXPECT_EQ(ChannelTexts(rig, 3).last(), QStringLiteral("Operation error! Error Code =  0x41"));
    ExpectGauge(rig, 1, GaugeColour::Red);
    ExpectGauge(rig, 3, GaugeColour::Red);
    for (const int n : {2, 4}) {
        EXPECT_EQ(ChannelTexts(rig, n).last(), QStringLiteral("Current Chip is blank!"));
        ExpectGauge(rig, n, GaugeColour::Blue);
    }
}

TEST(HostEndToEnd, DroppedAnswerTimesOutAfterExactlyFiveHundredTicks) {
    Loaded t;
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    // With the timer stopped the ticks come from the test alone, so the exact count can be checked
    // and the speed of the machine plays no part.
    rig.host.timer().stop();
    rig.model(3).dropNextAnswers();
    rig.commands.SpdBtnBlankClick();
    // Waits for the healthy channels and for quiet units. Channel 3 cannot be part of the
    // condition: its answer is dropped, and without ticks it stays busy. The count of dropped
    // answers then proves that the request did reach the unit.
    ASSERT_TRUE(WaitFor([&] {
        return !rig.host.channel(1).Busy && !rig.host.channel(2).Busy &&
               !rig.host.channel(4).Busy && rig.UnitsQuiet();
    }));
    ASSERT_TRUE(rig.host.channel(3).Busy);
    ASSERT_EQ(rig.model(3).counts().dropped, 1);

    const auto timeOuts = [&] {
        return ChannelTexts(rig, 3).count(QStringLiteral("Operation Time Out!"));
    };
    // Starting at 1 makes this 499 ticks, one short of the limit. The single call after the checks
    // is the 500th.
    for (int tick = 1; tick < StepTicks; ++tick)
        rig.host.tracker().Timer1Timer();
    EXPECT_TRUE(rig.host.channel(3).Busy);
    EXPECT_EQ(timeOuts(), 0);
    rig.host.tracker().Timer1Timer();
    EXPECT_FALSE(rig.host.channel(3).Busy);
    EXPECT_EQ(timeOuts(), 1);
    EXPECT_EQ(ChannelTexts(rig, 3).last(), QStringLiteral("Operation Time Out!"));
    EXPECT_EQ(rig.host.channel(3).PendingOp, PendIdle);
    ExpectGauge(rig, 3, GaugeColour::Red);
    // More ticks change nothing.
    rig.host.tracker().Timer1Timer();
    EXPECT_EQ(timeOuts(), 1);
}

// The other time-out tests tick by hand; this one leaves the host's 10 ms timer running, so the
// time-out comes from the timer itself: 500 ticks, five seconds. A timer never ticks early, so
// the time-out cannot come much before that; a loaded machine may deliver the ticks late, so the
// upper bound is generous.
TEST(HostEndToEnd, RunningTimerTimesOutADroppedAnswerAfterFiveSeconds) {
    // The nominal time is 500 * 10 ms = 5000 ms. The lower bound leaves ten percent for the
    // timer's coarseness and still catches a limit that is clearly too short.
    constexpr qint64 EarliestMs = 4500;
    constexpr int LatestMs = 120000;
    Rig rig(2);
    ASSERT_TRUE(rig.Start());
    // Checked first because the whole test rests on the host's own timer: were it stopped, the
    // wait below would just run into its two-minute limit.
    ASSERT_TRUE(rig.host.timer().isActive());
    rig.model(2).dropNextAnswers();
    QElapsedTimer clock;
    // Started before the command, so the measured span includes the sending. That can make it
    // longer than the time-out but not shorter.
    clock.start();
    rig.commands.SpdBtnBlankClick();
    ASSERT_TRUE(WaitFor([&] { return !rig.host.channel(2).Busy; }, LatestMs));
    const qint64 elapsed = clock.elapsed();
    std::printf("the 500-tick time-out came after %lld ms\n", static_cast<long long>(elapsed));
    EXPECT_GE(elapsed, EarliestMs);
    EXPECT_EQ(ChannelTexts(rig, 2).last(), QStringLiteral("Operation Time Out!"));
    ExpectGauge(rig, 2, GaugeColour::Red);
    EXPECT_EQ(ChannelTexts(rig, 1).last(), QStringLiteral("Current Chip is blank!"));
    ExpectGauge(rig, 1, GaugeColour::Blue);
}

// The hang-up is said at once, naming the port; the operation still ends by its time-out, and
// then as aborted: the chip is left as the hang-up left it.
TEST(HostEndToEnd, HangUpMidTransferDropsThePortAndTimesOut) {
    Loaded t;
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    std::vector<ChipEvent> results;
    QObject receiver;
    QObject::connect(&rig.host, &ProgrammerHost::chipResult, &receiver, [&](const ChipEvent& e) {
        if (e.channel == 2)
            results.push_back(e);
    });
    rig.host.timer().stop();
    rig.model(2).hangUpAfterBlocks(3, sim::HangUpMode::Disconnect);
    rig.commands.SpdBtnProgClick();
    ASSERT_TRUE(WaitFor([&] {
        return !rig.host.channel(1).Busy && !rig.host.channel(3).Busy &&
               !rig.host.channel(4).Busy && rig.UnitsQuiet() && !rig.host.channel(2).DeviceFound;
    }));

    // The unit got four blocks and answered three.
    Requests four;
    AppendBlocks(four, WireProgData, 16);
    EXPECT_EQ(RequestsOf(rig.model(2)), four);
    EXPECT_FALSE(rig.host.port(2).isOpen());
    EXPECT_EQ(rig.host.portList().entries(), QStringList({"SIM1", "SIM3", "SIM4"}));
    EXPECT_FALSE(rig.host.gauge(2).enabled());

    const QString portLine =
        QStringLiteral("The programmer on SIM2 hung up; the operation ends by its time-out.");
    EXPECT_EQ(ChannelTexts(rig, 2).last(), portLine);
    // The system's report of the device gone says nothing more.
    rig.host.discovery().DeviceGone(QStringLiteral("SIM2"));
    EXPECT_EQ(ChannelTexts(rig, 2).count(portLine), 1);
    EXPECT_TRUE(results.empty());

    ASSERT_TRUE(rig.host.channel(2).Busy);
    for (int tick = 0; tick < StepTicks && rig.host.channel(2).Busy; ++tick)
        rig.host.tracker().Timer1Timer();
    EXPECT_FALSE(rig.host.channel(2).Busy);
    const QStringList texts = ChannelTexts(rig, 2);
    ASSERT_GE(texts.size(), 3);
    EXPECT_EQ(texts.mid(texts.size() - 3),
              QStringList({portLine, QStringLiteral("Operation Time Out!"),
                           QStringLiteral("Operation aborted: the programmer on SIM2 hung up.")}));
    EXPECT_EQ(texts.count(portLine), 1);
    ExpectGauge(rig, 2, GaugeColour::Red);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].command, OperatorCommand::Prog);
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(results[0].endState, EndState::Aborted);
    EXPECT_FALSE(results[0].status.has_value());
    EXPECT_EQ(results[0].failureLine,
              QStringLiteral("Operation aborted: the programmer on SIM2 hung up."));
    for (const int n : {1, 3, 4})
        EXPECT_EQ(ChannelTexts(rig, n).last(), QStringLiteral("Programming Success!"));

    // The next command leaves the lost channel alone.
    rig.commands.SpdBtnBlankClick();
    ASSERT_TRUE(rig.WaitIdle());
    EXPECT_EQ(RequestsOf(rig.model(2)), four);

    // Plugged back in and found again, the unit works as before.
    rig.unit(2).reconnect();
    rig.host.discovery().BitBtnFindCOMClick();
    ASSERT_TRUE(WaitFor([&] { return rig.host.state().DeviceCount == 4; }));
    rig.model(2).chip().erase();
    rig.commands.SpdBtnProgClick();
    ASSERT_TRUE(rig.WaitIdle());
    EXPECT_EQ(ChannelTexts(rig, 2).last(), QStringLiteral("Programming Success!"));
    EXPECT_TRUE(SameBytes(rig.model(2).chip().flash(), HostFlash(rig)));
}

TEST(HostEndToEnd, AnswerAfterTheTimeOutChangesNothing) {
    Loaded t;
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    rig.host.timer().stop();
    // The delay is real time while the 500 ticks are called by hand in a moment, so the time-out
    // passes long before the answer is sent.
    constexpr int LateMs = 1500;
    rig.model(4).answerLate(LateMs);
    rig.commands.SpdBtnBlankClick();
    ASSERT_TRUE(WaitFor([&] {
        return !rig.host.channel(1).Busy && !rig.host.channel(2).Busy && !rig.host.channel(3).Busy;
    }));
    // Guards the premise of the test: if the machine was so slow that the answer has already gone
    // out, the checks below would prove nothing.
    ASSERT_TRUE(rig.unit(4).busy()) << "the late answer went out too early for this test";
    for (int tick = 0; tick < StepTicks; ++tick)
        rig.host.tracker().Timer1Timer();
    ASSERT_EQ(ChannelTexts(rig, 4).last(), QStringLiteral("Operation Time Out!"));

    // The snapshot includes the time-out line. Any line added by the late answer would make the
    // lists differ.
    const QStringList before = rig.host.log().lines();
    // Connected after the host's own receiver, so the host has taken every chunk seen here.
    Bytes late;
    QObject::connect(&rig.host.port(4), &SerialPort::dataReceived, [&](const QByteArray& chunk) {
        late.insert(late.end(), chunk.begin(), chunk.end());
    });
    // The answer may arrive in several chunks, so they are collected until they hold a whole
    // frame. Checking after the first chunk could miss what the host does once the frame is
    // complete.
    ASSERT_TRUE(WaitFor([&] { return !test::RefDeframe(late).empty(); }, LateMs + 20000))
        << "the late answer never reached the host";
    EXPECT_EQ(rig.host.log().lines(), before);
    const ChannelState& ch = rig.host.channel(4);
    EXPECT_FALSE(ch.Busy);
    EXPECT_EQ(ch.PendingOp, PendIdle);
    ExpectGauge(rig, 4, GaugeColour::Red);
}

// ---- Read-back -------------------------------------------------------------------------------

TEST(HostEndToEnd, ReadTakesTheWholeFlashIntoTheMainImage) {
    Rig rig(4);
    ASSERT_TRUE(rig.Start());
    Bytes flash = RandomBytes(FlashBytes, 5);
    // Whole blocks of the two SLIP specials: every byte of their answers goes escaped.
    std::fill_n(flash.begin() + 0x2000, BlockBytes, 0xC0);
    // Both offsets are multiples of 0x1000, so each fill covers one whole block, requested with
    // parameter 8 and parameter 20. Escaping doubles their 4096 data bytes to 8192 on the line,
    // the longest answers a read can bring and so a test of the receive buffer's size.
    std::fill_n(flash.begin() + 0x5000, BlockBytes, 0xDB);
    std::copy(flash.begin(), flash.end(), rig.model(1).chip().flash().begin());
    // Checked before the read, so that the flag found set afterwards can come from the read alone.
    ASSERT_FALSE(rig.host.images().ImageLoaded);

    rig.commands.SpeedButtonRDClick();
    ASSERT_TRUE(rig.WaitIdle());

    Requests want;
    AppendBlocks(want, WireReadData, 64);
    EXPECT_EQ(RequestsOf(rig.model(1)), want);
    // Reading fills the one image the host has, so it runs on channel 1 and the other units must
    // get nothing at all.
    for (const int k : {2, 3, 4})
        EXPECT_TRUE(RequestsOf(rig.model(k)).empty());
    EXPECT_TRUE(SameBytes(HostFlash(rig), flash));
    EXPECT_TRUE(rig.host.images().ImageLoaded);
    EXPECT_TRUE(ChannelTexts(rig, 1).contains(QStringLiteral("Data has bee read out!")));
    ExpectGauge(rig, 1, GaugeColour::Blue);

    // Checksums and view follow the data read back.
    const SetupValues& setup = rig.host.state().Setup;
    EXPECT_EQ(setup.MainSum, RefSum(flash));
    EXPECT_EQ(setup.MainCrc, RefCrc(flash));
    // The panel shows the negated 16-bit sum, while MainSum holds the plain one: a sum of 0x1234
    // appears as EDCC, and the two add up to 0 in 16 bits.
    EXPECT_EQ(rig.host.display().statusPanel(0),
              QStringLiteral("AccSum:0x") + Hex4(static_cast<std::uint16_t>(-RefSum(flash))));
    EXPECT_EQ(rig.host.display().statusPanel(1), QStringLiteral("CRCSum:0x") + Hex4(RefCrc(flash)));
    HexTableModel* view = rig.host.imageController().mainViewModel();
    // Sixteen bytes to a row, with data starting in column 1. The cell for row r and column c is
    // address 16 * r + c - 1: row 0x200, column 1 is 0x2000, row 0x5FF, column 16 is 0x5FFF, and
    // row 0x10, column 3 is 0x102. The first two lie at the edges of the filled blocks.
    ASSERT_EQ(view->rowCount(), static_cast<int>(FlashBytes / 16));
    EXPECT_EQ(view->data(view->index(0x200, 1)).toString(), QStringLiteral("C0"));
    EXPECT_EQ(view->data(view->index(0x5FF, 16)).toString(), QStringLiteral("DB"));
    EXPECT_EQ(view->data(view->index(0x10, 3)).toString(),
              QStringLiteral("%1").arg(flash[0x102], 2, 16, QLatin1Char('0')).toUpper());

    // Data read back counts as loaded: Verify runs on it and the chip matches.
    rig.commands.SpdBtnVerifyClick();
    ASSERT_TRUE(rig.WaitIdle());
    EXPECT_EQ(ChannelTexts(rig, 1).last(), QStringLiteral("Main Data verify success!"));
}

TEST(HostEndToEnd, ReadEepDataTakesTheEepIntoTheEepImage) {
    Rig rig(4);
    ASSERT_TRUE(rig.Start());
    Bytes eep = RandomBytes(EepBytes, 6);
    // The special bytes go into the second EEP block, 512 of each: 0xC0 from 0x1000 and 0xDB from
    // 0x1200. The view is checked at rows 0x100 and 0x120, where these two runs begin.
    std::fill_n(eep.begin() + BlockBytes, 512, 0xC0);
    std::fill_n(eep.begin() + BlockBytes + 512, 512, 0xDB);
    std::copy(eep.begin(), eep.end(), rig.model(1).chip().eep().begin());
    ASSERT_FALSE(rig.settings.values.ChkBoxEep);

    rig.commands.ReadChipEepData1Click();
    ASSERT_TRUE(rig.WaitIdle());

    Requests want;
    AppendBlocks(want, WireReadEepData, 8);
    EXPECT_EQ(RequestsOf(rig.model(1)), want);
    EXPECT_TRUE(SameBytes(HostEep(rig), eep));
    EXPECT_TRUE(ChannelTexts(rig, 1).contains(QStringLiteral("Read Out EEP Data!")));
    EXPECT_EQ(rig.host.state().Setup.EepCrc, RefCrc(eep));
    // Unlike MainSum, this field holds the negated sum, so the two setup values must not be
    // compared or filled in the same way.
    EXPECT_EQ(rig.host.state().Setup.EepAcc, static_cast<std::uint16_t>(-RefSum(eep)));
    // The box was off before the command, as asserted above. A successful EEP read turns it on, so
    // that later commands include the EEP.
    EXPECT_TRUE(rig.settings.values.ChkBoxEep);
    HexTableModel* view = rig.host.imageController().eepViewModel();
    ASSERT_EQ(view->rowCount(), static_cast<int>(EepBytes / 16));
    EXPECT_EQ(view->data(view->index(0x100, 1)).toString(), QStringLiteral("C0"));
    EXPECT_EQ(view->data(view->index(0x120, 1)).toString(), QStringLiteral("DB"));

    // The EEP read back verifies against the chip.
    rig.host.images().ImageLoaded = true;
    rig.commands.VerifyChipEEPData1Click();
    ASSERT_TRUE(rig.WaitIdle());
    EXPECT_EQ(ChannelTexts(rig, 1).last(), QStringLiteral("EEP Data verify success!"));
}

// While the capture's error box is open, a block that looks like EEP read-back data arrives
// on channel 1: it is not read-back data, since no read was requested.
TEST(HostEndToEnd, ReadEepDataTakesNothingWhileTheCaptureErrorIsShown) {
    Rig rig(4);
    ASSERT_TRUE(rig.Start());
    // A real copy, because HostEep gives a view of the live buffer and a comparison with it later
    // would be a comparison of the buffer with itself.
    const Bytes eepBefore(HostEep(rig).begin(), HostEep(rig).end());
    // Text that does not parse as an integer makes the capture of the settings fail, and that
    // opens the error box in which the hook below runs.
    rig.settings.values.GainEdit = QStringLiteral("1z");
    rig.prompt.whileErrorShown = [&](const QString&) {
        // Set to zero so that a value above zero can serve as the sign that the block has come in.
        // The wait keeps the box open until then; without it the block might be handled after the
        // command had already ended, and the case would go untested.
        rig.host.channel(1).TimeoutTicks = 0;
        SendFromUnit(rig, 1, test::RefPacket(WireReadEepData, RandomBytes(BlockBytes, 8)));
        EXPECT_TRUE(WaitFor([&] { return rig.host.channel(1).TimeoutTicks > 0; }));
    };
    const Requests before = RequestsOf(rig.model(1));

    rig.commands.ReadChipEepData1Click();
    // The line is given time to settle before the checks, so that a read request sent by mistake
    // would already be in the unit's record.
    ASSERT_TRUE(rig.Settle(1));

    EXPECT_EQ(rig.prompt.errors, QStringList({"'1z' is not a valid integer value"}));
    EXPECT_TRUE(SameBytes(HostEep(rig), eepBefore));
    EXPECT_FALSE(ChannelTexts(rig, 1).contains(QStringLiteral("Read Out EEP Data!")));
    EXPECT_EQ(RequestsOf(rig.model(1)), before);
    EXPECT_EQ(rig.host.channel(1).PendingOp, PendIdle);
    EXPECT_FALSE(rig.host.channel(1).Busy);
}

TEST(HostEndToEnd, ReadIsRefusedWhileChannelOneIsBusy) {
    Rig rig(4);
    ASSERT_TRUE(rig.Start());
    // Channel 1 has to stay busy through both commands below. Since its answer is dropped, a
    // running timer could release it by a time-out in the middle of the test.
    rig.host.timer().stop();
    rig.model(1).dropNextAnswers();
    rig.commands.SpdBtnBlankClick();
    ASSERT_TRUE(WaitFor([&] { return !rig.host.channel(4).Busy && rig.UnitsQuiet(); }));
    ASSERT_TRUE(rig.host.channel(1).Busy);
    const Requests before = RequestsOf(rig.model(1));

    for (const auto command : {&Commands::SpeedButtonRDClick, &Commands::ReadChipEepData1Click}) {
        (rig.commands.*command)();
        EXPECT_TRUE(LastLine(rig).endsWith(QStringLiteral(" Please connect the device first!")));
        ASSERT_TRUE(rig.Settle(1));
        EXPECT_EQ(RequestsOf(rig.model(1)), before);
        // A refused read must leave the running blank check as it was. Were the pending operation
        // overwritten, the answer or the time-out of the earlier command would be taken for that
        // of a read.
        EXPECT_EQ(rig.host.channel(1).PendingOp, PendBlank);
        EXPECT_TRUE(rig.host.channel(1).Busy);
    }
}

TEST(HostEndToEnd, ReadChipInfoWritesProductIdAndProtection) {
    Rig rig(4);
    ASSERT_TRUE(rig.Start());
    // Only unit 2 gets a code other than zero, so a host that mixed up the channels or printed a
    // fixed value would fail on one of the four lines.
    rig.model(2).chip().setProtection(0x3C);
    rig.commands.ReadChipInfoMemory1Click();
    ASSERT_TRUE(rig.WaitIdle());
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(RequestsOf(rig.model(n)), Requests({{WireChipOp, WireReadInfo}}));
        EXPECT_EQ(ChannelTexts(rig, n).last(),
                  QStringLiteral("Read Product ID = 0x7617, Protection Code = 0x%1.")
                      .arg(n == 2 ? QStringLiteral("3C") : QStringLiteral("00")));
        ExpectGauge(rig, n, GaugeColour::Blue);
    }
}

// ---- Stand-alone mode ------------------------------------------------------------------------

namespace {

// A rig whose units hold a download and were put to work on their own by "启动烧写".
struct StandAlone : Loaded {
    explicit StandAlone(const SimKnobs& knobs = {}) : Loaded(knobs) {}
    bool Begin() {
        if (!Start())
            return false;
        // The order matters: the units can work on their own only with a downloaded image, so the
        // download has to finish before the stand-alone start is sent.
        rig.commands.SpdBtnDownLoadClick();
        if (!rig.WaitIdle())
            return false;
        rig.commands.SpdBtnEncyPrgClick();
        // The units enter stand-alone mode at the end of the download already, so the mode alone
        // does not show that the start command has been dealt with. The check for quiet units
        // covers that second exchange.
        return WaitFor([&] {
            for (int k = 1; k <= 4; ++k) {
                if (!rig.model(k).inStandAlone())
                    return false;
            }
            return rig.UnitsQuiet();
        });
    }
    // A chip in unit k's socket; waits until its reports are shown.
    bool Insert(int k) {
        // The counts are read before the chip goes in, so the wait ends on a new result, good or
        // bad, and not on one from an earlier chip. If the unit does not accept the chip, the
        // result is false at once.
        const auto shown = rig.host.channel(k).OkCount + rig.host.channel(k).NgCount;
        return rig.unit(k).InsertChip() && WaitFor([&] {
                   return rig.host.channel(k).OkCount + rig.host.channel(k).NgCount > shown &&
                          rig.UnitsQuiet();
               });
    }
};

QStringList ReadLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    // Line ends are dropped, so the result compares directly with the log's list of lines. A file
    // that cannot be opened gives an empty list, which then fails that comparison.
    QStringList lines;
    QTextStream in(&file);
    while (!in.atEnd())
        lines << in.readLine();
    return lines;
}

} // namespace

TEST(HostEndToEnd, StandAloneReportsMoveGaugesAndCounters) {
    StandAlone t;
    ASSERT_TRUE(t.Begin());
    Rig& rig = t.rig;
    for (int k = 1; k <= 4; ++k)
        EXPECT_EQ(rig.host.channel(k).PendingOp, PendStandAlone);
    // The pattern is anchored at both ends and asks for exactly eleven dots, with one run of
    // non-blank characters after "> ". Four matches mean one start line per channel.
    EXPECT_EQ(rig.host.log()
                  .lines()
                  .filter(QRegularExpression(
                      QStringLiteral("^> \\S+ 启动脱机烧写和加密/监控功能\\.{11}$")))
                  .size(),
              4);

    ASSERT_TRUE(t.Insert(1));
    // The last six lines of the channel tell the whole story of one chip. The wording, with its
    // blank before the exclamation mark, is that of channel 1; the other channels are checked
    // further down with their own.
    EXPECT_EQ(ChannelTexts(rig, 1).mid(ChannelTexts(rig, 1).size() - 6),
              QStringList({"Initial Programming Interface ....", "Chip Blank Checking....",
                           "Do Main Flash Programming....", "Do Main Flash Verification....",
                           "Progrmming Completed : Successed !", "OK=1, NG=0."}));
    EXPECT_EQ(LastLine(rig),
              QStringLiteral(">---------- Total OK Number is : 1, NG is 0 ----------"));
    ExpectGauge(rig, 1, GaugeColour::Blue);

    // A chip that fails on channel 3.
    rig.model(3).setYield(0.0);
    ASSERT_TRUE(t.Insert(3));
    const QStringList texts3 = ChannelTexts(rig, 3);
    EXPECT_TRUE(texts3.contains(QStringLiteral("Start Auto-Programming....")));
    EXPECT_FALSE(texts3.contains(QStringLiteral("Initial Programming Interface ....")));
    // For a failed chip the suffix is empty, so the line ends with the colon and a blank. The
    // count goes to NG on this channel alone.
    EXPECT_EQ(texts3.mid(texts3.size() - 2),
              QStringList({"Progrmming Completed : ", "OK=0, NG=1."}));
    ExpectGauge(rig, 3, GaugeColour::Red);
    // A good chip on channel 2 takes the suffix without the blank.
    ASSERT_TRUE(t.Insert(2));
    EXPECT_TRUE(ChannelTexts(rig, 2).contains(QStringLiteral("Progrmming Completed : Successed!")));
    const HostState& state = rig.host.state();
    // The totals add up the channels: one good chip each on 1 and 2, one bad on 3.
    EXPECT_EQ(state.TotalOk, 2u);
    EXPECT_EQ(state.TotalNg, 1u);
    EXPECT_EQ(LastLine(rig),
              QStringLiteral(">---------- Total OK Number is : 2, NG is 1 ----------"));

    // A report whose header does not sum to 0 changes nothing; the valid one sent after it
    // counts, and once it shows, the one before it has been handled too: exactly one line is
    // new. FD 40 00 00 00 00 01 C2 is "Do Main Flash Programming...." at 0 of 256.
    const QStringList before = rig.host.log().lines();
    // The eight header bytes add up to 0xFD + 0x40 + 0x01 + 0xC3 = 0x201, whose low byte is 1, so
    // this one must be ignored. With 0xC2 in the next packet the sum is 0x200 and the low byte 0.
    SendFromUnit(rig, 4, {0xFD, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC3, 0x00, 0x00});
    SendFromUnit(rig, 4, {0xFD, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC2, 0x00, 0x00});
    ASSERT_TRUE(WaitFor([&] { return rig.host.log().lineCount() > before.size(); }));
    EXPECT_EQ(rig.host.log().lines().mid(0, before.size()), before);
    EXPECT_EQ(rig.host.log().lineCount(), before.size() + 1);
    EXPECT_EQ(ChannelTexts(rig, 4).last(), QStringLiteral("Do Main Flash Programming...."));
    // Progress 0 of 256 is expected to show as position 2, not 0, so the maximum is checked beside
    // it to tell this from another scale.
    EXPECT_EQ(rig.host.gauge(4).position(), 2);
    EXPECT_EQ(rig.host.gauge(4).maximum(), 256);
    // A progress report moves the gauge but is no result: the totals stay at the three chips
    // finished before.
    EXPECT_EQ(state.TotalOk + state.TotalNg, 3u);
    EXPECT_EQ(rig.host.channel(4).PendingOp, PendStandAlone);
    EXPECT_FALSE(rig.host.channel(4).Busy);
}

// While a programmer works on its own (after a download, after "启动烧写") its gauge says so with
// the channel's counts; the first operator command on the channel takes it back, said once in
// the log, and the gauge shows its progress again.
TEST(HostEndToEnd, StandAloneShowsOnTheGaugeUntilACommandTakesTheChannelBack) {
    StandAlone t;
    // Start() rather than Begin(), because the gauge has to be looked at before the download,
    // after it, and again after the stand-alone start.
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    for (int k = 1; k <= 4; ++k)
        EXPECT_EQ(rig.host.gauge(k).text(), QString()) << k;
    rig.commands.SpdBtnDownLoadClick();
    ASSERT_TRUE(rig.WaitIdle());
    for (int k = 1; k <= 4; ++k) {
        ASSERT_TRUE(rig.model(k).inStandAlone()) << k;
        EXPECT_TRUE(rig.host.inStandAlone(k)) << k;
        EXPECT_EQ(rig.host.gauge(k).text(), QStringLiteral("Stand-alone: 0 OK, 0 NG")) << k;
    }

    rig.commands.SpdBtnEncyPrgClick();
    ASSERT_TRUE(WaitFor([&] { return rig.UnitsQuiet(); }));
    ASSERT_TRUE(t.Insert(1));
    // Changed after the first chip, so channel 1 collects one good and then two bad ones. The
    // three different texts on the gauges show that each channel displays its own counts.
    rig.model(1).setYield(0.0);
    ASSERT_TRUE(t.Insert(1));
    ASSERT_TRUE(t.Insert(1));
    ASSERT_TRUE(t.Insert(3));
    EXPECT_EQ(rig.host.gauge(1).text(), QStringLiteral("Stand-alone: 1 OK, 2 NG"));
    EXPECT_EQ(rig.host.gauge(2).text(), QStringLiteral("Stand-alone: 0 OK, 0 NG"));
    EXPECT_EQ(rig.host.gauge(3).text(), QStringLiteral("Stand-alone: 1 OK, 0 NG"));

    const auto leaving = [&rig] {
        return rig.host.log().lines().filter(QStringLiteral("leaves stand-alone mode"));
    };
    EXPECT_TRUE(leaving().isEmpty());
    rig.commands.SpdBtnBlankClick();
    ASSERT_TRUE(rig.WaitIdle());
    const QStringList lines = leaving();
    // One line per channel in channel order, so index 0 is programmer 1 and index 2 is programmer
    // 3. The lines carry the counts reached up to that moment.
    ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(
        "Programmer 1 leaves stand-alone mode for the blank command (stand-alone: 1 OK, 2 NG).")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(
        "Programmer 3 leaves stand-alone mode for the blank command (stand-alone: 1 OK, 0 NG).")))
        << lines[2].toStdString();
    // Unit and host keep their own idea of the mode. Both must have left it, otherwise the gauge
    // and the programmer would disagree.
    for (int k = 1; k <= 4; ++k) {
        EXPECT_FALSE(rig.model(k).inStandAlone()) << k;
        EXPECT_FALSE(rig.host.inStandAlone(k)) << k;
        EXPECT_EQ(rig.host.gauge(k).text(), QString()) << k;
    }
    // Once out, a further command says nothing more.
    rig.commands.SpdBtnBlankClick();
    ASSERT_TRUE(rig.WaitIdle());
    EXPECT_EQ(leaving().size(), 4);
}

// The box for a production log that cannot be written is not shown inside the receive path:
// while it is open, the channel whose result filled the log goes on delivering results.
TEST(HostEndToEnd, UnwritableProductionLogBoxLetsTheChannelGoOn) {
    StandAlone t;
    ASSERT_TRUE(t.Begin());
    Rig& rig = t.rig;
    // This folder is not created, so opening a log file in it must fail and bring up the error
    // box.
    rig.host.setStartupDirectory(rig.dir.filePath(QStringLiteral("missing")));
    // A production log is due at 2000 results. With 1999 entered by hand the very next chip
    // triggers the save.
    rig.host.state().ResultsSinceSave = 1999;
    const ChannelState& ch = rig.host.channel(2);
    bool countedWhileShown = false;
    // Runs while the box is open: it puts another chip into the same unit and waits for its
    // result. If the box were shown from inside the receive path, that result could not be counted
    // and the flag would stay false.
    rig.prompt.whileErrorShown = [&](const QString&) {
        const auto before = ch.OkCount + ch.NgCount;
        countedWhileShown = rig.unit(2).InsertChip() &&
                            WaitFor([&] { return ch.OkCount + ch.NgCount > before; }, 15000);
    };

    ASSERT_TRUE(t.Insert(2));
    ASSERT_TRUE(WaitFor([&] { return !rig.prompt.errors.isEmpty() && rig.UnitsQuiet(); }));
    ASSERT_EQ(rig.prompt.errors.size(), 1);
    EXPECT_TRUE(rig.prompt.errors[0].startsWith(QStringLiteral("Cannot create file")));
    EXPECT_TRUE(countedWhileShown);
    EXPECT_EQ(ch.OkCount, 2u);
    // The first chip brought the counter to 2000 and the save attempt reset it, although the file
    // could not be written. The chip from inside the box then made it 1.
    EXPECT_EQ(rig.host.state().ResultsSinceSave, 1u);
}

TEST(HostEndToEnd, FourThousandResultsWriteTwoProductionLogs) {
    SimKnobs knobs;
    knobs.yield = 0.9;
    StandAlone t(knobs);
    Rig& rig = t.rig;
    // Far fewer lines in memory than the run writes: the files come from the spool.
    constexpr int ViewLines = 500;
    // Set before Begin(), as is the connection below, so that the limit holds and the lines are
    // collected from the first one on.
    rig.host.log().setViewLimit(ViewLines);
    // The lines as the program shows them, one by one: the files must hold exactly these, each
    // followed by "\n", up to the line of their save.
    QStringList printed;
    QObject::connect(&rig.host.log(), &MessageLog::lineAppended,
                     [&printed](const QString& line) { printed << line; });
    auto bytesOf = [](const QStringList& lines) {
        QByteArray bytes;
        for (const QString& line : lines)
            bytes += line.toUtf8() + '\n';
        return bytes;
    };
    ASSERT_TRUE(t.Begin());
    constexpr int PerUnit = 1000;
    std::array<int, 4> inserted{};
    const HostState& state = rig.host.state();
    // The units answer at once, so the loop is turned without pausing.
    QElapsedTimer clock;
    clock.start();
    bool done = false;
    while (!done && clock.elapsed() < 300000) {
        for (int k = 1; k <= 4; ++k) {
            auto& count = inserted[static_cast<std::size_t>(k - 1)];
            // A chip is counted only when the unit accepts it; a refused one is tried again on a
            // later turn. Each unit therefore ends with exactly 1000 chips, whatever the order in
            // which they finish.
            if (count < PerUnit && rig.unit(k).InsertChip())
                ++count;
        }
        // Host and units share this thread's event loop, so one call moves both sides on.
        QCoreApplication::processEvents();
        done = state.TotalOk + state.TotalNg == 4 * PerUnit && rig.UnitsQuiet();
    }
    ASSERT_TRUE(done) << state.TotalOk + state.TotalNg << " results";

    std::uint32_t good = 0;
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        const auto& chips = rig.model(k).standAloneChips();
        ASSERT_EQ(chips.size(), std::size_t(PerUnit));
        // The unit's own record is the reference here: the chips with result 6 are those the host
        // must have counted as good, the rest as NG.
        const auto ok = static_cast<std::uint32_t>(
            std::count_if(chips.begin(), chips.end(), [](const auto& c) { return c.result == 6; }));
        EXPECT_EQ(rig.host.channel(k).OkCount, ok);
        EXPECT_EQ(rig.host.channel(k).NgCount, PerUnit - ok);
        good += ok;
    }
    EXPECT_EQ(state.TotalOk, good);
    EXPECT_EQ(state.TotalNg, 4 * PerUnit - good);
    // Makes sure that some chips did fail. With a perfect run the NG counters would be compared
    // with zero and show nothing.
    EXPECT_LT(good, 4u * PerUnit);
    EXPECT_EQ(state.ResultsSinceSave, 0u);

    // Where the 2,000th and the 4,000th result's totals lines were printed.
    const QRegularExpression totals(
        QStringLiteral("^>---------- Total OK Number is : (\\d+), NG is (\\d+) ----------$"));
    std::vector<qsizetype> saveLines;
    for (qsizetype i = 0; i < printed.size(); ++i) {
        const auto m = totals.match(printed[i]);
        if (m.hasMatch() && (m.captured(1).toInt() + m.captured(2).toInt()) % 2000 == 0)
            saveLines.push_back(i + 1);
    }
    ASSERT_EQ(saveLines.size(), 2u);

    // The files are not finished when the save returns to the caller, so the test has to wait here
    // before it lists and reads them.
    rig.host.log().WaitForFiles();
    const QStringList logs =
        QDir(rig.dir.path()).entryList({QStringLiteral("RuzUDi_*.log")}, QDir::Files, QDir::Name);
    ASSERT_EQ(logs.size(), 2);
    // Each production log holds the lines since the one before: joined in order (the clock moves
    // on, so the later save has the later name) they are the printed lines, each once.
    QByteArray joined;
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const qsizetype from = i == 0 ? 0 : saveLines[i - 1];
        const QByteArray expected = bytesOf(printed.mid(from, saveLines[i] - from));
        const QByteArray saved = test::ReadFile(rig.dir.filePath(logs[static_cast<int>(i)]));
        EXPECT_TRUE(saved == expected) << saved.size() << " bytes, expected " << expected.size();
        joined += saved;
    }
    EXPECT_TRUE(joined == bytesOf(printed.mid(0, saveLines[1])));
    // Memory and the view hold the newest lines only; the message log file at close all of them.
    EXPECT_EQ(rig.host.log().recentLines(), printed.mid(printed.size() - ViewLines));
    // lineCount() goes on counting lines that have left memory, so it equals the number printed
    // and not the view limit of 500.
    EXPECT_EQ(rig.host.log().lineCount(), printed.size());
    const QString trs = rig.host.FormClose();
    ASSERT_FALSE(trs.isEmpty());
    const QByteArray closing = test::ReadFile(trs);
    EXPECT_TRUE(closing == bytesOf(printed)) << closing.size() << " bytes";
}

// Below the stop level the disk holds every new chip command back with a line saying why, while
// the programmers already in stand-alone mode go on and their results are counted and logged;
// with space again the commands start.
TEST(HostEndToEnd, ALowDiskHoldsChipCommandsBackWhileStandAloneResultsGoOn) {
    StandAlone t;
    Rig& rig = t.rig;
    qint64 freeMB = 5000;
    // The hook replaces the real free space and refers to freeMB, so the test moves the level by
    // changing that variable. It is set before Begin(), otherwise the download could be held back
    // by the state of the real disk.
    rig.host.disk().setFreeBytes(
        [&freeMB](const QString&) { return std::optional(freeMB * DiskWatch::BytesPerMB); });
    ASSERT_TRUE(t.Begin());
    const HostState& state = rig.host.state();
    const int answersBefore = rig.model(2).counts().answers;

    freeMB = 120;
    // Called directly, so the new value is taken up now and the level can be checked before a
    // command is tried.
    rig.host.disk().Check();
    ASSERT_EQ(rig.host.disk().level(), DiskLevel::Stop);
    rig.commands.SpdBtnBlankClick();
    rig.commands.SpdBtnDownLoadClick();
    for (int n = 1; n <= 4; ++n) {
        EXPECT_FALSE(rig.host.channel(n).Busy) << n;
        EXPECT_EQ(rig.host.channel(n).PendingOp, PendStandAlone) << n;
    }
    const QStringList lines = rig.host.log().lines();
    // The low-space line comes once, for the change of level, while the refusal comes once for
    // each of the two commands and not once per channel.
    EXPECT_EQ(lines.filter(QStringLiteral("Disk space is too low: 120 MB free in ")).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("No chip command starts: 120 MB free in ")).size(), 2);
    EXPECT_TRUE(lines.last().contains(QStringLiteral("below the stop level of 300 MB")));
    ASSERT_TRUE(t.Insert(2));
    ASSERT_TRUE(t.Insert(3));
    EXPECT_EQ(state.TotalOk + state.TotalNg, 2u);
    EXPECT_TRUE(rig.host.log().lines().last().startsWith(
        QStringLiteral(">---------- Total OK Number is : ")));
    // Nothing but stand-alone reports went between host and unit meanwhile.
    EXPECT_EQ(rig.model(2).counts().answers, answersBefore);

    freeMB = 4000;
    // No Check() is called first: the command itself has to look at the disk again, find 4000 MB
    // and start. Otherwise the operator would stay locked out until the next periodic check.
    rig.commands.SpdBtnBlankClick();
    EXPECT_EQ(rig.host.disk().level(), DiskLevel::Ok);
    EXPECT_EQ(rig.host.log().lines().filter(QStringLiteral("Disk space has recovered")).size(), 1);
    EXPECT_TRUE(rig.host.channel(1).Busy);
    EXPECT_TRUE(rig.WaitIdle());
}

// ---- Channels at once ------------------------------------------------------------------------

TEST(HostEndToEnd, ChannelsRunDifferentOperationsAtOnce) {
    Loaded t;
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    // Channel 1 waits for the answer to its first block until the test gives it, however fast or
    // slow the other channels are.
    rig.host.timer().stop();
    rig.model(1).dropNextAnswers();

    rig.commands.SpdBtnProgClick();
    ASSERT_TRUE(WaitFor([&] {
        return !rig.host.channel(2).Busy && !rig.host.channel(3).Busy &&
               !rig.host.channel(4).Busy && rig.model(1).counts().dropped == 1;
    }));
    ASSERT_TRUE(rig.host.channel(1).Busy);
    ASSERT_EQ(rig.host.channel(1).PendingOp, PendProg);

    // Blank starts on the free channels only, while channel 1 goes on programming.
    rig.commands.SpdBtnBlankClick();
    EXPECT_EQ(rig.host.channel(1).PendingOp, PendProg);
    // Checked straight after the click, before any event is handled, so the answers cannot have
    // cleared the pending operation yet.
    for (const int n : {2, 3, 4})
        EXPECT_EQ(rig.host.channel(n).PendingOp, PendBlank);
    // Stands in for the answer that was dropped: a success status for the first block. From here
    // on the unit answers by itself and the transfer runs through the other 15 blocks.
    SendFromUnit(rig, 1, test::RefPacket(WireProgData, {0x00, 0x00}));
    ASSERT_TRUE(rig.WaitIdle());

    Requests prog;
    AppendBlocks(prog, WireProgData, 64);
    // Sixteen requests and no repeat of the first block: the host waited for the answer rather
    // than sending again. The flash comparison below shows that the unit had stored the block
    // although its answer was lost.
    EXPECT_EQ(RequestsOf(rig.model(1)), prog);
    EXPECT_EQ(ChannelTexts(rig, 1).last(), QStringLiteral("Programming Success!"));
    EXPECT_TRUE(SameBytes(rig.model(1).chip().flash(), HostFlash(rig)));
    ExpectGauge(rig, 1, GaugeColour::Blue);
    for (const int n : {2, 3, 4}) {
        SCOPED_TRACE(n);
        Requests both = prog;
        both.emplace_back(WireChipOp, WireBlank);
        EXPECT_EQ(RequestsOf(rig.model(n)), both);
        // These chips were programmed a moment ago, so the blank check finds data, and the gauge
        // turns red for that outcome.
        EXPECT_EQ(ChannelTexts(rig, n).last(), QStringLiteral("Chip is not blank!"));
        ExpectGauge(rig, n, GaugeColour::Red);
    }
    EXPECT_FALSE(LastLine(rig).endsWith(QStringLiteral("Please connect the device first!")));
}

TEST(HostEndToEnd, CommandWithEveryChannelBusyStartsNothing) {
    SimKnobs knobs;
    // The erase takes long enough for the second command to meet four busy channels.
    knobs.timings.eraseMs = 400;
    Rig rig(4, knobs);
    ASSERT_TRUE(rig.Start());
    rig.commands.SpdBtnEraseClick();
    ASSERT_TRUE(rig.host.channel(4).Busy);
    rig.commands.SpdBtnBlankClick();
    EXPECT_TRUE(LastLine(rig).endsWith(QStringLiteral(" Please connect the device first!")));
    ASSERT_TRUE(rig.WaitIdle());
    for (int n = 1; n <= 4; ++n) {
        // The refused command leaves no trace at the units, and the running erase still ends
        // normally on each channel.
        EXPECT_EQ(RequestsOf(rig.model(n)), Requests({{WireChipOp, WireErase}}));
        EXPECT_EQ(ChannelTexts(rig, n).last(), QStringLiteral("Chip has been erased!"));
    }
}

TEST(HostEndToEnd, RefusingGateStopsTheCommandsItNamesBeforeAnyChannel) {
    Rig rig(2);
    ASSERT_TRUE(rig.Start());
    const QString reason = QStringLiteral("Erase is held back here.");
    // A gate returns a reason to refuse or nullopt to let the command pass. It is asked with the
    // command, so one gate can hold back some commands and leave others alone, as the second half
    // of the test shows.
    rig.host.gates().add([&](OperatorCommand command) -> std::optional<QString> {
        if (command == OperatorCommand::Erase)
            return reason;
        return std::nullopt;
    });
    rig.commands.SpdBtnEraseClick();
    EXPECT_TRUE(LastLine(rig).endsWith(QStringLiteral(" ") + reason));
    for (int n = 1; n <= 2; ++n) {
        EXPECT_FALSE(rig.host.channel(n).Busy);
        // Settled before its record is read, so a packet still on its way could not be missed.
        ASSERT_TRUE(rig.Settle(n));
        EXPECT_TRUE(RequestsOf(rig.model(n)).empty());
    }
    // Another command passes the same gate.
    rig.commands.SpdBtnBlankClick();
    ASSERT_TRUE(rig.WaitIdle());
    for (int n = 1; n <= 2; ++n)
        EXPECT_EQ(RequestsOf(rig.model(n)), Requests({{WireChipOp, WireBlank}}));
}

TEST(HostEndToEnd, AutoWritesTheOnLineSerialNumberIntoImageAndChip) {
    for (const bool online : {false, true}) {
        SCOPED_TRACE(online ? "on-line S/N" : "S/N without on-line");
        Loaded t;
        ASSERT_TRUE(t.Start());
        Rig& rig = t.rig;
        ControlValues& c = rig.settings.values;
        c.CheckBoxSN = true;
        c.ChkBoxPCSN = online;
        // The bytes 78 56 34 12 are expected at 0xFF00 + 3, so at 0xFF03 to 0xFF06. Without the
        // on-line option the same settings must leave the image untouched.
        c.SNEdit = QStringLiteral("0x12345678");
        c.AddrEdit = QStringLiteral("0x0000FF00");
        rig.commands.AutoSpdBtnClick();
        ASSERT_TRUE(rig.WaitIdle());

        // The number goes three bytes past its address, low byte first.
        Bytes expected = t.image;
        if (online) {
            const Bytes number{0x78, 0x56, 0x34, 0x12};
            std::copy(number.begin(), number.end(), expected.begin() + 0xFF03);
        }
        // The host's own image is changed too, not just the data sent. The verify at the end of
        // Auto compares the chip with the host's checksums, so these must already include the
        // number.
        EXPECT_TRUE(SameBytes(HostFlash(rig), expected));
        for (int n = 1; n <= 4; ++n) {
            SCOPED_TRACE(n);
            EXPECT_TRUE(SameBytes(rig.model(n).chip().flash(), expected));
            EXPECT_EQ(ChannelTexts(rig, n).last(), QStringLiteral("Main Data verify success!"));
        }
    }
}

TEST(HostEndToEnd, StandAloneStartWithThreePortsLeavesChannelFourAlone) {
    Loaded t({}, 3);
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    rig.commands.SpdBtnDownLoadClick();
    ASSERT_TRUE(rig.WaitIdle());
    // Clears what the download left in the record, so that the next entry can only come from the
    // stand-alone start.
    for (int k = 1; k <= 3; ++k)
        rig.model(k).clearRecord();
    const std::uint8_t devices = rig.host.state().DeviceCount;

    rig.commands.SpdBtnEncyPrgClick();
    ASSERT_TRUE(WaitFor([&] {
        return !rig.model(1).received().empty() && !rig.model(2).received().empty() &&
               !rig.model(3).received().empty();
    }));
    const QStringList starts =
        rig.host.log().lines().filter(QStringLiteral(" 启动脱机烧写和加密/监控功能..........."));
    EXPECT_EQ(starts.size(), 3);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(rig.Settle(k));
        const auto& received = rig.model(k).received();
        ASSERT_EQ(RequestsOf(rig.model(k)).size(), 1u);
        EXPECT_EQ(received.front().command, WireStandAlone);
        EXPECT_EQ(received.front().guard, WireGuard);
        EXPECT_TRUE(rig.host.port(k).isOpen());
        EXPECT_EQ(rig.host.channel(k).PendingOp, PendStandAlone);
        EXPECT_TRUE(rig.host.channel(k).DeviceFound);
        EXPECT_FALSE(rig.host.channel(k).Busy);
        EXPECT_EQ(rig.host.gauge(k).position(), 0);
    }
    // Channel 4 has no port in this rig. It must not be marked as working on its own, and its port
    // must not be opened by the attempt.
    EXPECT_EQ(rig.host.channel(4).PendingOp, PendIdle);
    EXPECT_FALSE(rig.host.port(4).isOpen());
    EXPECT_EQ(rig.host.state().DeviceCount, devices);

    // No time-out runs for a channel working on its own.
    rig.host.timer().stop();
    // Twice the time-out. A channel in stand-alone mode has a pending operation but is not busy,
    // and the tracker has to leave such a channel alone.
    for (int tick = 0; tick < 2 * StepTicks; ++tick)
        rig.host.tracker().Timer1Timer();
    EXPECT_FALSE(ChannelTexts(rig, 1).contains(QStringLiteral("Operation Time Out!")));
}

// ---- Host level --------------------------------------------------------------------------------

TEST(HostEndToEnd, FormCloseWritesTheMessageLogOnlyAboveSixLines) {
    for (const int lines : {6, 7}) {
        SCOPED_TRACE(lines);
        Rig rig(4);
        ASSERT_TRUE(rig.Start());
        // Drops the lines written at start-up, so the number of lines is exactly the one under
        // test: 6 are too few for a file, 7 are enough.
        rig.host.log().Clear();
        for (int i = 0; i < lines; ++i)
            rig.host.log().InfoMsg(QStringLiteral("line %1").arg(i));
        const QString spool = rig.host.log().spoolPath();
        ASSERT_TRUE(QFile::exists(spool));
        const QString path = rig.host.FormClose();
        // Closed with its log saved (or too short to save): nothing left for the next start.
        EXPECT_FALSE(QFile::exists(spool));
        const QStringList files =
            QDir(rig.dir.path()).entryList({QStringLiteral("TRS_*.log")}, QDir::Files);
        if (lines == 6) {
            EXPECT_TRUE(path.isEmpty());
            EXPECT_TRUE(files.isEmpty());
        } else {
            ASSERT_EQ(files.size(), 1);
            EXPECT_EQ(QFileInfo(path).fileName(), files.front());
            EXPECT_EQ(ReadLines(path), rig.host.log().lines());
        }
        for (int n = 1; n <= 4; ++n)
            EXPECT_FALSE(rig.host.port(n).isOpen());
        // Closing twice writes nothing more.
        EXPECT_TRUE(rig.host.FormClose().isEmpty());
    }
}

// The last words of a stuck program go into the spool the log writes to at that moment: after a
// clear, the new one.
TEST(HostEndToEnd, TheLastWordsGoIntoTheSpoolOfTheMoment) {
    Loaded t({}, 1);
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    rig.unit(1).holdAfter(0);
    rig.commands.SpdBtnBlankClick();
    ASSERT_TRUE(rig.host.lastWords().armed(1));
    const QString before = rig.host.log().spoolPath();
    rig.host.log().Clear();
    const QString spool = rig.host.log().spoolPath();
    ASSERT_NE(spool, before);
    // Without a records sink only the lines go out.
    rig.host.lastWords().HandOver(QStringLiteral("a test ended it"), 5000);
    const QRegularExpression line(
        QStringLiteral("^> \\S+ Chip 1 : Operation aborted: a test ended it\\.$"));
    EXPECT_EQ(ReadLines(spool).filter(line).size(), 1) << ReadLines(spool).join('\n').toStdString();
    rig.unit(1).release();
    ASSERT_TRUE(rig.WaitIdle());
}

TEST(HostEndToEnd, FormCloseIntoAnUnwritableDirectoryReportsOnStandardError) {
    Rig rig(1);
    ASSERT_TRUE(rig.Start());
    // A folder below a plain file cannot exist, whoever runs the test.
    QFile blocker(rig.dir.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    rig.host.setStartupDirectory(rig.dir.filePath(QStringLiteral("plain/sub")));
    for (int i = 0; i < 10; ++i)
        rig.host.log().InfoMsg(QStringLiteral("line %1").arg(i));
    const QString spool = rig.host.log().spoolPath();
    // The capture encloses just the closing of the host, so what it holds can be put down to
    // FormClose().
    testing::internal::CaptureStderr();
    const QString path = rig.host.FormClose();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(path.isEmpty());
    // The log was not saved: its spool stays for the next start.
    EXPECT_TRUE(QFile::exists(spool));
    EXPECT_NE(err.find("The message log could not be written"), std::string::npos) << err;
    // The failure goes to standard error and no box is shown, as a box would hold up the closing
    // of the program.
    EXPECT_TRUE(rig.prompt.allMessages().isEmpty());
}

namespace {

// A command with the name shown by SCOPED_TRACE. The pointer to member lets one loop press each
// button on whatever rig the test has built.
struct NamedCommand {
    const char* name;
    void (Commands::*run)();
};

// Commands that work on the loaded image and must refuse without one. A new command of this kind
// belongs in this list and in ChipCommands.
const NamedCommand DataCommands[] = {
    {"Download", &Commands::SpdBtnDownLoadClick},
    {"Auto", &Commands::AutoSpdBtnClick},
    {"Prog", &Commands::SpdBtnProgClick},
    {"Verify", &Commands::SpdBtnVerifyClick},
    {"Write EEP Data", &Commands::WriteChipEepData1Click},
    {"Verify EEP Data", &Commands::VerifyChipEEPData1Click},
};

// Commands that talk to a chip, with or without an image. They share the checks for a connected
// device and for valid settings, which the tests below run over this whole table.
const NamedCommand ChipCommands[] = {
    {"Download", &Commands::SpdBtnDownLoadClick},
    {"Auto", &Commands::AutoSpdBtnClick},
    {"Blank", &Commands::SpdBtnBlankClick},
    {"Erase", &Commands::SpdBtnEraseClick},
    {"Prog", &Commands::SpdBtnProgClick},
    {"Verify", &Commands::SpdBtnVerifyClick},
    {"Verify EEP Data", &Commands::VerifyChipEEPData1Click},
    {"Write EEP Data", &Commands::WriteChipEepData1Click},
    {"Read Chip Info Memory", &Commands::ReadChipInfoMemory1Click},
    {"Protect", &Commands::ProtectChip1Click},
    {"Read", &Commands::SpeedButtonRDClick},
    {"Read EEP Data", &Commands::ReadChipEepData1Click},
};

// Everything the units received apart from probes, once every line has settled.
std::size_t RequestsReceived(Rig& rig) {
    std::size_t total = 0;
    for (int k = 1; k <= rig.provider.unitCount(); ++k) {
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns
        // nothing, and this one returns the count.
        EXPECT_TRUE(rig.Settle(k)) << "unit " << k;
        total += RequestsOf(rig.model(k)).size();
    }
    return total;
}

} // namespace

TEST(HostEndToEnd, CommandsThatNeedDataRefuseWithoutAnImage) {
    Rig rig(4);
    ASSERT_TRUE(rig.Start());
    const std::size_t before = RequestsReceived(rig);
    for (const NamedCommand& c : DataCommands) {
        SCOPED_TRACE(c.name);
        rig.prompt.clearMessages();
        // Hides the request count of the same name outside the loop. This one holds the log lines
        // before the command, while the outer one is compared after the loop.
        const QStringList before = rig.host.log().lines();
        (rig.commands.*c.run)();
        EXPECT_EQ(rig.prompt.informations, QStringList({"Please load object file!"}));
        EXPECT_EQ(rig.host.log().lines(), before);
        EXPECT_TRUE(rig.ChannelsIdle());
    }
    EXPECT_EQ(RequestsReceived(rig), before);
}

TEST(HostEndToEnd, CommandsWithoutAProgrammerSayConnectFirst) {
    Rig rig(0);
    ASSERT_TRUE(rig.Start());
    // The image is loaded so that the commands needing data get past that check and the missing
    // device is the one reason left to refuse.
    ASSERT_TRUE(rig.LoadImage(RandomBytes(FlashBytes, 3)));
    ASSERT_EQ(rig.host.state().DeviceCount, 0);
    for (const NamedCommand& c : ChipCommands) {
        SCOPED_TRACE(c.name);
        (rig.commands.*c.run)();
        EXPECT_TRUE(LastLine(rig).endsWith(QStringLiteral(" Please connect the device first!")));
        EXPECT_TRUE(rig.ChannelsIdle());
        EXPECT_TRUE(rig.prompt.allMessages().isEmpty());
    }
}

TEST(HostEndToEnd, InvalidGainTextBlocksEveryChipCommand) {
    Rig rig(4);
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.LoadImage(RandomBytes(FlashBytes, 3)));
    rig.settings.values.GainEdit = QStringLiteral("1z");
    const std::size_t before = RequestsReceived(rig);
    for (const NamedCommand& c : ChipCommands) {
        SCOPED_TRACE(c.name);
        rig.prompt.clearMessages();
        (rig.commands.*c.run)();
        // Exactly one error for each command, since the messages are cleared at the top of the
        // loop. The settings are read before a channel is touched, so nothing is left pending.
        EXPECT_EQ(rig.prompt.errors, QStringList({"'1z' is not a valid integer value"}));
        EXPECT_TRUE(rig.ChannelsIdle());
        for (int n = 1; n <= 4; ++n)
            EXPECT_EQ(rig.host.channel(n).PendingOp, PendIdle);
    }
    EXPECT_EQ(RequestsReceived(rig), before);
}

// A number that would land beside the chip would never reach it: Auto and Prog refuse to run.
TEST(HostEndToEnd, OnLineSerialNumberOutsideTheChipStartsNoChannel) {
    Loaded t;
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    ControlValues& c = rig.settings.values;
    c.CheckBoxSN = true;
    c.ChkBoxPCSN = true;
    // The number goes three bytes past this address, so it would start at 0xFFFE + 3 = 0x10001,
    // just behind the 64 KB of the chip. The last check of the test looks at that very byte in the
    // host's larger buffer.
    c.AddrEdit = QStringLiteral("0x0000FFFE");
    const std::size_t before = RequestsReceived(rig);
    for (const auto command : {&Commands::AutoSpdBtnClick, &Commands::SpdBtnProgClick}) {
        (rig.commands.*command)();
        EXPECT_TRUE(LastLine(rig).contains(QStringLiteral("out of the chip range")))
            << LastLine(rig).toStdString();
        EXPECT_TRUE(rig.ChannelsIdle());
    }
    EXPECT_EQ(RequestsReceived(rig), before);
    EXPECT_TRUE(SameBytes(HostFlash(rig), t.image));
    EXPECT_EQ(rig.host.images().Main[0x10001], 0xFF);
}

// A [Protocol] setting of the wrong shape is named once at start-up, right after the greeting,
// and the units, which know only the firmware's values, still take the host's commands.
TEST(HostEndToEnd, MalformedProtocolSettingIsLoggedAtStartUp) {
    // Has to come before the rig: the settings file must be in place when the host reads it at
    // start-up, and the folder has to outlive the host.
    test::UserSettingsFolder settings;
    ASSERT_TRUE(settings.isValid());
    // The guard given here has four bytes where the wire uses the five of WireGuard, so it has the
    // wrong shape. The units entering stand-alone mode at the end show that the host went on with
    // a guard they accept.
    ASSERT_TRUE(settings.WriteIni("[Protocol]\nGuardValue=514C4744\nScrambleWord=5AC3\n"));

    Loaded t;
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    const QStringList& lines = rig.host.log().lines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("Hello Corvex718TRS User!------")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("GuardValue \"514C4744\"")))
        << lines[1].toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("[Protocol]")).size(), 1);

    rig.commands.SpdBtnDownLoadClick();
    ASSERT_TRUE(rig.WaitIdle());
    for (int n = 1; n <= 4; ++n)
        EXPECT_TRUE(rig.model(n).inStandAlone()) << n;
}

TEST(HostEndToEnd, AutoSucceedsThroughLineNoiseAndRandomChunking) {
    // Noise without END in front of every frame; then also a garbled frame in front of that
    // noise, whose closing END the noise runs on from.
    for (const bool garbled : {false, true}) {
        SCOPED_TRACE(garbled ? "garbled frames and noise" : "noise");
        Loaded t;
        ASSERT_TRUE(t.Start());
        Rig& rig = t.rig;
        for (int k = 1; k <= 4; ++k) {
            // Both faults are set on the units after the start, so discovery runs on a clean line
            // and the noise meets the Auto sequence alone.
            rig.model(k).setInterFrameNoise(23, 9);
            rig.model(k).setRandomChunks(37);
            rig.model(k).setGarbledFrames(garbled);
        }
        rig.commands.AutoSpdBtnClick();
        ASSERT_TRUE(rig.WaitIdle(60000));
        for (int n = 1; n <= 4; ++n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(ChannelTexts(rig, n).last(), QStringLiteral("Main Data verify success!"));
            // Noise between frames has to be dropped silently. Were it taken for a packet, it
            // would fail the CRC and end the run with this message.
            EXPECT_FALSE(ChannelTexts(rig, n).contains(QStringLiteral("Packet checksum error!")));
            EXPECT_TRUE(SameBytes(rig.model(n).chip().flash(), HostFlash(rig)));
            ExpectGauge(rig, n, GaugeColour::Blue);
        }
        EXPECT_EQ(rig.host.state().OnlineCounter, 4u);
    }
}

// One answer of the automatic sequence comes without any payload on three of four channels:
// each of them fails at that step, whatever the CRC bytes behind the header hold.
TEST(HostEndToEnd, AnswerWithoutPayloadFailsItsChannelInAuto) {
    Loaded t;
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    // A unit reports a packet once it has answered it, so the fault is set one request early.
    rig.model(1).emptyNextAnswers(); // the blank check
    QObject::connect(&rig.unit(2), &sim::UnitRunner::packetReceived,
                     [&](const sim::ReceivedPacket& p) {
                         // Armed when block 4 has been answered, so the empty answer is the one to
                         // block 8. The host therefore sent blocks 0, 4 and 8 and nothing after
                         // them.
                         if (p.command == WireProgData && p.parameter == 4)
                             rig.model(2).emptyNextAnswers(); // block 8
                     });
    QObject::connect(&rig.unit(3), &sim::UnitRunner::packetReceived,
                     [&](const sim::ReceivedPacket& p) {
                         // Block 60 is the last of the 16, so the next request is the verify, and
                         // its answer is the one that comes empty.
                         if (p.command == WireProgData && p.parameter == 60)
                             rig.model(3).emptyNextAnswers(); // the verify
                     });
    rig.commands.AutoSpdBtnClick();
    ASSERT_TRUE(rig.WaitIdle());

    Requests blankOnly{{WireChipOp, WireBlank}};
    EXPECT_EQ(RequestsOf(rig.model(1)), blankOnly);
    Requests threeBlocks = blankOnly;
    AppendBlocks(threeBlocks, WireProgData, 12);
    EXPECT_EQ(RequestsOf(rig.model(2)), threeBlocks);
    EXPECT_FALSE(ChannelTexts(rig, 1).contains(QStringLiteral("Current Chip is blank!")));
    for (const int n : {1, 2, 3}) {
        SCOPED_TRACE(n);
        const QStringList texts = ChannelTexts(rig, n);
        EXPECT_EQ(texts.last(), QStringLiteral("Data packet error"));
        EXPECT_FALSE(texts.contains(QStringLiteral("Main Data verify success!")));
        ExpectGauge(rig, n, GaugeColour::Red);
    }
    EXPECT_EQ(ChannelTexts(rig, 4).last(), QStringLiteral("Main Data verify success!"));
    ExpectGauge(rig, 4, GaugeColour::Blue);
    // Only channel 4 got through its verify, so it alone is counted; a channel that failed at any
    // of the three steps must not add to the counter.
    EXPECT_EQ(rig.host.state().OnlineCounter, 1u);
}
