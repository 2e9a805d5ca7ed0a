// The window's commands on the core (RunWindowCommand): each chip command, run as the window
// runs it, must reach the operation it names, which shows in the first packet the simulated
// units receive; the file commands open the dialog of their own kind and act on their own image;
// Fresh, Find Device and Exit act on the ports. Wire codes are written out here.
#include "HostRig.h"
#include "ObjectText.h"

#include "WindowCommands.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <optional>
#include <set>

using namespace corvex;
using namespace hostrig;

namespace {

struct FirstPacket {
    std::uint8_t command;
    std::optional<std::uint16_t> parameter; // none where it varies (random, guard value)
};

struct ChipRow {
    const char* name;
    WindowCommand command;
    FirstPacket first;
    std::set<int> units; // the units that receive it; the others receive nothing
};

const std::set<int> AllUnits{1, 2, 3, 4};

const ChipRow ChipRows[] = {
    {"Download", WindowCommand::Download, {83, std::nullopt}, AllUnits},
    {"Auto", WindowCommand::Auto, {147, 5}, AllUnits},
    {"Blank", WindowCommand::Blank, {147, 5}, AllUnits},
    {"Erase", WindowCommand::Erase, {147, 3}, AllUnits},
    {"Prog", WindowCommand::Prog, {149, 0}, AllUnits},
    {"Verify", WindowCommand::Verify, {147, 9}, AllUnits},
    {"Protect Chip", WindowCommand::ProtectChip, {147, 48}, AllUnits},
    {"Read Chip Info Memory", WindowCommand::ReadInfo, {147, 80}, AllUnits},
    {"Write EEP Data", WindowCommand::WriteEep, {153, 0}, AllUnits},
    {"Verify EEP Data", WindowCommand::VerifyEep, {147, 10}, AllUnits},
    {"Read", WindowCommand::Read, {155, 0}, {1}},
    {"Read EEP Data", WindowCommand::ReadEep, {157, 0}, {1}},
    {"启动烧写", WindowCommand::StandAlone, {138, std::nullopt}, AllUnits},
    {"Find Device", WindowCommand::FindDevice, {61, 0}, AllUnits},
};

// A started rig with an image and EEP data loaded, so that every command has what it needs.
struct Ready {
    Ready() {
        ok = rig.Start() && rig.LoadImage(RandomBytes(FlashBytes, 21));
        rig.SetEep(RandomBytes(EepBytes, 22));
        rig.settings.values.ChkBoxEep = true;
        for (int k = 1; k <= 4; ++k)
            before[static_cast<std::size_t>(k - 1)] = rig.model(k).received().size();
    }
    // What unit k received after the set-up.
    std::vector<sim::ReceivedPacket> Since(int k) {
        const auto& all = rig.model(k).received();
        return {all.begin() + static_cast<std::ptrdiff_t>(before[static_cast<std::size_t>(k - 1)]),
                all.end()};
    }
    void Run(WindowCommand command) {
        RunWindowCommand(command, rig.host, rig.commands, [this] { ++windowCloses; });
    }

    Rig rig{4};
    bool ok = false;
    std::array<std::size_t, 4> before{};
    int windowCloses = 0;
};

} // namespace

TEST(WindowCommands, EachChipCommandSendsItsOwnFirstPacket) {
    for (const ChipRow& row : ChipRows) {
        SCOPED_TRACE(row.name);
        Ready t;
        ASSERT_TRUE(t.ok);
        t.Run(row.command);
        ASSERT_TRUE(WaitFor([&] {
            for (const int k : row.units) {
                if (t.Since(k).empty())
                    return false;
            }
            return true;
        }));
        for (int k = 1; k <= 4; ++k) {
            SCOPED_TRACE(k);
            if (!row.units.count(k)) {
                // Read and Read EEP Data work on channel 1 only.
                ASSERT_TRUE(t.rig.Settle(k));
                EXPECT_EQ(t.Since(k).size(), 1u) << "only the barrier's probe";
                continue;
            }
            const sim::ReceivedPacket first = t.Since(k).front();
            EXPECT_EQ(first.command, row.first.command);
            if (row.first.parameter) {
                EXPECT_EQ(first.parameter, *row.first.parameter);
            }
        }
        EXPECT_EQ(t.windowCloses, 0);
        ASSERT_TRUE(t.rig.WaitIdle());
    }
}

TEST(WindowCommands, FreshClosesThePortsAndExitClosesThemBeforeTheWindow) {
    {
        Ready t;
        ASSERT_TRUE(t.ok);
        t.Run(WindowCommand::Fresh);
        for (int n = 1; n <= 4; ++n) {
            EXPECT_FALSE(t.rig.host.port(n).isOpen()) << n;
            EXPECT_FALSE(t.rig.host.channel(n).DeviceFound) << n;
        }
        EXPECT_EQ(t.rig.host.portList().count(), 4);
        EXPECT_EQ(t.windowCloses, 0);
    }
    {
        Ready t;
        ASSERT_TRUE(t.ok);
        int closed = 0;
        bool portsClosedFirst = false;
        QString log;
        RunWindowCommand(WindowCommand::Exit, t.rig.host, t.rig.commands, [&] {
            ++closed;
            portsClosedFirst = true;
            for (int n = 1; n <= 4; ++n)
                portsClosedFirst = portsClosedFirst && !t.rig.host.port(n).isOpen();
            // The window's closing saves the message log.
            log = t.rig.host.FormClose();
        });
        EXPECT_EQ(closed, 1);
        EXPECT_TRUE(portsClosedFirst);
        EXPECT_TRUE(QFile::exists(log)) << log.toStdString();
    }
}

TEST(WindowCommands, FileCommandsUseTheirOwnDialogAndImage) {
    Ready t;
    ASSERT_TRUE(t.ok);
    Rig& rig = t.rig;
    const QString first = rig.dir.filePath(QStringLiteral("first.hex"));
    const QString more = rig.dir.filePath(QStringLiteral("more.hex"));
    const QString eepIn = rig.dir.filePath(QStringLiteral("eep-in.bin"));
    ASSERT_TRUE(test::WriteFile(first, test::IntelData(0x0000, {0x11, 0x12}) + test::IntelEof()));
    ASSERT_TRUE(test::WriteFile(more, test::IntelData(0x0100, {0x21, 0x22}) + test::IntelEof()));
    ASSERT_TRUE(test::WriteFile(eepIn, QByteArray("\x31\x32\x33", 3)));
    const auto& main = rig.host.images().Main;
    const auto& eep = rig.host.images().Eep;

    // Load replaces the image; Load More adds to it.
    rig.prompt.openAnswers = {first, more};
    t.Run(WindowCommand::Load);
    EXPECT_EQ(main[0x0000], 0x11);
    EXPECT_EQ(main[0x0100], 0xFF);
    t.Run(WindowCommand::LoadMore);
    EXPECT_EQ(main[0x0000], 0x11);
    EXPECT_EQ(main[0x0101], 0x22);
    EXPECT_EQ(rig.prompt.openCalls, 2);

    rig.prompt.openAnswers = {eepIn};
    t.Run(WindowCommand::LoadEep);
    EXPECT_EQ(rig.prompt.openCalls, 3);
    EXPECT_EQ(eep[0], 0x31);
    EXPECT_EQ(eep[2], 0x33);
    EXPECT_EQ(main[0x0000], 0x11);

    const QString mainOut = rig.dir.filePath(QStringLiteral("main-out.bin"));
    const QString eepOut = rig.dir.filePath(QStringLiteral("eep-out.bin"));
    rig.prompt.saveAnswers = {mainOut, eepOut};
    t.Run(WindowCommand::SaveFile);
    t.Run(WindowCommand::SaveEep);
    EXPECT_EQ(rig.prompt.saveCalls, 2);
    const QByteArray savedMain = test::ReadFile(mainOut);
    const QByteArray savedEep = test::ReadFile(eepOut);
    ASSERT_EQ(savedMain.size(), static_cast<qsizetype>(FlashBytes));
    EXPECT_EQ(savedMain.left(2), QByteArray("\x11\x12"));
    ASSERT_EQ(savedEep.size(), static_cast<qsizetype>(EepBytes));
    EXPECT_EQ(savedEep.left(3), QByteArray("\x31\x32\x33"));

    // Each save says which file it wrote, in its own words.
    EXPECT_EQ(
        rig.prompt.informations,
        QStringList({QStringLiteral("File \"%1\" has saved").arg(mainOut),
                     QStringLiteral("EEP dtat has been saved to file of \"%1\"!").arg(eepOut)}));
    EXPECT_TRUE(rig.prompt.errors.isEmpty()) << rig.prompt.errors.join(u'\n').toStdString();
    // No file command talks to the programmers.
    for (int k = 1; k <= 4; ++k)
        EXPECT_TRUE(t.Since(k).empty()) << k;
}
