// Channel tracker: time-out countdown, gauge rules, status texts and the auto-advance flag.
#include "Tracker.h"
#include "GaugeModel.h"
#include "StatusText.h"

#include <gtest/gtest.h>

using namespace corvex;

namespace {

// Runs the tracker without real time: each direct call of Timer1Timer is one tick, so a loop count
// is an exact time-out. The tests start a channel with BeginChannelOp, tick or report a status,
// and then read the shared HostState, the gauges, the log and two callback counters. Gauge limits
// and status texts are also checked on their own. The tracker is built from state and log, so
// those members have to be declared before it.
struct TrackerFixture : ::testing::Test {
    HostState state;
    MessageLog log;
    std::array<GaugeModel, ChannelCount> gauges;
    Tracker tracker{state, log};
    int beeps = 0;
    int pageShows = 0;

    // Clock and locale are fixed so that the expected log prefix does not depend on the machine.
    // The beep and page callbacks only count their calls.
    void SetUp() override {
        state.Setup = SetupValues::StartValues();
        log.setClock([] { return QDateTime(QDate(2021, 3, 3), QTime(14, 5, 9)); });
        log.setLocale(QLocale(QLocale::German, QLocale::Germany));
        // Channels count from 1 and the array from 0, so channel 1 gets gauges[0].
        for (int n = 1; n <= ChannelCount; ++n)
            state.channel(n).Gauge = &gauges[static_cast<std::size_t>(n - 1)];
        tracker.setBeep([this] { ++beeps; });
        tracker.setShowChipSetupPage([this] { ++pageShows; });
    }
};

} // namespace

TEST_F(TrackerFixture, TimeOutAfter500TicksWithRedFullGauge) {
    // Set to a non-idle value first, so that the later PendIdle check proves the time-out resets
    // it.
    state.channel(1).PendingOp = PendBlank;
    tracker.BeginChannelOp(1, 500, false);
    EXPECT_EQ(gauges[0].maximum(), 500);
    // 499 of 500 ticks leave the channel busy with nothing logged; the single call below is the
    // one that ends it.
    for (int i = 0; i < 499; ++i)
        tracker.Timer1Timer();
    EXPECT_TRUE(state.channel(1).Busy);
    EXPECT_EQ(log.lineCount(), 0);
    tracker.Timer1Timer();
    EXPECT_FALSE(state.channel(1).Busy);
    ASSERT_EQ(log.lineCount(), 1);
    EXPECT_EQ(log.lines().back(), "> 14:05:09 Chip 1 : Operation Time Out!");
    EXPECT_EQ(gauges[0].colour(), GaugeColour::Red);
    EXPECT_EQ(gauges[0].position(), gauges[0].maximum());
    EXPECT_EQ(state.channel(1).PendingOp, PendIdle);
    EXPECT_EQ(pageShows, 1);
}

TEST_F(TrackerFixture, ReceivedChunkRestartsCountdownAt1000) {
    state.channel(2).PendingOp = PendErase;
    tracker.BeginChannelOp(2, 500, false);
    for (int i = 0; i < 400; ++i)
        tracker.Timer1Timer();
    // The new value replaces what is left and is not added to it. Of 500 ticks 100 remain here,
    // and after the write exactly 1000 more are needed: 999 keep the channel busy, the next ends
    // it.
    state.channel(2).TimeoutTicks = ChunkTimeoutTicks; // what the receive path does
    for (int i = 0; i < 999; ++i)
        tracker.Timer1Timer();
    EXPECT_TRUE(state.channel(2).Busy);
    tracker.Timer1Timer();
    EXPECT_FALSE(state.channel(2).Busy);
}

TEST_F(TrackerFixture, BlockAndTimedModesArmTheGauge) {
    // With true the number is a block count and becomes the gauge maximum, while the time-out is
    // 500 ticks. With false, as below, the number itself is the maximum.
    tracker.BeginChannelOp(1, 64, true);
    EXPECT_EQ(state.channel(1).BlockCount, 64);
    EXPECT_EQ(state.channel(1).TimeoutTicks, 500);
    EXPECT_EQ(gauges[0].position(), 3);
    EXPECT_EQ(gauges[0].maximum(), 64);

    // After an EEP transfer with maximum 8, a timed start position of 52 is held at 8.
    gauges[1].setMaximum(8);
    gauges[1].setPosition(8);
    tracker.BeginChannelOp(2, 500, false);
    // The start position is applied while the maximum is still 8, and raising the maximum to 500
    // afterwards does not bring 52 back. In the opposite order the gauge would start at 52.
    EXPECT_EQ(gauges[1].position(), 8);
    EXPECT_EQ(gauges[1].maximum(), 500);
    EXPECT_EQ(state.channel(2).BlockCount, 64);
    EXPECT_EQ(gauges[1].colour(), GaugeColour::Blue);
}

TEST_F(TrackerFixture, EndOfOneChannelStopsAutoAdvanceOfTheOthers) {
    state.channel(1).PendingOp = PendBlank;
    state.channel(2).PendingOp = PendBlank;
    // A maximum of 500 set beforehand keeps the start position from being cut by a lower one.
    gauges[0].setMaximum(500);
    gauges[1].setMaximum(500);
    state.GaugeAutoAdvance = true;
    tracker.BeginChannelOp(1, 500, false);
    tracker.BeginChannelOp(2, 500, false);
    const int start = gauges[1].position();
    tracker.Timer1Timer();
    EXPECT_EQ(gauges[1].position(), start + 1);
    // The flag is one for all channels, so ending channel 1 also freezes the gauge of channel 2.
    // Its countdown goes on: the next tick takes one off TimeoutTicks while the position stays at
    // start + 1.
    tracker.EndChannelOp(1, false);
    EXPECT_FALSE(state.GaugeAutoAdvance);
    const std::uint16_t ticks = state.channel(2).TimeoutTicks;
    tracker.Timer1Timer();
    EXPECT_EQ(gauges[1].position(), start + 1);
    EXPECT_EQ(state.channel(2).TimeoutTicks, ticks - 1);
    EXPECT_EQ(gauges[0].colour(), GaugeColour::Blue);
    EXPECT_EQ(gauges[0].position(), 500);
}

// A cut position is not remembered: 80 becomes 50 under the lower maximum and stays 50 when the
// maximum rises to 200.
TEST(GaugeModelTest, PositionIsHeldWithinZeroToMaximum) {
    GaugeModel g;
    g.setMaximum(100);
    g.setPosition(150);
    EXPECT_EQ(g.position(), 100);
    g.setPosition(-5);
    EXPECT_EQ(g.position(), 0);
    g.setPosition(80);
    g.setMaximum(50); // a lower maximum pulls the position down
    EXPECT_EQ(g.position(), 50);
    g.setMaximum(200); // a higher one leaves it
    EXPECT_EQ(g.position(), 50);
}

TEST_F(TrackerFixture, ReportStatusTextsBeepAndIdleRule) {
    // The channel is part of a case because the text depends on it: for 0x41, channel 1 has one
    // space after the equals sign and channel 3 has two.
    struct Case {
        int channel;
        std::uint8_t status;
        const char* text;
    };
    const Case cases[] = {
        {1, 0x00, "Operation Success!"},
        {2, 0x06, "Operation Success!"},
        {1, 7, "No response!"},
        {1, 16, "Chip read protected!"},
        {1, 19, "Chip read protected"},
        {1, 31, "Chip has been locked!"},
        {1, 32, "Data error!"},
        {1, 35, "Packet checksum error!"},
        {1, 37, "Unknow command!"},
        {1, 42, "Data packet error"},
        {1, 44, "Flash Memory Error!"},
        {1, 49, "Data verify error!"},
        {1, 52, "Chip checksum error!"},
        {1, 54, "Chip type error!"},
        {1, 56, "Manufacturing Code error!"},
        {1, 64, "Execute time out!"},
        {1, 96, "Interfact Error!"},
        {1, 0x41, "Operation error! Error Code = 0x41"},
        {3, 0x41, "Operation error! Error Code =  0x41"},
        {4, 0xAB, "Operation error! Error Code =  0xAB"},
    };
    // The status is printed as an int because a std::uint8_t would be streamed as a character.
    for (const Case& c : cases)
        EXPECT_EQ(StatusText(c.channel, c.status), QString::fromUtf8(c.text)) << int(c.status);

    // A pending operation makes the report reach the log. The error is written without a beep.
    state.channel(3).PendingOp = PendBlank;
    tracker.ReportStatus(3, 0x41);
    EXPECT_EQ(log.lines().back(), "> 14:05:09 Chip 3 : Operation error! Error Code =  0x41");
    EXPECT_EQ(beeps, 0);

    // Idle: a success beeps but writes nothing.
    const int lines = log.lineCount();
    // Channel 2 was given no pending operation in this test, so it is idle, and 6 is a success
    // code for it in the table above.
    tracker.ReportStatus(2, 6);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(log.lineCount(), lines);
}
