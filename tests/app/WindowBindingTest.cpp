// The real main window bound to the host core as the program binds it (BindWindowToCore), on
// simulated units in the same process: every toolbar button, menu item and key reaches the
// operation it names, which shows in everything the units receive from it (Auto and Blank begin
// alike), File > Export Records runs the records' export, and closing the window, by its close
// box or by Exit, closes the ports and writes the message log file.
#include "WindowBinding.h"
#include "Commands.h"
#include "FakePrompt.h"
#include "MainWindow.h"
#include "ProductionStats.h"
#include "ProgrammerHost.h"
#include "RecordsBinding.h"
#include "Relays.h"
#include "SimPortProvider.h"
#include "UnitRequests.h"
#include "WireReference.h"

#include "EventLoopWait.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

using namespace corvex;
using corvex::test::WaitFor;

namespace {

constexpr int Units = 2;

using test::Blocks;
using test::Join;
using test::Show;
using Requests = test::UnitRequests;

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
    bool AllIdle() {
        for (int n = 1; n <= ChannelCount; ++n) {
            if (m_host.channel(n).Busy)
                return false;
        }
        for (int k = 1; k <= Units; ++k) {
            if (m_units.unit(k).busy())
                return false;
        }
        return true;
    }
    // Everything unit k received, behind a barrier: a probe written now reaches the unit after
    // all that the host wrote before it. The unit drops its answer; the barrier is not listed.
    // Parameters are listed where `like` has one at the same place.
    Requests Received(int k, const Requests& like) {
        sim::ProgrammerModel& model = m_units.unit(k).model();
        const std::size_t before = model.received().size();
        model.dropNextAnswers();
        const test::Bytes probe = test::RefFrame(test::RefPacket(61, {}));
        EXPECT_TRUE(m_host.port(k).write(probe));
        EXPECT_TRUE(WaitFor([&] {
            return model.received().size() > before && model.received().back().command == 61;
        }));
        std::vector<sim::ReceivedPacket> got = model.received();
        if (!got.empty())
            got.pop_back();
        return test::ListedLike(got, like);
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

// What each chip command makes a unit with a blank chip receive, "Program EEP Data" off: a
// 64 KB flash is 16 blocks, the 8 KB EEP 2. Read and Read EEP Data work on channel 1 only.
struct Operation {
    const char* name;
    Requests first;  // unit 1
    Requests others; // unit 2
};
const Operation Download{"Download",
                         Join({{{83, std::nullopt}}, Blocks(85, 16), {{138, std::nullopt}}}),
                         Join({{{83, std::nullopt}}, Blocks(85, 16), {{138, std::nullopt}}})};
const Operation Auto{"Auto", Join({{{147, 5}}, Blocks(149, 16), {{147, 9}}}),
                     Join({{{147, 5}}, Blocks(149, 16), {{147, 9}}})};
const Operation Blank{"Blank", {{147, 5}}, {{147, 5}}};
const Operation Erase{"Erase", {{147, 3}}, {{147, 3}}};
const Operation Prog{"Prog", Blocks(149, 16), Blocks(149, 16)};
const Operation Verify{"Verify", {{147, 9}}, {{147, 9}}};
const Operation Protect{
    "Protect", {{147, 48}, {134, std::nullopt}}, {{147, 48}, {134, std::nullopt}}};
const Operation ReadInfo{"Read Chip Info Memory", {{147, 80}}, {{147, 80}}};
const Operation WriteEep{"Write EEP Data", Blocks(153, 2), Blocks(153, 2)};
const Operation VerifyEep{"Verify EEP Data", {{147, 10}}, {{147, 10}}};
const Operation Read{"Read", Blocks(155, 16), {}};
const Operation ReadEep{"Read EEP Data", Blocks(157, 2), {}};
const Operation FindDevice{"Find Device", {{61, 0}}, {{61, 0}}};
const Operation StandAlone{"Stand-alone start", {{138, std::nullopt}}, {{138, std::nullopt}}};

// Every toolbar button, menu item and key that starts a chip operation. The key presses go to the
// window with the focus in the password edit, as an operator types them.
struct Control {
    const char* name; // a toolbar button or menu item, or empty for a key
    QKeyCombination key;
    const Operation& operation;
};
const Control Controls[] = {
    {"SpdBtnDownLoad", {}, Download},
    {"Download1", {}, Download},
    {"", Qt::Key_F4, Download},
    {"AutoSpdBtn", {}, Auto},
    {"AutoProgram1", {}, Auto},
    {"", Qt::Key_F5, Auto},
    {"", Qt::Key_Space, Auto},
    {"", Qt::Key_Return, Auto},
    {"SpdBtnBlank", {}, Blank},
    {"ChipBlankCheck1", {}, Blank},
    {"", Qt::Key_F6, Blank},
    {"SpdBtnErase", {}, Erase},
    {"EraseChip1", {}, Erase},
    {"", Qt::Key_F7, Erase},
    {"SpdBtnProg", {}, Prog},
    {"Programming1", {}, Prog},
    {"", Qt::Key_F8, Prog},
    {"SpdBtnVerify", {}, Verify},
    {"VeriufyDownload1", {}, Verify},
    {"", Qt::Key_F9, Verify},
    {"ProtectChip1", {}, Protect},
    {"ReadChipInfoMemory1", {}, ReadInfo},
    {"WriteChipEepData1", {}, WriteEep},
    {"VerifyChipEEPData1", {}, VerifyEep},
    {"SpeedButtonRD", {}, Read},
    {"ReadFlash1", {}, Read},
    {"", Qt::CTRL | Qt::Key_R, Read},
    {"ReadChipEepData1", {}, ReadEep},
    {"BitBtnFindCOM", {}, FindDevice},
    // Last: the units then work on their own.
    {"SpdBtnEncyPrg", {}, StandAlone},
};

TEST_F(BoundWindow, EveryControlRunsItsOwnOperation) {
    m_window->findChild<QCheckBox*>(QStringLiteral("ChkBoxEep"))->setChecked(false);
    QApplication::setActiveWindow(m_window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
    for (const Control& c : Controls) {
        const std::string what =
            *c.name ? std::string(c.name) : "key " + QKeySequence(c.key).toString().toStdString();
        SCOPED_TRACE(what);
        for (int k = 1; k <= Units; ++k) {
            m_units.unit(k).model().chip().reset(sim::ChipState::Blank);
            m_units.unit(k).model().clearRecord();
        }
        if (!*c.name) {
            auto* edit = m_window->findChild<QWidget*>(QStringLiteral("EditPSW"));
            edit->setFocus();
            QTest::keyClick(edit, c.key.key(), c.key.keyboardModifiers());
        } else if (auto* button = m_window->findChild<QAbstractButton*>(QLatin1String(c.name))) {
            button->click();
        } else if (auto* action = m_window->findChild<QAction*>(QLatin1String(c.name))) {
            action->trigger();
        } else {
            FAIL() << "no control named " << c.name;
        }
        ASSERT_TRUE(WaitFor([&] {
            for (int k = 1; k <= Units; ++k) {
                const Requests& want = k == 1 ? c.operation.first : c.operation.others;
                if (!want.empty() && m_units.unit(k).model().received().empty())
                    return false;
            }
            return AllIdle();
        }));
        for (int k = 1; k <= Units; ++k) {
            SCOPED_TRACE(k);
            const Requests& want = k == 1 ? c.operation.first : c.operation.others;
            EXPECT_EQ(Show(Received(k, want)), Show(want)) << c.operation.name;
        }
    }
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_TRUE(m_prompt.allMessages().isEmpty())
        << m_prompt.allMessages().join(u'\n').toStdString();
}

// File > Export Records runs the records' export: it asks for a CSV file and says in the log
// how the export went (here, with records off, that there was nothing to export from).
TEST_F(BoundWindow, ExportRecordsRunsTheRecordsExport) {
    records::ProductionStats stats;
    records::RecordsBinding recordsBinding(m_host, stats, nullptr);
    BindRecordsExport(*m_window, recordsBinding, m_prompt);
    const QString csv = m_dir.filePath(QStringLiteral("records.csv"));
    m_prompt.saveAnswers.push_back(csv);
    bool finished = false;
    QObject::connect(&recordsBinding, &records::RecordsBinding::exportFinished,
                     [&](bool ok, const QString& path, const QString& error) {
                         EXPECT_FALSE(ok);
                         EXPECT_EQ(path, csv);
                         EXPECT_EQ(error, QStringLiteral("records are off"));
                         finished = true;
                     });
    m_window->findChild<QAction*>(QStringLiteral("ExportRecords1"))->trigger();
    EXPECT_EQ(m_prompt.saveCalls, 1);
    ASSERT_EQ(m_prompt.lastSaveFilters.size(), 1);
    EXPECT_EQ(m_prompt.lastSaveFilters[0].patterns, QStringLiteral("*.csv"));
    ASSERT_TRUE(WaitFor([&] { return finished; }));
    EXPECT_TRUE(m_host.log().lines().last().endsWith(
        QStringLiteral("Records could not be exported to %1: records are off.")
            .arg(QDir::toNativeSeparators(csv))))
        << m_host.log().lines().last().toStdString();
    // No unit was asked anything.
    for (int k = 1; k <= Units; ++k)
        EXPECT_FALSE(FirstRequest(k)) << k;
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

// Closing while channels work asks first, by the close box and by Exit alike; No keeps the
// window, the ports and the operations going, Yes ends them as aborted and closes.
TEST_F(BoundWindow, ClosingWhileChannelsWorkAsksFirst) {
    // Units that keep the channels waiting for their answer (for up to 5 s).
    for (int k = 1; k <= Units; ++k)
        m_units.unit(k).model().dropNextAnswers();
    m_window->findChild<QAbstractButton*>(QStringLiteral("AutoSpdBtn"))->click();
    ASSERT_TRUE(m_host.channel(1).Busy && m_host.channel(2).Busy);
    const QString question = QStringLiteral("2 channels are working. Stop them and close?");
    const QString aborted = QStringLiteral("Operation aborted: the program was closed.");
    const auto abortedLines = [&] { return m_host.log().lines().filter(aborted).size(); };

    EXPECT_FALSE(m_window->close());
    m_window->findChild<QAbstractButton*>(QStringLiteral("SpdBtnExit"))->click();
    EXPECT_EQ(m_prompt.questions, QStringList({question, question}));
    EXPECT_TRUE(m_window->isVisible());
    for (int n = 1; n <= Units; ++n) {
        EXPECT_TRUE(m_host.channel(n).Busy) << n;
        EXPECT_TRUE(m_host.port(n).isOpen()) << n;
    }
    EXPECT_EQ(abortedLines(), 0);
    EXPECT_TRUE(MessageLogFiles().isEmpty());

    m_prompt.questionAnswers.push_back(true);
    EXPECT_TRUE(m_window->close());
    EXPECT_EQ(m_prompt.questions.size(), 3);
    for (int n = 1; n <= Units; ++n) {
        EXPECT_FALSE(m_host.channel(n).Busy) << n;
        EXPECT_FALSE(m_host.port(n).isOpen()) << n;
        EXPECT_EQ(
            m_host.log().lines().filter(QStringLiteral(" Chip %1 : %2").arg(n).arg(aborted)).size(),
            1)
            << n;
    }
    EXPECT_EQ(abortedLines(), Units);
    EXPECT_EQ(MessageLogFiles().size(), 1);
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
    for (int k = 1; k <= Units; ++k)
        EXPECT_FALSE(FirstRequest(k)) << k;
    EXPECT_FALSE(m_host.channel(1).Busy);

    freeMB = 9000;
    m_host.disk().Check();
    EXPECT_TRUE(status->isHidden());
    EXPECT_TRUE(page->isHidden());
}

} // namespace
