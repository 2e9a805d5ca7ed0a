// Programmers plugged in and pulled out while the host runs, end to end: simulated units on
// pseudo-terminals, linked into place under the --port paths the host watches, opened through the
// real serial-port stack. Discovery lists ports from an empty sysfs tree of the test's own, and
// the device options live in a settings file in the test's temporary folder.
#include "EventLoopWait.h"
#include "FakePrompt.h"
#include "TestEnvironment.h"

#include "Commands.h"
#include "ControlValues.h"
#include "DeviceOptions.h"
#include "HotPlug.h"
#include "PathWatcher.h"
#include "ProgrammerHost.h"
#include "PtyUnit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using namespace corvex;
using corvex::test::WaitFor;

namespace {

// Generous bounds for a loaded machine (as long as the other waits for a state allow); the host
// reacts within a poll interval of the watcher.
constexpr int FoundBoundMs = 120000;
const QString ModelName = QStringLiteral("Corvex718KLT V1.4");

class HotPlugTest : public ::testing::Test {
protected:
    void SetUp() override {
        corvex::test::EnsureCoreApp();
        if (!corvex::test::PseudoTerminalsUsable())
            GTEST_SKIP() << "no usable pseudo-terminals (/dev/ptmx) on this system";
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir().mkpath(SysfsRoot()));
        ASSERT_TRUE(QDir().mkpath(m_dir.filePath(QStringLiteral("ports"))));
    }

    // A --port path; named after the process so that serial-port lock files of tests running at
    // the same time stay apart.
    QString PortPath(int k) const {
        return m_dir.filePath(QStringLiteral("ports/unit-%1-%2").arg(::getpid()).arg(k));
    }
    QString SysfsRoot() const { return m_dir.filePath(QStringLiteral("sys")); }

    // The host as the program builds it, with ports named by path.
    void StartHost(const QStringList& ports, bool keepChannels = false) {
        m_provider = std::make_unique<SystemPortProvider>(ports, SysfsRoot());
        m_host = std::make_unique<ProgrammerHost>(m_prompt, m_settings, *m_provider);
        m_host->setOpenSettleMs(0);
        m_commands = std::make_unique<Commands>(*m_host);
        m_options = std::make_unique<DeviceOptions>(
            m_dir.filePath(QStringLiteral("corvex-programmer.ini")));
        m_options->setKeepChannels(keepChannels);
        m_host->discovery().setDeviceOptions(m_options.get());
        m_hotPlug = std::make_unique<HotPlug>(*m_host, *m_options);
        m_host->FormShow();
        m_host->setStartupDirectory(m_dir.path());
        m_hotPlug->WatchSystem(ports, false);
    }

    sim::PtyUnit& NewUnit(const sim::SimKnobs& knobs = {}) {
        m_units.push_back(std::make_unique<sim::PtyUnit>(knobs));
        EXPECT_TRUE(m_units.back()->open()) << m_units.back()->errorString().toStdString();
        return *m_units.back();
    }
    static bool Link(const sim::PtyUnit& unit, const QString& path) {
        return QFile::link(unit.devicePath(), path);
    }

    QStringList Lines() const { return m_host->log().lines(); }
    // Index of the first log line from `from` on that ends with text; -1 when none.
    int Find(const QString& text, int from = 0) const {
        const QStringList lines = Lines();
        for (int i = from; i < lines.size(); ++i) {
            if (lines[i].endsWith(text))
                return i;
        }
        return -1;
    }
    bool WaitLine(const QString& text, int from = 0) {
        return WaitFor([&] { return Find(text, from) >= 0; }, FoundBoundMs);
    }
    std::string Log() const { return Lines().join(u'\n').toStdString(); }
    static QString Found(int n) {
        return QStringLiteral(" Chip %1 : Found Device %1 : %2!").arg(n).arg(ModelName);
    }
    static QString Checking(int n, const QString& path) {
        return QStringLiteral("Checking Device %1 In %2............").arg(n).arg(path);
    }
    static QString PluggedIn(const QString& path) {
        return QStringLiteral("Device plugged in: %1").arg(path);
    }

    ChannelState& Channel(int n) { return m_host->channel(n); }

    QTemporaryDir m_dir;
    FakePrompt m_prompt;
    PlainSettingsPanel m_settings;
    std::unique_ptr<SystemPortProvider> m_provider;
    std::unique_ptr<ProgrammerHost> m_host;
    std::unique_ptr<Commands> m_commands;
    std::unique_ptr<DeviceOptions> m_options;
    std::unique_ptr<HotPlug> m_hotPlug;
    std::vector<std::unique_ptr<sim::PtyUnit>> m_units;
};

TEST_F(HotPlugTest, LinkedUnitIsFoundPulledUnitHangsUpAndComesBack) {
    const QString path = PortPath(1);
    StartHost({path});
    EXPECT_EQ(m_host->portList().count(), 0) << "nothing there at start";

    sim::PtyUnit& first = NewUnit();
    QElapsedTimer sincePlug;
    sincePlug.start();
    ASSERT_TRUE(Link(first, path));
    ASSERT_TRUE(WaitLine(Found(1))) << Log();
    std::printf("found %lld ms after the link was made\n",
                static_cast<long long>(sincePlug.elapsed()));
    // One line names the device, then the usual lines of the search.
    const int plugged = Find(PluggedIn(path));
    ASSERT_GE(plugged, 0) << Log();
    EXPECT_EQ(Find(Checking(1, path)), plugged + 1) << Log();
    EXPECT_GT(Find(Found(1)), plugged + 1) << Log();
    EXPECT_EQ(Find(PluggedIn(path), plugged + 1), -1) << "one search, one line\n" << Log();
    EXPECT_TRUE(Channel(1).DeviceFound);
    EXPECT_EQ(m_host->state().DeviceCount, 1);
    EXPECT_EQ(m_host->portList().entries(), QStringList{path});

    // Pulled: the link goes and the terminal closes; the channel takes the hang-up path.
    ASSERT_TRUE(QFile::remove(path));
    first.close();
    ASSERT_TRUE(WaitFor([&] { return !Channel(1).DeviceFound; }, FoundBoundMs)) << Log();
    EXPECT_FALSE(Channel(1).Port->isOpen());
    EXPECT_FALSE(m_host->gauge(1).enabled());
    EXPECT_EQ(m_host->portList().count(), 0);
    EXPECT_EQ(m_host->portList().text(), QStringLiteral("Please connect the device......"));
    // Wait until the watcher has seen the link go, so the next link is news to it.
    ASSERT_TRUE(WaitFor([&] { return m_hotPlug->pending().isEmpty(); }, FoundBoundMs));

    // Plugged in again (another terminal behind the same path): found again.
    const int before = static_cast<int>(Lines().size());
    sim::PtyUnit& second = NewUnit();
    ASSERT_TRUE(Link(second, path));
    ASSERT_TRUE(WaitLine(Found(1), before)) << Log();
    EXPECT_GE(Find(PluggedIn(path), before), before) << Log();
    EXPECT_TRUE(Channel(1).DeviceFound);
    EXPECT_TRUE(Channel(1).Port->isOpen());
}

TEST_F(HotPlugTest, BusyChannelHoldsTheSearchUntilItIsIdle) {
    const QString busyPath = PortPath(1);
    const QString newPath = PortPath(2);
    // The first unit takes far longer over a blank check than the host waits: the check ends by
    // the channel's time-out.
    sim::SimKnobs slow;
    slow.timings.blankCheckMs = 600000;
    sim::PtyUnit& busy = NewUnit(slow);
    ASSERT_TRUE(Link(busy, busyPath));
    StartHost({busyPath, newPath});
    ASSERT_TRUE(WaitLine(Found(1))) << Log();

    // The channel stays busy for as long as the watcher takes, however loaded the machine: its
    // time-out counts only once the timer runs again.
    m_host->timer().stop();
    m_commands->SpdBtnBlankClick();
    ASSERT_TRUE(Channel(1).Busy) << Log();
    sim::PtyUnit& plugged = NewUnit();
    ASSERT_TRUE(Link(plugged, newPath));
    // The watcher has seen it; the search waits.
    ASSERT_TRUE(WaitFor([&] { return m_hotPlug->pending().contains(newPath); }, FoundBoundMs));
    EXPECT_EQ(Find(PluggedIn(newPath)), -1) << Log();
    EXPECT_TRUE(Channel(1).Busy);

    m_host->timer().start();
    ASSERT_TRUE(WaitLine(Found(2))) << Log();
    const int timeOut = Find(QStringLiteral(" Chip 1 : Operation Time Out!"));
    const int search = Find(PluggedIn(newPath));
    ASSERT_GE(timeOut, 0) << Log();
    EXPECT_GT(search, timeOut) << Log();
    // The search probes every port again, the once-busy channel's too.
    EXPECT_GT(Find(Checking(1, busyPath), search), search) << Log();
}

TEST_F(HotPlugTest, StandAloneProductionHoldsTheSearchUntilItsUnitIsGone) {
    const QString workingPath = PortPath(1);
    const QString newPath = PortPath(2);
    sim::PtyUnit& working = NewUnit();
    ASSERT_TRUE(Link(working, workingPath));
    StartHost({workingPath, newPath});
    ASSERT_TRUE(WaitLine(Found(1))) << Log();

    // Programming on its own, the unit reports every chip: a search would close its port and
    // lose them.
    m_commands->SpdBtnEncyPrgClick();
    ASSERT_EQ(Channel(1).PendingOp, PendStandAlone);
    sim::PtyUnit& plugged = NewUnit();
    ASSERT_TRUE(Link(plugged, newPath));
    ASSERT_TRUE(WaitFor([&] { return m_hotPlug->pending().contains(newPath); }, FoundBoundMs));
    EXPECT_FALSE(m_hotPlug->channelsIdle());
    EXPECT_EQ(Find(PluggedIn(newPath)), -1) << Log();

    // Its unit pulled, the channel holds nothing back any more.
    const int before = static_cast<int>(Lines().size());
    ASSERT_TRUE(QFile::remove(workingPath));
    working.close();
    ASSERT_TRUE(WaitLine(Found(1), before)) << Log();
    EXPECT_EQ(Channel(1).Port->portName(), newPath);
    EXPECT_GE(Find(PluggedIn(newPath), before), before) << Log();
}

TEST_F(HotPlugTest, WithTheSearchTurnedOffAPluggedUnitWaitsForTheOperator) {
    const QString path = PortPath(1);
    StartHost({path});
    m_options->setFindWhenPluggedIn(false);
    // A watcher of the test's own on the same path, heard by the host as well and by the test
    // after the host: once it has reported the unit, the host has had the unit's arrival to act on.
    PathWatcher watcher({path});
    m_hotPlug->addWatcher(watcher);
    bool appeared = false;
    QObject::connect(&watcher, &DeviceWatcher::appeared,
                     [&](const QString& device) { appeared = appeared || device == path; });
    ASSERT_TRUE(watcher.start());
    sim::PtyUnit& unit = NewUnit();
    ASSERT_TRUE(Link(unit, path));
    // The watcher notices (the port list is not touched), nothing is searched.
    ASSERT_TRUE(WaitFor([&] { return appeared; }, FoundBoundMs));
    EXPECT_EQ(Find(PluggedIn(path)), -1) << Log();
    EXPECT_TRUE(m_hotPlug->pending().isEmpty());
    EXPECT_FALSE(Channel(1).DeviceFound);

    m_host->FindDevices(); // the operator's Fresh Device and Find Device
    ASSERT_TRUE(WaitLine(Found(1))) << Log();
}

// The pseudo-terminals stand in for USB converters with serial numbers: the test's sysfs tree
// gives each terminal's name a USB device with a serial attribute.
TEST_F(HotPlugTest, SwappedUnitsComeBackOnTheirRememberedChannels) {
    const QString pathA = PortPath(1);
    const QString pathB = PortPath(2);
    sim::PtyUnit& x = NewUnit();
    sim::PtyUnit& y = NewUnit();
    for (const auto& [unit, serial] : {std::pair{&x, "SERIALX"}, std::pair{&y, "SERIALY"}}) {
        const QString tty = QFileInfo(unit->devicePath()).fileName();
        const QString usb = SysfsRoot() + QStringLiteral("/devices/usb1/") + serial;
        const QString port = usb + QStringLiteral("/if0/ttyUSB") + tty;
        ASSERT_TRUE(QDir().mkpath(port));
        ASSERT_TRUE(QDir().mkpath(SysfsRoot() + QStringLiteral("/class/tty/") + tty));
        QFile vendor(usb + QStringLiteral("/idVendor"));
        ASSERT_TRUE(vendor.open(QIODevice::WriteOnly));
        QFile number(usb + QStringLiteral("/serial"));
        ASSERT_TRUE(number.open(QIODevice::WriteOnly));
        number.write(serial);
        ASSERT_TRUE(
            QFile::link(port, SysfsRoot() + QStringLiteral("/class/tty/") + tty + "/device"));
    }
    ASSERT_TRUE(Link(x, pathA));
    ASSERT_TRUE(Link(y, pathB));
    StartHost({pathA, pathB}, true);
    ASSERT_TRUE(WaitLine(Found(2)) && WaitLine(Found(1))) << Log();
    EXPECT_EQ(Channel(1).Port->portName(), pathA);
    EXPECT_EQ(m_options->kept(), (ChannelKeys{"usb:SERIALX", "usb:SERIALY", "", ""}));

    // Swapped between the paths: both links change, the host hangs both up and searches again.
    const int before = static_cast<int>(Lines().size());
    ASSERT_TRUE(QFile::remove(pathA) && QFile::remove(pathB));
    ASSERT_TRUE(Link(y, pathA));
    ASSERT_TRUE(Link(x, pathB));
    ASSERT_TRUE(WaitLine(Found(1), before) && WaitLine(Found(2), before)) << Log();
    EXPECT_EQ(Channel(1).Port->portName(), pathB) << "unit X stays on channel 1\n" << Log();
    EXPECT_EQ(Channel(2).Port->portName(), pathA) << Log();
    EXPECT_GE(Find(Checking(1, pathB), before), 0) << Log();

    // With the option off, the sorted order holds again.
    m_options->setKeepChannels(false);
    const int later = static_cast<int>(Lines().size());
    m_host->FindDevices();
    ASSERT_TRUE(WaitLine(Found(1), later) && WaitLine(Found(2), later)) << Log();
    EXPECT_EQ(Channel(1).Port->portName(), pathA) << Log();
    EXPECT_EQ(Channel(2).Port->portName(), pathB) << Log();
}

} // namespace
