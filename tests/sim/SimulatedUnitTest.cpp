// The simulated unit inside the process, on the far end of an in-memory port pair: answers
// arrive on the host's end through the event loop, hang-ups reach the host's port, and a unit in
// stand-alone mode programs chips on its own at the knobs' rate.
#include "SimulatedUnit.h"
#include "SimHostPackets.h"

#include "EventLoopWait.h"
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

using namespace simtest;
using corvex::MemoryPort;
using corvex::sim::ReceivedPacket;
using corvex::sim::SimKnobs;
using corvex::sim::SimulatedUnit;

namespace {

using corvex::test::EnsureCoreApp;
using corvex::test::WaitFor;

// Each test puts a simulated unit on the fixture's in-memory port, writes framed packets to it and
// turns the event loop until the expected answers have been decoded. Incoming chunks pile up in
// one buffer, so packet counts are totals since the test began or the buffer was last cleared, not
// counts per request. The tests cover a probe, a hang-up with recovery, a delayed answer and a
// stand-alone run that follows a full download.
class UnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureCoreApp();
        host.open();
        QObject::connect(&host, &corvex::SerialPort::dataReceived,
                         [this](const QByteArray& chunk) { received += chunk; });
        QObject::connect(&host, &corvex::SerialPort::hangUp, [this] { ++hangUps; });
    }
    void Write(const Bytes& packet) {
        const QByteArray frame = Frame(packet);
        host.write(std::span(reinterpret_cast<const std::uint8_t*>(frame.constData()),
                             static_cast<std::size_t>(frame.size())));
    }
    // Waits for n packets in total and returns all received so far.
    std::vector<Bytes> WaitPackets(std::size_t n, int timeoutMs = 5000) {
        // The whole buffer is decoded again on each turn because a chunk need not end on a frame
        // boundary. A timeout is not reported here: the list just comes back short, so callers
        // check its size.
        WaitFor([&] { return Decode(received).size() >= n; }, timeoutMs);
        return Decode(received);
    }

    MemoryPort host{QStringLiteral("mem1")};
    QByteArray received;
    int hangUps = 0;
};

} // namespace

TEST_F(UnitTest, ProbeThroughTheMemoryPort) {
    SimulatedUnit unit(host);
    std::vector<ReceivedPacket> seen;
    QObject::connect(&unit, &SimulatedUnit::packetReceived,
                     [&](const ReceivedPacket& p) { seen.push_back(p); });
    Write(MakePacket(CmdProbe, 0));
    const auto answers = WaitPackets(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(std::equal(Signature.begin(), Signature.end(), answers[0].begin()));
    // The version text starts at byte 28 and must end in a zero byte, since the string is built
    // from a bare pointer.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answers[0].data()) + 28),
              "Corvex718KLT V1.4");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].command, CmdProbe);
    EXPECT_TRUE(seen[0].crcOk);
}

TEST_F(UnitTest, HangUpReachesTheHostPortAndReconnectRecovers) {
    SimulatedUnit unit(host);
    unit.model().hangUpAfterBlocks(1);
    Write(MakePacket(CmdMainData, 0, Bytes(Block, 0x11)));
    ASSERT_EQ(WaitPackets(1).size(), 1u);
    // The parameter is the block's offset in units of 1024 bytes, so 4 follows directly after the
    // first 4096-byte block.
    Write(MakePacket(CmdMainData, 4, Bytes(Block, 0x22)));
    ASSERT_TRUE(WaitFor([&] { return hangUps == 1; }));
    EXPECT_FALSE(host.isOpen());
    EXPECT_EQ(Decode(received).size(), 1u) << "no answer to the block it hung up on";

    unit.reconnect();
    host.open();
    Write(MakePacket(CmdProbe, 0));
    // Two in total: the first block's answer from before the hang-up, then the probe's at index 1.
    const auto answers = WaitPackets(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1][0], Signature[0]);
    EXPECT_EQ(unit.model().downloadedMain()[0], 0x11) << "memory survives the hang-up";
}

TEST_F(UnitTest, LateAnswerComesAfterItsDelay) {
    SimulatedUnit unit(host);
    unit.model().answerLate(300);
    Write(MakePacket(CmdProbe, 0));
    // This wait is meant to time out: 100 ms lies well inside the 300 ms delay.
    EXPECT_FALSE(WaitFor([&] { return !received.isEmpty(); }, 100));
    EXPECT_EQ(WaitPackets(1).size(), 1u);
}

TEST_F(UnitTest, StandAloneInsertsChipsAtTheKnobsRate) {
    SimKnobs knobs;
    knobs.standAloneIntervalMs = 5;
    SimulatedUnit unit(host, knobs);
    const Bytes flash = Pattern(FlashSize, 5);
    Write(SetupPacket(0x4321, ConfigBlock(ChecksumsOf(flash, Bytes(EepSize, 0xFF)))));
    ASSERT_EQ(WaitPackets(1).size(), 1u);
    for (std::uint16_t kb = 0; kb < 64; kb += 4) {
        Write(MakePacket(CmdMainData, kb, Slice(flash, kb * 1024u)));
        // One setup answer plus one per block so far: at kb = 60 that is 2 + 15 = 17.
        ASSERT_EQ(WaitPackets(2u + kb / 4).size(), 2u + kb / 4);
    }
    // Drops the download's answers, because the loop below requires every decoded packet to be a
    // report.
    received.clear();
    Write(MakeGuarded(CmdStandAlone));

    auto completed = [&] {
        int n = 0;
        for (const Bytes& p : Decode(received))
            n += (p[0] == CmdReport && p[1] == 240) ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return completed() >= 3; }));
    for (const Bytes& p : Decode(received)) {
        ASSERT_EQ(p[0], CmdReport);
        // The first eight bytes must add up to 0 modulo 256. With 0xFD and 240 in front (493, or
        // 237 after wrapping), the other six must contribute 19.
        std::uint8_t sum = 0;
        for (int i = 0; i < 8; ++i)
            sum = static_cast<std::uint8_t>(sum + p[i]);
        EXPECT_EQ(sum, 0);
    }
    EXPECT_GE(unit.model().standAloneChips().size(), 3u);
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), unit.model().chip().flash().begin()));
}
