// Progress reports of programmers in stand-alone mode: the header-sum rule, the step texts and
// gauge rules, the good/failed counters with their log lines, and the production log written
// every 2,000 results.
#include "ProgressReports.h"
#include "EventLoopWait.h"
#include "GaugeModel.h"
#include "MessageLog.h"
#include "Prompt.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <array>
#include <vector>

using namespace corvex;

// gtest finds PrintTo through the namespace of its argument, so it stands in the global namespace
// like QString. Inside the anonymous namespace below it would not be found, and failed comparisons
// would be harder to read.
static void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

using Header = std::array<std::uint8_t, 8>;

// Keeps messages in lists for the tests to read and answers each question with nullopt, so no test
// waits for a user.
class RecordingPrompt : public Prompt {
public:
    void Information(const QString& text) override { infos.append(text); }
    void Error(const QString& text) override { errors.append(text); }
    std::optional<QString> OpenFile(const QList<FileFilter>&, int, const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> SaveFile(const QList<FileFilter>&, const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> OffsetText(const QString&) override { return std::nullopt; }

    QStringList infos;
    QStringList errors;
};

// A report with byte 7 chosen so that the eight bytes add up to 0 modulo 256.
Header Report(std::uint8_t step, std::uint8_t result = 0, std::uint16_t progress = 0,
              std::uint16_t maximum = 0) {
    // Step 64 with maximum 256 gives FD 40 00 00 00 00 01, which adds up to 0x3E modulo 256; byte
    // 7 becomes 0x100 - 0x3E = 0xC2, as in the wire example below. Progress and maximum go low
    // byte first.
    Header h{0xFD,
             step,
             result,
             static_cast<std::uint8_t>(progress),
             static_cast<std::uint8_t>(progress >> 8),
             static_cast<std::uint8_t>(maximum),
             static_cast<std::uint8_t>(maximum >> 8),
             0};
    std::uint8_t sum = 0;
    for (std::uint8_t b : h)
        sum = static_cast<std::uint8_t>(sum + b);
    h[7] = static_cast<std::uint8_t>(0x100 - sum);
    return h;
}

// Runs reports through the real handler into a real state, log and gauges; the prompt and the
// clock are replaced. Members are built in the order written, and reports takes the three above
// it, so it has to follow them.
struct ProgressFixture : ::testing::Test {
    HostState state;
    MessageLog log;
    RecordingPrompt prompt;
    ProgressReports reports{state, log, prompt};
    std::array<GaugeModel, ChannelCount> gauges;
    // The clock set in SetUp reads this member on each call, so a test moves time on by assigning
    // to it.
    QDateTime now{QDate(2021, 3, 3), QTime(14, 5, 33)};

    void SetUp() override {
        // A locale whose short date is yyyy/MM/dd and whose long time is HH:mm:ss.
        log.setLocale(QLocale(QLocale::English, QLocale::SouthAfrica));
        log.setClock([this] { return now; });
        for (int n = 1; n <= ChannelCount; ++n)
            state.channel(n).Gauge = &gauges[static_cast<std::size_t>(n - 1)];
    }

    GaugeModel& gauge(int n) { return gauges[static_cast<std::size_t>(n - 1)]; }

    void Send(int n, const Header& h) {
        ChannelState& ch = state.channel(n);
        // The handler is given a channel number and finds the report in that channel's buffer.
        // Bytes 8 and 9 count towards the length of 10 but are left as they are; the report's own
        // sum covers the first eight.
        std::copy(h.begin(), h.end(), ch.PacketBuffer.begin());
        ch.PacketLength = 10;
        reports.HandleProgressReport(n);
    }

    QStringList TakeLines() {
        QStringList lines = log.lines();
        log.Clear();
        return lines;
    }
};

QString ChannelLine(int n, const QString& text) {
    // Carries the time the fixture's clock starts with, so it fits lines written before a test
    // moves now.
    return QStringLiteral("> 14:05:33 Chip %1 : ").arg(n) + text;
}

} // namespace

TEST_F(ProgressFixture, MainFlashProgressFromTheWireExamples) {
    gauge(1).setColour(GaugeColour::Red);
    Send(1, Header{0xFD, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC2});
    EXPECT_EQ(TakeLines(), QStringList{ChannelLine(1, "Do Main Flash Programming....")});
    EXPECT_EQ(gauge(1).position(), 2);
    EXPECT_EQ(gauge(1).maximum(), 256);
    EXPECT_EQ(gauge(1).colour(), GaugeColour::Blue);

    // The gauge shows progress + 2, so 5 gives 7. A further report of the same step adds no line
    // to the log.
    Send(1, Header{0xFD, 0x40, 0x00, 0x05, 0x00, 0x00, 0x01, 0xBD});
    EXPECT_TRUE(TakeLines().isEmpty());
    EXPECT_EQ(gauge(1).position(), 7);
    EXPECT_EQ(gauge(1).maximum(), 256);
}

TEST_F(ProgressFixture, GaugeTakesPositionBeforeMaximum) {
    // From a maximum of 100, a position of 152 is held at 100 until the new maximum arrives.
    gauge(2).setMaximum(100);
    // The gauge first tries 150 + 2 = 152 against the old maximum and then takes 300. Had the
    // maximum come first, the position would be 152.
    Send(2, Report(64, 0, 150, 300));
    EXPECT_EQ(gauge(2).position(), 100);
    EXPECT_EQ(gauge(2).maximum(), 300);
    // A lower maximum pulls the position down with it.
    Send(2, Report(80, 0, 40, 20));
    // 40 + 2 = 42 fits under the 300 and is then cut to 20.
    EXPECT_EQ(gauge(2).position(), 20);
    EXPECT_EQ(gauge(2).maximum(), 20);
}

TEST_F(ProgressFixture, StepsWriteTheirTextsAndSetTheGauge) {
    struct StepCase {
        std::uint8_t step;
        const char* text;
        int position;
        bool turnsBlue;
    };
    // Step 80 shows progress + 2, here 2, as step 64 does; the others stand at 50 with the same
    // progress of 0. Step 112 is the one in this table that changes the colour.
    const StepCase cases[] = {
        {32, "Chip Blank Checking....", 50, false},
        {48, "Do Chip Erasing....", 50, false},
        {80, "Do EEP Data Programming....", 2, false},
        {112, "Do Main Flash Verification....", 50, true},
        {128, "Do EEP Data Verification....", 50, false},
        {160, "Do Chip Lock Data Programming....", 50, false},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.text);
        gauge(4).setMaximum(100);
        // Set again for each case, so that the blue left by step 112 cannot pass for a change made
        // by the step after it.
        gauge(4).setColour(GaugeColour::Red);
        Send(4, Report(c.step, 0, 0, 100));
        EXPECT_EQ(TakeLines(), QStringList{ChannelLine(4, c.text)});
        EXPECT_EQ(gauge(4).position(), c.position);
        EXPECT_EQ(gauge(4).maximum(), 100);
        EXPECT_EQ(gauge(4).colour(), c.turnsBlue ? GaugeColour::Blue : GaugeColour::Red);
    }
}

TEST_F(ProgressFixture, StartStepTextDiffersOnChannelOne) {
    for (int n : {1, 3}) {
        gauge(n).setColour(GaugeColour::Red);
        // The report carries progress 0 and maximum 0, yet the gauge ends at 5 of 100: this step
        // does not take its gauge values from the report.
        Send(n, Report(16));
        EXPECT_EQ(gauge(n).position(), 5);
        EXPECT_EQ(gauge(n).maximum(), 100);
        EXPECT_EQ(gauge(n).colour(), GaugeColour::Blue);
    }
    EXPECT_EQ(TakeLines(), QStringList({ChannelLine(1, "Initial Programming Interface ...."),
                                        ChannelLine(3, "Start Auto-Programming....")}));
}

TEST_F(ProgressFixture, ReportsWithABadSumOrUnknownStepAreIgnored) {
    const Header good = Report(240, 6);
    // Raising one byte by 1 leaves a sum of 1 instead of 0, whichever of the eight it is, so a
    // report that would have counted a good chip must do nothing.
    for (std::size_t i = 0; i < good.size(); ++i) {
        Header bad = good;
        bad[i] = static_cast<std::uint8_t>(bad[i] + 1);
        Send(1, bad);
    }
    // The sums are right here, and the step is what gets these reports ignored. Result 6 and
    // progress 3 of 9 would show up in the counters or the gauge if they were used.
    for (std::uint8_t step : {0, 17, 96, 144, 176, 255})
        Send(1, Report(step, 6, 3, 9));
    EXPECT_TRUE(TakeLines().isEmpty());
    EXPECT_EQ(gauge(1).position(), 0);
    EXPECT_EQ(gauge(1).maximum(), 100);
    EXPECT_EQ(state.TotalOk + state.TotalNg + state.ResultsSinceSave, 0u);
    EXPECT_EQ(state.channel(1).OkCount, 0u);
}

TEST_F(ProgressFixture, ResultZeroCountsAFailedChip) {
    gauge(1).setMaximum(100);
    Send(1, Report(240, 0));
    EXPECT_EQ(state.channel(1).NgCount, 1u);
    EXPECT_EQ(state.TotalNg, 1u);
    EXPECT_EQ(state.channel(1).OkCount, 0u);
    EXPECT_EQ(state.TotalOk, 0u);
    // A failed chip fills the gauge just as a good one does; the colour tells them apart.
    EXPECT_EQ(gauge(1).colour(), GaugeColour::Red);
    EXPECT_EQ(gauge(1).position(), 100);
    // Lines are compared whole: for a failed chip the first text ends in the blank after the
    // colon, with no word following.
    EXPECT_EQ(TakeLines(),
              QStringList({ChannelLine(1, "Progrmming Completed : "), ChannelLine(1, "OK=0, NG=1."),
                           ">---------- Total OK Number is : 0, NG is 1 ----------"}));
}

TEST_F(ProgressFixture, GoodResultWritesChannelLineCountsAndTotalsInOrder) {
    ChannelState& ch2 = state.channel(2);
    // Channel and total counts start apart, so the 4 and the 11 below show which counter each line
    // reads.
    ch2.OkCount = 3;
    ch2.NgCount = 1;
    state.TotalOk = 10;
    state.TotalNg = 2;
    gauge(2).setColour(GaugeColour::Red);
    Send(2, Report(240, 6));
    EXPECT_EQ(TakeLines(),
              QStringList({ChannelLine(2, "Progrmming Completed : Successed!"),
                           ChannelLine(2, "OK=4, NG=1."),
                           ">---------- Total OK Number is : 11, NG is 2 ----------"}));
    EXPECT_EQ(gauge(2).colour(), GaugeColour::Blue);
    EXPECT_EQ(gauge(2).position(), gauge(2).maximum());
    EXPECT_EQ(state.ResultsSinceSave, 1u);

    // Channel 1 has a blank before the exclamation mark where channel 2 has none.
    Send(1, Report(240, 6));
    EXPECT_EQ(TakeLines().first(), ChannelLine(1, "Progrmming Completed : Successed !"));
}

TEST_F(ProgressFixture, EveryCountedResultIsAnnouncedOnceWithItsChannel) {
    std::vector<std::pair<int, bool>> results;
    reports.setOnResult([&](int n, bool good) { results.emplace_back(n, good); });
    Send(3, Report(240, 6));
    Send(2, Report(240, 0));
    Send(1, Report(64, 0, 0, 256)); // a step, not a result
    Header badSum = Report(240, 6);
    // Result 6 becomes 7 while byte 7 stays, so the sum is off by 1 and no result may be
    // announced.
    ++badSum[2];
    Send(4, badSum);
    EXPECT_EQ(results, (std::vector<std::pair<int, bool>>{{3, true}, {2, false}}));
}

TEST_F(ProgressFixture, ReportsLeaveTheChannelsOperationAlone) {
    ChannelState& ch = state.channel(3);
    // Values unlike those of an idle channel, so a report that ended the operation or restarted
    // its timeout would be noticed, even the counted result of step 240.
    ch.PendingOp = 22;
    ch.Busy = true;
    ch.TimeoutTicks = 123;
    for (std::uint8_t step : {16, 32, 64, 240})
        Send(3, Report(step, 6, 0, 10));
    EXPECT_EQ(ch.PendingOp, 22);
    EXPECT_TRUE(ch.Busy);
    EXPECT_EQ(ch.TimeoutTicks, 123);
}

TEST_F(ProgressFixture, EveryTwoThousandResultsSaveTheProductionLog) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    reports.setStartupDirectory(dir.path());
    // The log of a running program: a spool, and fewer lines in memory than the log will hold.
    log.setViewLimit(1000);
    ASSERT_TRUE(log.OpenSpool(dir.filePath("spool")));
    const QString first = dir.path() + "/RuzUDi_2021_03_03_14_05_33.log";
    const QString second = dir.path() + "/RuzUDi_2021_03_03_16_40_07.log";
    // Files are written in the background, so the folder is listed after waiting for them; without
    // that, an expected file could be missed or an unwanted one overlooked.
    auto savedLogs = [&] {
        log.WaitForFiles();
        return QDir(dir.path()).entryList(QDir::Files);
    };

    // Results from all four channels count together.
    for (int i = 0; i < 1999; ++i)
        Send(i % 4 + 1, Report(240, i % 10 == 0 ? 0 : 6));
    // 1,999 results, 200 of them failed (i = 0, 10, ..., 1990), still save nothing. The good one
    // that follows makes 1800 and 200.
    EXPECT_TRUE(savedLogs().isEmpty());
    Send(4, Report(240, 6));
    EXPECT_EQ(state.ResultsSinceSave, 0u);
    const QStringList atFirstSave = log.lines();
    // 2,000 results of three lines each.
    EXPECT_EQ(atFirstSave.size(), 6000); // the log is not cleared
    EXPECT_EQ(atFirstSave.back(), ">---------- Total OK Number is : 1800, NG is 200 ----------");

    // Results go on while the file is written; it holds the log as it stood at its save.
    now = QDateTime(QDate(2021, 3, 3), QTime(16, 40, 7));
    for (int i = 0; i < 1999; ++i)
        Send(i % 4 + 1, Report(240, 6));
    // Another 1,999 results do not start a second file, and the first keeps the time of its own
    // save although now has moved on.
    EXPECT_EQ(savedLogs(), QStringList{QFileInfo(first).fileName()});
    QFile file(first);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    EXPECT_EQ(QTextStream(&file).readAll().split('\n', Qt::SkipEmptyParts), atFirstSave);

    Send(2, Report(240, 0));
    EXPECT_EQ(savedLogs().size(), 2);
    EXPECT_EQ(reports.lastProductionLog(), second);
    // The second holds the lines since the first.
    QFile next(second);
    ASSERT_TRUE(next.open(QIODevice::ReadOnly | QIODevice::Text));
    EXPECT_EQ(QTextStream(&next).readAll().split('\n', Qt::SkipEmptyParts),
              log.lines().mid(atFirstSave.size()));
    EXPECT_TRUE(prompt.errors.isEmpty());
}

// The production logs as they were: every one holds the whole log so far.
TEST_F(ProgressFixture, ProductionLogsCanHoldTheWholeLogEachTime) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    reports.setStartupDirectory(dir.path());
    reports.setProductionLogHolds(ProductionLogHolds::Whole);
    ASSERT_TRUE(log.OpenSpool(dir.filePath("spool")));
    // Each pass writes one message and three result lines, so the second file holds 4 + 4 = 8
    // lines; with just the lines since the first save it would hold 4.
    for (const QTime time : {QTime(9, 0, 0), QTime(9, 0, 1)}) {
        now = QDateTime(QDate(2021, 3, 3), time);
        log.InfoMsg("before the result at " + time.toString());
        // One short of the limit, so that a single result starts a save.
        state.ResultsSinceSave = 1999;
        Send(1, Report(240, 6));
    }
    log.WaitForFiles();
    QFile file(dir.path() + "/RuzUDi_2021_03_03_09_00_01.log");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList saved = QTextStream(&file).readAll().split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(saved.size(), 8);
    EXPECT_EQ(saved, log.lines());
}

// Another run's production log of the same second is never replaced: this one gets "_2".
TEST_F(ProgressFixture, AProductionLogOfAnotherRunKeepsItsName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    reports.setStartupDirectory(dir.path());
    const QString other = dir.path() + "/RuzUDi_2021_03_03_14_05_33.log";
    QFile file(other);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("the other run\n");
    file.close();

    state.ResultsSinceSave = 1999;
    Send(1, Report(240, 6));
    const QString mine = dir.path() + "/RuzUDi_2021_03_03_14_05_33_2.log";
    // The name is settled by the time Send returns, before the wait for the file itself.
    EXPECT_EQ(reports.lastProductionLog(), mine);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "the other run\n");
    log.WaitForFiles(); // the production log is written in the background
    QFile saved(mine);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly | QIODevice::Text));
    EXPECT_EQ(QTextStream(&saved).readAll().split('\n', Qt::SkipEmptyParts), log.lines());
    EXPECT_TRUE(prompt.errors.isEmpty());
}

TEST_F(ProgressFixture, UnwritableProductionLogIsReportedAndRetriedLater) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    reports.setStartupDirectory(dir.path() + "/missing/folder");
    state.ResultsSinceSave = 1999;
    // The error arrives through the event loop, which needs an application object.
    corvex::test::EnsureCoreApp();
    // Called directly, this counts towards the next save and writes the totals line but leaves the
    // good and failed totals at 0.
    reports.RecordResult();
    // Not inside the receive path: the box comes once the loop turns.
    EXPECT_TRUE(prompt.errors.isEmpty());
    ASSERT_TRUE(corvex::test::WaitFor([&] { return !prompt.errors.isEmpty(); }));
    ASSERT_EQ(prompt.errors.size(), 1);
    EXPECT_TRUE(prompt.errors[0].startsWith("Cannot create file"));
    EXPECT_TRUE(prompt.errors[0].contains("RuzUDi_2021_03_03_14_05_33.log"));
    // The counter starts over after a failed save too, so the next try comes 2,000 results later
    // and not with the very next result.
    EXPECT_EQ(state.ResultsSinceSave, 0u);

    reports.RecordResult();
    QCoreApplication::processEvents();
    EXPECT_EQ(prompt.errors.size(), 1);
    EXPECT_EQ(log.lines().back(), ">---------- Total OK Number is : 0, NG is 0 ----------");

    // Once the folder is there, the next production log holds the lines the failed one would
    // have held as well: none is lost from the production logs.
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/missing/folder"));
    state.ResultsSinceSave = 1999;
    reports.RecordResult();
    log.WaitForFiles();
    QFile saved(reports.lastProductionLog());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly | QIODevice::Text));
    // The file matches the complete log, lines from before the failed save included, so a failed
    // save must not move the point from which the next file starts.
    EXPECT_EQ(QTextStream(&saved).readAll().split('\n', Qt::SkipEmptyParts), log.lines());
    EXPECT_EQ(prompt.errors.size(), 1);
}
