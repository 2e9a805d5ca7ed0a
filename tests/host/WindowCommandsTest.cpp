// The window's commands on the core (RunWindowCommand): each chip command, run as the window
// runs it, must do what it names and nothing another command does. Auto and Blank send the same
// first packet, so a command is told by everything the simulated units receive from it until the
// channels are idle, and by the command its chip results name; the file commands open the dialog
// of their own kind and act on their own image; Fresh, Find Device and Exit act on the ports.
// Wire codes are written out here.
#include "HostRig.h"
#include "ObjectText.h"
#include "UnitRequests.h"

#include "WindowCommands.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

using namespace corvex;
using namespace hostrig;

namespace {

using test::Blocks;
using test::Join;
using test::Show;
using Requests = test::UnitRequests;

// The chip commands with "Program EEP Data" ticked, on units holding blank chips: 64 KB of flash
// are 16 blocks, 8 KB of EEP 2. A blank chip fails the flash verify, so Verify ends there.
const Requests Blank{{147, 5}};
const Requests Download =
    Join({{{83, std::nullopt}}, Blocks(85, 16), Blocks(90, 2), {{138, std::nullopt}}});
const Requests AutoRun = Join({Blank, Blocks(149, 16), Blocks(153, 2), {{147, 9}}});

struct ChipRow {
    const char* name;
    WindowCommand command;
    std::map<int, Requests> requests;      // per unit; the units not named receive nothing
    std::optional<OperatorCommand> result; // what the chip results name (none: no results)
};

const ChipRow ChipRows[] = {
    {"Download",
     WindowCommand::Download,
     {{1, Download}, {2, Download}, {3, Download}, {4, Download}},
     OperatorCommand::Download},
    {"Auto",
     WindowCommand::Auto,
     {{1, AutoRun}, {2, AutoRun}, {3, AutoRun}, {4, AutoRun}},
     OperatorCommand::Auto},
    {"Blank",
     WindowCommand::Blank,
     {{1, Blank}, {2, Blank}, {3, Blank}, {4, Blank}},
     OperatorCommand::Blank},
    {"Erase",
     WindowCommand::Erase,
     {{1, {{147, 3}}}, {2, {{147, 3}}}, {3, {{147, 3}}}, {4, {{147, 3}}}},
     OperatorCommand::Erase},
    // Channel 1 goes on to the EEP after the flash; the others only inside Auto.
    {"Prog",
     WindowCommand::Prog,
     {{1, Join({Blocks(149, 16), Blocks(153, 2)})},
      {2, Blocks(149, 16)},
      {3, Blocks(149, 16)},
      {4, Blocks(149, 16)}},
     OperatorCommand::Prog},
    {"Verify",
     WindowCommand::Verify,
     {{1, {{147, 9}}}, {2, {{147, 9}}}, {3, {{147, 9}}}, {4, {{147, 9}}}},
     OperatorCommand::Verify},
    {"Protect Chip",
     WindowCommand::ProtectChip,
     {{1, {{147, 48}, {134, std::nullopt}}},
      {2, {{147, 48}, {134, std::nullopt}}},
      {3, {{147, 48}, {134, std::nullopt}}},
      {4, {{147, 48}, {134, std::nullopt}}}},
     OperatorCommand::Protect},
    {"Read Chip Info Memory",
     WindowCommand::ReadInfo,
     {{1, {{147, 80}}}, {2, {{147, 80}}}, {3, {{147, 80}}}, {4, {{147, 80}}}},
     OperatorCommand::ReadInfo},
    {"Write EEP Data",
     WindowCommand::WriteEep,
     {{1, Blocks(153, 2)}, {2, Blocks(153, 2)}, {3, Blocks(153, 2)}, {4, Blocks(153, 2)}},
     OperatorCommand::EepWrite},
    {"Verify EEP Data",
     WindowCommand::VerifyEep,
     {{1, {{147, 10}}}, {2, {{147, 10}}}, {3, {{147, 10}}}, {4, {{147, 10}}}},
     OperatorCommand::EepVerify},
    {"Read", WindowCommand::Read, {{1, Blocks(155, 16)}}, OperatorCommand::Read},
    {"Read EEP Data", WindowCommand::ReadEep, {{1, Blocks(157, 2)}}, OperatorCommand::ReadEep},
    {"启动烧写",
     WindowCommand::StandAlone,
     {{1, {{138, std::nullopt}}},
      {2, {{138, std::nullopt}}},
      {3, {{138, std::nullopt}}},
      {4, {{138, std::nullopt}}}},
     std::nullopt},
    {"Find Device",
     WindowCommand::FindDevice,
     {{1, {{61, 0}}}, {2, {{61, 0}}}, {3, {{61, 0}}}, {4, {{61, 0}}}},
     std::nullopt},
};

// A started rig with an image and EEP data loaded, so that every command has what it needs.
struct Ready {
    Ready() {
        ok = rig.Start() && rig.LoadImage(RandomBytes(FlashBytes, 21));
        rig.SetEep(RandomBytes(EepBytes, 22));
        rig.settings.values.ChkBoxEep = true;
        for (int k = 1; k <= 4; ++k)
            before[static_cast<std::size_t>(k - 1)] = rig.model(k).received().size();
        QObject::connect(&rig.host, &ProgrammerHost::chipResult,
                         [this](const ChipEvent& e) { results.push_back(e); });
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
    std::vector<ChipEvent> results;
};

} // namespace

TEST(WindowCommands, EachChipCommandDoesWhatNoOtherDoes) {
    // The table itself tells every command apart.
    for (const ChipRow& a : ChipRows) {
        for (const ChipRow& b : ChipRows) {
            if (&a == &b)
                continue;
            EXPECT_TRUE(Show(a.requests.at(1)) != Show(b.requests.at(1)) || a.result != b.result)
                << a.name << " and " << b.name;
        }
    }
    for (const ChipRow& row : ChipRows) {
        SCOPED_TRACE(row.name);
        Ready t;
        ASSERT_TRUE(t.ok);
        t.Run(row.command);
        ASSERT_TRUE(WaitFor([&] {
            for (const auto& [k, requests] : row.requests) {
                if (t.Since(k).empty())
                    return false;
            }
            return true;
        }));
        ASSERT_TRUE(t.rig.WaitIdle());
        for (int k = 1; k <= 4; ++k) {
            SCOPED_TRACE(k);
            // A barrier: once the unit holds it, it holds everything the host sent before.
            ASSERT_TRUE(t.rig.Settle(k));
            std::vector<sim::ReceivedPacket> got = t.Since(k);
            ASSERT_FALSE(got.empty());
            got.pop_back();
            const auto expected = row.requests.find(k);
            const Requests want = expected == row.requests.end() ? Requests{} : expected->second;
            const Requests seen = test::ListedLike(got, want);
            EXPECT_EQ(Show(seen), Show(want));
        }
        // Every started channel ends with one result, which names the command that ran.
        std::set<int> channels;
        for (const ChipEvent& e : t.results) {
            EXPECT_TRUE(channels.insert(e.channel).second) << e.channel;
            ASSERT_TRUE(row.result.has_value()) << OperatorCommandName(e.command).toStdString();
            EXPECT_EQ(OperatorCommandName(e.command), OperatorCommandName(*row.result));
        }
        if (row.result) {
            EXPECT_EQ(channels.size(), row.requests.size());
        }
        EXPECT_EQ(t.windowCloses, 0);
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
