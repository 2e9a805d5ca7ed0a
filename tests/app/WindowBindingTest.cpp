// The real main window bound to the host core as the program binds it (BindWindowToCore), on
// simulated units in the same process: a click on a toolbar button or a menu item reaches the
// operation it names, which shows in the first packet the units receive, and closing the window,
// by its close box or by Exit, closes the ports and writes the message log file.
#include "WindowBinding.h"
#include "Commands.h"
#include "FakePrompt.h"
#include "MainWindow.h"
#include "ProgrammerHost.h"
#include "Relays.h"
#include "SimPortProvider.h"

#include "EventLoopWait.h"

#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <array>

using namespace corvex;
using corvex::test::WaitFor;

namespace {

constexpr int Units = 2;

// A window and a core wired as in main(), with the window's settings and the test's prompt.
class BoundWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        std::array<GaugeModel*, ChannelCount> gauges{};
        for (int n = 1; n <= ChannelCount; ++n)
            gauges[static_cast<std::size_t>(n - 1)] = &m_host.gauge(n);
        m_window = std::make_unique<TProgramArmFrm>(m_host.log(), m_host.display(), gauges,
                                                    m_host.portList());
        m_settings.setTarget(m_window.get());
        m_window->setPrompt(&m_prompt);
        m_window->setSetupValues(&m_host.state().Setup);
        m_host.setOpenSettleMs(0);
        BindWindowToCore(*m_window, m_host, m_commands);
        m_window->show();
        m_host.FormShow();
        m_host.setStartupDirectory(m_dir.path());
        ASSERT_TRUE(WaitFor([this] { return m_host.state().DeviceCount == Units; }));
        // A 64 KB image at 0, so that the commands that need data run.
        const QString image = m_dir.filePath(QStringLiteral("image.bin"));
        QFile file(image);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(64 * 1024, '\x5A'));
        file.close();
        ASSERT_TRUE(m_host.imageController().LoadFile(image, ImageController::LoadMode::Load,
                                                      QStringLiteral("0")));
    }

    // The first packet unit k received after its probe.
    std::optional<sim::ReceivedPacket> FirstRequest(int k) {
        for (const sim::ReceivedPacket& p : m_units.unit(k).model().received()) {
            if (p.command != 61)
                return p;
        }
        return std::nullopt;
    }
    bool EveryUnitAsked() {
        for (int k = 1; k <= Units; ++k) {
            if (!FirstRequest(k))
                return false;
        }
        return true;
    }
    QStringList MessageLogFiles() const {
        return QDir(m_dir.path()).entryList({QStringLiteral("TRS_*.log")}, QDir::Files);
    }

    QTemporaryDir m_dir;
    FakePrompt m_prompt;
    SettingsRelay m_settings;
    sim::SimPortProvider m_units{Units};
    ProgrammerHost m_host{m_prompt, m_settings, m_units};
    Commands m_commands{m_host};
    std::unique_ptr<TProgramArmFrm> m_window;
};

struct Control {
    const char* name; // a toolbar button or a menu item
    std::uint8_t command;
    std::uint16_t parameter;
};

// Toolbar buttons and menu items whose operations differ in no more than a code or two.
const Control Controls[] = {
    {"SpdBtnErase", 147, 3},          {"SpdBtnProg", 149, 0},
    {"SpdBtnBlank", 147, 5},          {"SpdBtnVerify", 147, 9},
    {"AutoSpdBtn", 147, 5},           {"EraseChip1", 147, 3},
    {"Programming1", 149, 0},         {"VerifyChipEEPData1", 147, 10},
    {"ReadChipInfoMemory1", 147, 80}, {"WriteChipEepData1", 153, 0},
};

TEST_F(BoundWindow, EachControlReachesItsOperation) {
    for (const Control& c : Controls) {
        SCOPED_TRACE(c.name);
        for (int k = 1; k <= Units; ++k)
            m_units.unit(k).model().clearRecord();
        if (auto* button = m_window->findChild<QAbstractButton*>(QLatin1String(c.name)))
            button->click();
        else if (auto* action = m_window->findChild<QAction*>(QLatin1String(c.name)))
            action->trigger();
        else
            FAIL() << "no control named " << c.name;
        ASSERT_TRUE(WaitFor([this] { return EveryUnitAsked(); }));
        for (int k = 1; k <= Units; ++k) {
            EXPECT_EQ(FirstRequest(k)->command, c.command) << k;
            EXPECT_EQ(FirstRequest(k)->parameter, c.parameter) << k;
        }
        ASSERT_TRUE(WaitFor([this] {
            for (int n = 1; n <= ChannelCount; ++n) {
                if (m_host.channel(n).Busy)
                    return false;
            }
            return true;
        }));
    }
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_TRUE(m_prompt.allMessages().isEmpty());
}

TEST_F(BoundWindow, ClosingTheWindowWritesTheMessageLog) {
    for (int i = 0; i < 7; ++i)
        m_host.log().InfoMsg(QStringLiteral("line %1").arg(i));
    ASSERT_TRUE(MessageLogFiles().isEmpty());
    EXPECT_TRUE(m_window->close());
    const QStringList files = MessageLogFiles();
    ASSERT_EQ(files.size(), 1);
    QFile file(m_dir.filePath(files.front()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    EXPECT_EQ(QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts),
              m_host.log().lines());
    for (int n = 1; n <= Units; ++n)
        EXPECT_FALSE(m_host.port(n).isOpen()) << n;
}

TEST_F(BoundWindow, ExitClosesThePortsAndTheWindowAndWritesTheMessageLog) {
    for (int i = 0; i < 7; ++i)
        m_host.log().InfoMsg(QStringLiteral("line %1").arg(i));
    auto* exit = m_window->findChild<QAbstractButton*>(QStringLiteral("SpdBtnExit"));
    ASSERT_NE(exit, nullptr);
    exit->click();
    EXPECT_FALSE(m_window->isVisible());
    EXPECT_EQ(MessageLogFiles().size(), 1);
    for (int n = 1; n <= Units; ++n)
        EXPECT_FALSE(m_host.port(n).isOpen()) << n;
}

// The window shows what the core's watch of the disk says, in the status bar and on the
// "Production" page, and a toolbar button starts nothing while the disk is nearly full.
TEST_F(BoundWindow, TheDiskWarningShowsInTheStatusBarAndOnTheProductionPage) {
    qint64 freeMB = 1500;
    m_host.disk().setFreeBytes(
        [&freeMB](const QString&) { return std::optional(freeMB * DiskWatch::BytesPerMB); });
    auto* status = m_window->findChild<QLabel*>(QStringLiteral("StatusDiskWarning"));
    auto* page = m_window->findChild<QLabel*>(QStringLiteral("ProductionDiskWarning"));
    ASSERT_NE(status, nullptr);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(status->isHidden());
    EXPECT_TRUE(page->isHidden());

    m_host.disk().Check();
    const QString low = QStringLiteral("Low disk space: 1500 MB free in %1")
                            .arg(QDir::toNativeSeparators(m_dir.path()));
    EXPECT_FALSE(status->isHidden());
    EXPECT_EQ(status->text(), low);
    EXPECT_FALSE(page->isHidden());
    EXPECT_EQ(page->text(), low);

    freeMB = 200;
    for (int k = 1; k <= Units; ++k)
        m_units.unit(k).model().clearRecord();
    auto* blank = m_window->findChild<QAbstractButton*>(QStringLiteral("SpdBtnBlank"));
    ASSERT_NE(blank, nullptr);
    blank->click();
    EXPECT_TRUE(status->text().startsWith(QStringLiteral("Disk full: 200 MB free in ")));
    EXPECT_TRUE(m_host.log().lines().last().startsWith(QStringLiteral("> ")));
    EXPECT_TRUE(m_host.log().lines().last().contains(QStringLiteral("No chip command starts")));
    QCoreApplication::processEvents();
    EXPECT_FALSE(EveryUnitAsked());
    EXPECT_FALSE(m_host.channel(1).Busy);

    freeMB = 9000;
    m_host.disk().Check();
    EXPECT_TRUE(status->isHidden());
    EXPECT_TRUE(page->isHidden());
}

} // namespace
