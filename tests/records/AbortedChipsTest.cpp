// Chips the program stops working on leave a record: a host with four slow simulated units is
// ended while every channel is in the middle of programming, by closing and by the watchdog of a
// stuck program, and the records file and the message log say, for each of those chips, that its
// operation was aborted and why.
#include "RecordsTestSupport.h"

#include "BatchRunner.h"
#include "Watchdog.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

using namespace corvex;
using corvex::test::RecordedRig;
using corvex::test::Rows;
using corvex::test::SqliteConfig;
using corvex::test::SqliteRecords;
using hostrig::WaitFor;

namespace {

constexpr int Units = 4;
constexpr std::uint8_t WireProgData = 149;
// Long enough that an Auto is still programming when the test ends it, however late a loaded
// machine turns the loop: 16 blocks of 250 ms.
constexpr int ProgramBlockMs = 250;

sim::SimKnobs SlowProgramming() {
    sim::SimKnobs knobs;
    knobs.timings.programBlockMs = ProgramBlockMs;
    return knobs;
}

class AbortedChips : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(t.Start()) << t.error.toStdString();
        ASSERT_TRUE(t.rig.LoadImage(hostrig::RandomBytes(hostrig::FlashBytes, 5)));
    }

    // Starts Auto and waits until every unit is programming its chip.
    void AutoUnderWay() {
        t.rig.commands.AutoSpdBtnClick();
        ASSERT_TRUE(WaitFor([&] {
            for (int k = 1; k <= Units; ++k) {
                const auto& received = t.rig.model(k).received();
                if (std::count_if(received.begin(), received.end(),
                                  [](const auto& p) { return p.command == WireProgData; }) < 2)
                    return false;
            }
            return true;
        }));
        for (int n = 1; n <= Units; ++n)
            ASSERT_TRUE(t.rig.host.channel(n).Busy) << n;
    }

    // Every Auto record is the aborted end of its chip, one per channel, with the line.
    static void ExpectAbortedRecords(const Rows& rows, const QString& line) {
        ASSERT_EQ(rows.size(), Units);
        for (int n = 1; n <= Units; ++n) {
            SCOPED_TRACE(n);
            const QVariantMap& row = rows[n - 1];
            EXPECT_EQ(row.value(QStringLiteral("channel")).toInt(), n);
            EXPECT_EQ(row.value(QStringLiteral("command")).toString(), QStringLiteral("auto"));
            EXPECT_EQ(row.value(QStringLiteral("result")).toString(), QStringLiteral("NG"));
            EXPECT_EQ(row.value(QStringLiteral("end_state")).toString(), QStringLiteral("aborted"));
            // No programmer answered for this end.
            EXPECT_TRUE(row.value(QStringLiteral("status")).isNull());
            EXPECT_EQ(row.value(QStringLiteral("message")).toString(), line);
            EXPECT_EQ(row.value(QStringLiteral("port")).toString(), QStringLiteral("SIM%1").arg(n));
        }
    }

    QTemporaryDir dir;
    RecordedRig t{SqliteConfig(dir.path(), QStringLiteral("s1")), Units, SlowProgramming()};
};

// Exit with four chips half programmed: each gets its line in the message log file and an
// aborted record in the file before the program is gone.
TEST_F(AbortedChips, ExitWhileChannelsWorkRecordsEveryChipAsAborted) {
    AutoUnderWay();
    const QString line = QStringLiteral("Operation aborted: the program was closed.");
    const QString logFile = t.rig.host.FormClose();
    ASSERT_FALSE(logFile.isEmpty());

    for (int n = 1; n <= Units; ++n) {
        EXPECT_FALSE(t.rig.host.channel(n).Busy) << n;
        EXPECT_EQ(t.rig.host.gauge(n).colour(), GaugeColour::Red) << n;
        EXPECT_FALSE(t.rig.host.port(n).isOpen()) << n;
    }
    QFile file(logFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList written = QString::fromUtf8(file.readAll()).split(u'\n');
    for (int n = 1; n <= Units; ++n) {
        const QString ending = QStringLiteral(" Chip %1 : %2").arg(n).arg(line);
        EXPECT_EQ(std::count_if(written.begin(), written.end(),
                                [&](const QString& l) {
                                    return l.startsWith(QStringLiteral("> ")) && l.endsWith(ending);
                                }),
                  1)
            << n;
    }
    // The store was closed by the closing program: what it holds now is what a later start finds.
    ExpectAbortedRecords(
        SqliteRecords(t.config.localPath, QStringLiteral("WHERE command = 'auto'")), line);
    // Ended once: closing again adds nothing.
    EXPECT_TRUE(t.rig.host.FormClose().isEmpty());
    EXPECT_EQ(t.rig.host.AbortOperations(QStringLiteral("again")), 0);
}

// The buttons that close the ports while chips are half programmed: Fresh Device, Find Device
// and the stand-alone start (which begins with Fresh Device). The chips do not vanish with their
// ports: each gets its line and an aborted record.
TEST_F(AbortedChips, ClosingThePortsWhileChannelsWorkRecordsEveryChipAsAborted) {
    struct {
        const char* name;
        std::function<void(RecordedRig&)> press;
        QString line;
    } cases[] = {
        {"Fresh Device", [](RecordedRig& r) { r.rig.host.discovery().BitBtnFreshClick(); },
         QStringLiteral("Operation aborted: Fresh Device closed its port.")},
        {"Find Device", [](RecordedRig& r) { r.rig.host.discovery().BitBtnFindCOMClick(); },
         QStringLiteral("Operation aborted: Find Device closed its port.")},
        {"stand-alone start", [](RecordedRig& r) { r.rig.commands.SpdBtnEncyPrgClick(); },
         QStringLiteral("Operation aborted: the stand-alone start closed its port.")},
        // The search a plugged-in programmer starts (Fresh Device, then Find Device) is named
        // as itself, not as a button nobody pressed.
        {"a new search", [](RecordedRig& r) { r.rig.host.FindDevices(); },
         QStringLiteral("Operation aborted: the search for programmers closed its port.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from four found programmers.
        t.rig.host.FindDevices();
        ASSERT_TRUE(WaitFor([&] { return t.rig.host.state().DeviceCount == Units; }));
        const QString where =
            QStringLiteral("WHERE command = 'auto' AND message = '%1'").arg(c.line);
        AutoUnderWay();
        c.press(t);
        // (Find Device then resets the gauges, as it always does.)
        for (int n = 1; n <= Units; ++n) {
            EXPECT_EQ(t.LogLinesWith(QStringLiteral(" Chip %1 : %2").arg(n).arg(c.line)).size(), 1)
                << n;
        }
        ASSERT_TRUE(t.store->Flush(10000));
        ExpectAbortedRecords(SqliteRecords(t.config.localPath, where), c.line);
    }
}

// The event loop is stuck with four chips half programmed: the watchdog's last words still put
// each chip's line into the spool (which the next start saves) and its record into the file,
// through the store's own writer, before the process ends.
TEST_F(AbortedChips, TheWatchdogHandsOverTheLastWordsOfRunningOperations) {
    AutoUnderWay();
    std::promise<int> ended;
    std::future<int> exitCode = ended.get_future();
    {
        Watchdog watchdog(std::chrono::milliseconds(100), ExitTimeout,
                          "corvex-programmer: time-out (a test's watchdog)",
                          [&ended](int code) { ended.set_value(code); });
        watchdog.setLastWords([this] {
            t.rig.host.lastWords().HandOver(
                QStringLiteral("the program stopped responding and was ended"), 5000);
        });
        // This thread is the GUI thread, and it does not come back: a stuck event loop.
        ASSERT_EQ(exitCode.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(exitCode.get(), ExitTimeout);
    }
    const QString line = QStringLiteral("Operation aborted: the program stopped responding and was "
                                        "ended.");
    ExpectAbortedRecords(
        SqliteRecords(t.config.localPath, QStringLiteral("WHERE command = 'auto'")), line);
    QFile spool(t.rig.host.log().spoolPath());
    ASSERT_TRUE(spool.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList spooled = QString::fromUtf8(spool.readAll()).split(u'\n');
    for (int n = 1; n <= Units; ++n) {
        const QRegularExpression shape(
            QStringLiteral("^> \\S+ Chip %1 : %2$").arg(n).arg(QRegularExpression::escape(line)));
        EXPECT_EQ(std::count_if(spooled.begin(), spooled.end(),
                                [&](const QString& l) { return shape.match(l).hasMatch(); }),
                  1)
            << n;
        // Said once: nothing is left to hand over.
        EXPECT_FALSE(t.rig.host.lastWords().armed(n)) << n;
    }
    EXPECT_EQ(t.rig.host.lastWords().HandOver(QStringLiteral("again"), 1000), 0);

    // The event loop was only late: it comes back and the program closes. The chips the watchdog
    // recorded are not recorded a second time.
    t.rig.host.FormClose();
    t.store->Close();
    ExpectAbortedRecords(
        SqliteRecords(t.config.localPath, QStringLiteral("WHERE command = 'auto'")), line);
}

} // namespace
