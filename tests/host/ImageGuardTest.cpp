// No image changes under an operation that works with it: while channels send or verify an image,
// every action that would change it is refused with one log line, and while channel 1 reads a
// chip back into an image, nothing sends or verifies that image. Simulated units that hold their
// answers back keep operations running for as long as each check needs, so the order of events
// is fixed whatever the machine's load. Every chip that reports success must hold exactly the
// image that was current when its command started.
#include "HostRig.h"

#include "TestFiles.h"

#include <QFile>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <span>

using namespace corvex;
using namespace hostrig;

namespace {

std::span<const std::uint8_t> HostFlash(Rig& rig) {
    return std::span<const std::uint8_t>(rig.host.images().Main).first(FlashBytes);
}
std::span<const std::uint8_t> HostEep(Rig& rig) {
    return std::span<const std::uint8_t>(rig.host.images().Eep).first(EepBytes);
}

bool Same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::ranges::equal(a, b);
}

// What each channel's command started with, and every chip result since.
class StartImages {
public:
    explicit StartImages(Rig& rig) : m_rig(rig) {
        QObject::connect(&rig.commands, &Commands::channelStarted, [this](int n) {
            Start& start = m_starts[static_cast<std::size_t>(n - 1)];
            start.main.assign(HostFlash(m_rig).begin(), HostFlash(m_rig).end());
            // A channel with a number of its own is sent the image with that number laid over.
            m_rig.host.channel(n).Patch.LayOver(start.main, 0);
            start.eep.assign(HostEep(m_rig).begin(), HostEep(m_rig).end());
        });
        QObject::connect(&rig.host, &ProgrammerHost::chipResult,
                         [this](const ChipEvent& event) { results.push_back(event); });
    }

    // Each good chip of a command that programs holds the data its command started with.
    void ExpectGoodChipsHoldTheirStartImages() {
        for (const ChipEvent& event : results) {
            if (!event.ok)
                continue;
            const Start& start = m_starts[static_cast<std::size_t>(event.channel - 1)];
            const auto& chip = m_rig.model(event.channel).chip();
            const bool main =
                event.command == OperatorCommand::Auto || event.command == OperatorCommand::Prog;
            const bool eep = event.command == OperatorCommand::EepWrite ||
                             (event.command == OperatorCommand::Auto && event.eepCrc);
            if (main) {
                EXPECT_TRUE(Same(chip.flash(), start.main)) << "flash of chip " << event.channel;
            }
            if (eep) {
                EXPECT_TRUE(Same(chip.eep(), start.eep)) << "EEP of chip " << event.channel;
            }
        }
    }
    const Bytes& mainAtStart(int n) const { return m_starts[static_cast<std::size_t>(n - 1)].main; }
    // The results of one command, each expected good.
    std::vector<ChipEvent> GoodResultsOf(OperatorCommand command) const {
        std::vector<ChipEvent> of;
        for (const ChipEvent& event : results) {
            if (event.command != command)
                continue;
            EXPECT_TRUE(event.ok) << "channel " << event.channel;
            of.push_back(event);
        }
        return of;
    }

    std::vector<ChipEvent> results;

private:
    struct Start {
        Bytes main;
        Bytes eep;
    };
    Rig& m_rig;
    std::array<Start, ChannelCount> m_starts;
};

// The action, refused: exactly one new log line, which says so, and both images as they were.
void ExpectRefused(Rig& rig, const std::function<void()>& action, const QString& line) {
    const Bytes main(HostFlash(rig).begin(), HostFlash(rig).end());
    const Bytes eep(HostEep(rig).begin(), HostEep(rig).end());
    const qsizetype before = rig.host.log().lineCount();
    action();
    const QStringList lines = rig.host.log().lines();
    ASSERT_EQ(lines.size(), before + 1) << lines.mid(before).join('\n').toStdString();
    EXPECT_TRUE(lines.last().endsWith(line)) << lines.last().toStdString();
    EXPECT_TRUE(Same(HostFlash(rig), main));
    EXPECT_TRUE(Same(HostEep(rig), eep));
}

QString WriteFileIn(Rig& rig, const QString& name, const Bytes& bytes) {
    const QString path = rig.dir.filePath(name);
    EXPECT_TRUE(test::WriteFile(path, QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<qsizetype>(bytes.size()))));
    return path;
}

// A command as the operator gives it, with the caption its refusal line names.
struct NamedCommand {
    const char* caption;
    std::function<void()> give;
};

void ExpectEachRefused(Rig& rig, std::initializer_list<NamedCommand> commands,
                       const QString& reason) {
    for (const NamedCommand& c : commands)
        ExpectRefused(rig, c.give, QString::fromLatin1(c.caption) + " refused: " + reason);
}

// Every unit holds its answers back after `transmissions` more.
void HoldUnits(Rig& rig, std::initializer_list<int> units, int transmissions) {
    for (int k : units)
        rig.unit(k).holdAfter(transmissions);
}
bool UnitsHolding(Rig& rig, std::initializer_list<int> units) {
    return WaitFor([&] {
        for (int k : units) {
            if (!rig.unit(k).holding())
                return false;
        }
        return true;
    });
}
void Release(Rig& rig, std::initializer_list<int> units) {
    for (int k : units)
        rig.unit(k).release();
}

// A started rig with an image and EEP data loaded, "Program EEP Data" ticked, and a chip in unit
// 1 that holds other data than both images (what a read-back brings in).
struct Loaded {
    Loaded() : rig(4) {}
    bool Start() {
        if (!rig.Start() || !rig.LoadImage(image))
            return false;
        rig.SetEep(eep);
        rig.settings.values.ChkBoxEep = true;
        rig.model(1).chip().reset(sim::ChipState::Programmed);
        return true;
    }
    // Channel 1 busy with a Blank check whose answer unit 1 holds back, the others idle: the
    // next command starts on channels 2 to 4 only.
    bool KeepChannelOneBusy() {
        rig.unit(1).holdAfter(0);
        rig.commands.SpdBtnBlankClick();
        return UnitsHolding(rig, {1}) && WaitFor([&] {
                   return !rig.host.channel(2).Busy && !rig.host.channel(3).Busy &&
                          !rig.host.channel(4).Busy && rig.host.channel(1).Busy;
               });
    }
    bool ChannelOneIdle() {
        Release(rig, {1});
        return WaitFor([&] { return !rig.host.channel(1).Busy && !rig.unit(1).busy(); });
    }

    Rig rig;
    Bytes image = RandomBytes(FlashBytes, 21);
    Bytes eep = RandomBytes(EepBytes, 22);
    Bytes otherImage = RandomBytes(FlashBytes, 23);
    Bytes otherEep = RandomBytes(EepBytes, 24);
};

const QString MainInUseBySenders = QStringLiteral(
    "the main image is in use by channels 2, 3 and 4 (sending or verifying it) until their "
    "operations end.");
const QString EepInUseBySenders = QStringLiteral(
    "the EEP image is in use by channels 2, 3 and 4 (sending or verifying it) until their "
    "operations end.");
const QString MainReadBack = QStringLiteral(
    "the main image is in use by channel 1 (reading a chip back into it) until its operation "
    "ends.");
const QString EepReadBack = QStringLiteral(
    "the EEP image is in use by channel 1 (reading a chip back into it) until its operation "
    "ends.");

} // namespace

// Command first: channels 2 to 4 are half-way through Auto (main image and EEP data, the on-line
// serial number patched into the image) when channel 1 is free again. Nothing may change either
// image until they end; afterwards everything may.
TEST(ImageGuard, ImagesInUseRefuseEveryChangeUntilTheirOperationsEnd) {
    Loaded t;
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    rig.settings.values.CheckBoxSN = true;
    rig.settings.values.ChkBoxPCSN = true;
    StartImages starts(rig);
    const QString otherFile = WriteFileIn(rig, QStringLiteral("other.bin"), t.otherImage);
    const QString otherEepFile = WriteFileIn(rig, QStringLiteral("other-eep.bin"), t.otherEep);

    ASSERT_TRUE(t.KeepChannelOneBusy());
    // Blank check, then six 4 KB blocks: the seventh block's answer waits.
    HoldUnits(rig, {2, 3, 4}, 7);
    rig.commands.AutoSpdBtnClick();
    ASSERT_TRUE(UnitsHolding(rig, {2, 3, 4}));
    ASSERT_TRUE(t.ChannelOneIdle());
    for (int n = 2; n <= 4; ++n)
        ASSERT_EQ(rig.host.channel(n).PendingOp, PendProg) << n;
    const std::size_t toUnitOne = rig.model(1).received().size();

    ExpectRefused(
        rig, [&] { rig.commands.SpeedButtonRDClick(); },
        QStringLiteral("Read refused: ") + MainInUseBySenders);
    ExpectRefused(
        rig, [&] { rig.commands.ReadChipEepData1Click(); },
        QStringLiteral("Read EEP Data refused: ") + EepInUseBySenders);
    ExpectRefused(
        rig,
        [&] {
            EXPECT_FALSE(rig.host.imageController().LoadFile(
                otherFile, ImageController::LoadMode::Load, QStringLiteral("0")));
        },
        QStringLiteral("Load refused: ") + MainInUseBySenders);
    ExpectRefused(
        rig,
        [&] {
            EXPECT_FALSE(rig.host.imageController().LoadFile(
                otherFile, ImageController::LoadMode::LoadMore, QStringLiteral("0")));
        },
        QStringLiteral("Load More refused: ") + MainInUseBySenders);
    ExpectRefused(
        rig, [&] { EXPECT_FALSE(rig.host.imageController().LoadEepFile(otherEepFile)); },
        QStringLiteral("Load EEP Data refused: ") + EepInUseBySenders);
    // The dialogs are not even asked.
    ExpectRefused(
        rig, [&] { rig.host.imageController().FileOpenBtnClick(); },
        QStringLiteral("Load refused: ") + MainInUseBySenders);
    ExpectRefused(
        rig, [&] { rig.host.imageController().LoadEepData1Click(); },
        QStringLiteral("Load EEP Data refused: ") + EepInUseBySenders);
    EXPECT_EQ(rig.prompt.openCalls, 0);
    // A new Auto on channel 1 would patch its serial number into the image the others send.
    ExpectEachRefused(rig,
                      {{"Auto", [&] { rig.commands.AutoSpdBtnClick(); }},
                       {"Prog", [&] { rig.commands.SpdBtnProgClick(); }}},
                      QStringLiteral("its on-line S/N patch would change the main image, and ") +
                          MainInUseBySenders);
    // The patch itself refuses too, whoever asks for it.
    ExpectRefused(
        rig, [&] { EXPECT_FALSE(rig.host.imageController().PatchSerialNumber()); },
        QStringLiteral("On-line S/N patch refused: ") + MainInUseBySenders);
    ASSERT_TRUE(rig.Settle(1));
    EXPECT_EQ(rig.model(1).received().size(), toUnitOne + 1) << "only the settling probe";

    Release(rig, {2, 3, 4});
    ASSERT_TRUE(rig.WaitIdle());
    const std::vector<ChipEvent> autos = starts.GoodResultsOf(OperatorCommand::Auto);
    EXPECT_EQ(autos.size(), 3u);
    for (const ChipEvent& event : autos)
        EXPECT_NE(event.channel, 1);
    starts.ExpectGoodChipsHoldTheirStartImages();
    // The chips hold the loaded image with the serial number patched in.
    EXPECT_FALSE(Same(starts.mainAtStart(2), t.image));
    EXPECT_TRUE(
        Same(std::span(starts.mainAtStart(2)).first(0xFFF0), std::span(t.image).first(0xFFF0)));

    // With every channel idle the image may change again.
    ASSERT_TRUE(rig.host.imageController().LoadFile(otherFile, ImageController::LoadMode::Load,
                                                    QStringLiteral("0")));
    rig.commands.SpeedButtonRDClick();
    ASSERT_TRUE(rig.WaitIdle());
    EXPECT_TRUE(Same(HostFlash(rig), rig.model(1).chip().flash()));
}

// Command first, the EEP alone: while channels 2 to 4 write EEP data, the EEP image stays as it
// is, but the main image is free: channel 1 may read its chip back into it.
TEST(ImageGuard, EepDataInUseLeavesTheMainImageFree) {
    Loaded t;
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    StartImages starts(rig);
    const QString otherEepFile = WriteFileIn(rig, QStringLiteral("other-eep.bin"), t.otherEep);

    ASSERT_TRUE(t.KeepChannelOneBusy());
    // The first of the two 4 KB EEP blocks goes through, the second's answer waits.
    HoldUnits(rig, {2, 3, 4}, 1);
    rig.commands.WriteChipEepData1Click();
    ASSERT_TRUE(UnitsHolding(rig, {2, 3, 4}));
    ASSERT_TRUE(t.ChannelOneIdle());

    ExpectRefused(
        rig, [&] { rig.commands.ReadChipEepData1Click(); },
        QStringLiteral("Read EEP Data refused: ") + EepInUseBySenders);
    ExpectRefused(
        rig, [&] { EXPECT_FALSE(rig.host.imageController().LoadEepFile(otherEepFile)); },
        QStringLiteral("Load EEP Data refused: ") + EepInUseBySenders);
    // The main image nobody uses, so a read-back may fill it.
    rig.commands.SpeedButtonRDClick();
    ASSERT_TRUE(WaitFor([&] { return !rig.host.channel(1).Busy; }));
    EXPECT_TRUE(Same(HostFlash(rig), rig.model(1).chip().flash()));

    Release(rig, {2, 3, 4});
    ASSERT_TRUE(rig.WaitIdle());
    EXPECT_EQ(starts.GoodResultsOf(OperatorCommand::EepWrite).size(), 3u);
    starts.ExpectGoodChipsHoldTheirStartImages();
    for (int k = 2; k <= 4; ++k)
        EXPECT_TRUE(Same(rig.model(k).chip().eep(), t.eep)) << k;
}

// Read first, the report's repro: channel 1 is half-way through reading its chip back when Auto
// and the other commands that send or verify the image are given. They start nothing; once the
// read-back has ended they program what was read back, unmixed.
TEST(ImageGuard, ReadBackRefusesTheCommandsThatSendItsImage) {
    Loaded t;
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    StartImages starts(rig);
    const QString otherFile = WriteFileIn(rig, QStringLiteral("other.bin"), t.otherImage);
    std::array<std::size_t, 4> received{};

    // Five of the sixteen blocks come back; the sixth waits.
    HoldUnits(rig, {1}, 5);
    rig.commands.SpeedButtonRDClick();
    ASSERT_TRUE(UnitsHolding(rig, {1}));
    for (int k = 2; k <= 4; ++k)
        received[static_cast<std::size_t>(k - 1)] = rig.model(k).received().size();

    ExpectEachRefused(rig,
                      {{"Download", [&] { rig.commands.SpdBtnDownLoadClick(); }},
                       {"Auto", [&] { rig.commands.AutoSpdBtnClick(); }},
                       {"Prog", [&] { rig.commands.SpdBtnProgClick(); }},
                       {"Verify", [&] { rig.commands.SpdBtnVerifyClick(); }}},
                      MainReadBack);
    ExpectRefused(
        rig,
        [&] {
            EXPECT_FALSE(rig.host.imageController().LoadFile(
                otherFile, ImageController::LoadMode::Load, QStringLiteral("0")));
        },
        QStringLiteral("Load refused: ") + MainReadBack);
    for (int k = 2; k <= 4; ++k) {
        ASSERT_TRUE(rig.Settle(k));
        EXPECT_EQ(rig.model(k).received().size(), received[static_cast<std::size_t>(k - 1)] + 1)
            << "unit " << k << " got only the settling probe";
    }

    Release(rig, {1});
    ASSERT_TRUE(rig.WaitIdle());
    EXPECT_TRUE(Same(HostFlash(rig), rig.model(1).chip().flash()));
    rig.commands.AutoSpdBtnClick();
    ASSERT_TRUE(rig.WaitIdle());
    const std::vector<ChipEvent> programmed = starts.GoodResultsOf(OperatorCommand::Auto);
    EXPECT_EQ(programmed.size(), 4u);
    for (const ChipEvent& event : programmed)
        EXPECT_TRUE(Same(starts.mainAtStart(event.channel), rig.model(1).chip().flash()));
    starts.ExpectGoodChipsHoldTheirStartImages();
}

// Read first, the EEP: while channel 1 reads its chip's EEP back, nothing that sends or verifies
// EEP data starts, and the EEP image takes no load; commands that leave the EEP alone run.
TEST(ImageGuard, EepReadBackRefusesTheCommandsThatSendEepData) {
    Loaded t;
    ASSERT_TRUE(t.Start());
    Rig& rig = t.rig;
    StartImages starts(rig);
    const QString otherEepFile = WriteFileIn(rig, QStringLiteral("other-eep.bin"), t.otherEep);

    HoldUnits(rig, {1}, 1);
    rig.commands.ReadChipEepData1Click();
    ASSERT_TRUE(UnitsHolding(rig, {1}));

    ExpectEachRefused(rig,
                      {{"Write EEP Data", [&] { rig.commands.WriteChipEepData1Click(); }},
                       {"Verify EEP Data", [&] { rig.commands.VerifyChipEEPData1Click(); }},
                       {"Download", [&] { rig.commands.SpdBtnDownLoadClick(); }},
                       {"Auto", [&] { rig.commands.AutoSpdBtnClick(); }}},
                      EepReadBack);
    ExpectRefused(
        rig, [&] { EXPECT_FALSE(rig.host.imageController().LoadEepFile(otherEepFile)); },
        QStringLiteral("Load EEP Data refused: ") + EepReadBack);
    // Without "Program EEP Data" Auto sends the main image only, which nobody fills.
    rig.settings.values.ChkBoxEep = false;
    rig.commands.AutoSpdBtnClick();
    for (int n = 2; n <= 4; ++n)
        EXPECT_TRUE(rig.host.channel(n).Busy) << n;

    Release(rig, {1});
    ASSERT_TRUE(rig.WaitIdle());
    EXPECT_TRUE(Same(HostEep(rig), rig.model(1).chip().eep()));
    EXPECT_EQ(starts.GoodResultsOf(OperatorCommand::Auto).size(), 3u);
    starts.ExpectGoodChipsHoldTheirStartImages();
}
