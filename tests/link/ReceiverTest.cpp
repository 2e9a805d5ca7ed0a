// The receive path: gathering chunks, cutting frames, the discard rule, and which handler a
// packet reaches.
#include "Receiver.h"
#include "LinkTestSupport.h"

#include <gtest/gtest.h>
#include <memory>
#include <random>

using namespace corvex;
using namespace corvex::test;

namespace {

enum class Handler { Progress, Probe, Dispatch };

struct Call {
    Handler handler;
    int channel;
    std::uint8_t status;
    Bytes packet;
};

class Recorder : public PacketHandlers {
public:
    explicit Recorder(HostState& state) : m_state(state) {}
    void HandleProgressReport(int channel) override { record(Handler::Progress, channel, 0); }
    void HandleProbeAnswer(int channel) override { record(Handler::Probe, channel, 0); }
    void DispatchAnswer(int channel, std::uint8_t status) override {
        record(Handler::Dispatch, channel, status);
    }

    std::vector<Call> calls;
    std::function<void(int)> onCall;

private:
    void record(Handler h, int channel, std::uint8_t status) {
        const ChannelState& ch = m_state.channel(channel);
        calls.push_back(
            {h, channel, status,
             Bytes(ch.PacketBuffer.begin(), ch.PacketBuffer.begin() + ch.PacketLength)});
        if (onCall)
            onCall(channel);
    }
    HostState& m_state;
};

class ReceiverTest : public ::testing::Test {
protected:
    void Feed(const Bytes& bytes, std::size_t chunk = 2048, int channel = 1) {
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const std::size_t n = std::min(chunk, bytes.size() - at);
            rx.ReceiveData(channel, std::span(bytes.data() + at, n));
        }
    }
    ChannelState& ch(int n = 1) { return state->channel(n); }

    std::unique_ptr<HostState> state = std::make_unique<HostState>();
    Recorder handlers{*state};
    Receiver rx{*state, handlers};
};

// A status answer: payload length 2, first payload byte the status.
Bytes Answer(std::uint8_t status) {
    return RefPacket(0x93, {status, 0x00});
}

Bytes Noise(std::size_t count, unsigned seed, bool withEnds) {
    std::mt19937 gen(seed);
    Bytes b(count);
    for (auto& x : b) {
        x = static_cast<std::uint8_t>(gen());
        if (!withEnds && x == 0xC0)
            x = 0x3C;
    }
    return b;
}

// Noise that decodes as it stands: neither END nor ESC, so no frame in it ends early.
Bytes PlainNoise(std::size_t count, unsigned seed) {
    Bytes b = Noise(count, seed, false);
    std::replace(b.begin(), b.end(), std::uint8_t{0xDB}, std::uint8_t{0x3D});
    return b;
}

TEST_F(ReceiverTest, FrameSplitAcrossChunksCompletesWithItsClosingEnd) {
    const Bytes frame = RefFrame(Answer(21));
    for (const std::size_t chunk : {1u, 2u, 3u, 7u, 13u, 2048u}) {
        SCOPED_TRACE(chunk);
        handlers.calls.clear();
        ch().DeviceFound = true;
        // Everything up to, not including, the closing END: the partial frame waits.
        const std::size_t closing = frame.size() - 6;
        Feed(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(closing)), chunk);
        EXPECT_TRUE(handlers.calls.empty());
        EXPECT_GT(ch().RxLength, 0);
        Feed(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(closing), frame.end()), chunk);
        ASSERT_EQ(handlers.calls.size(), 1u);
        EXPECT_EQ(handlers.calls[0].handler, Handler::Dispatch);
        EXPECT_EQ(handlers.calls[0].status, 21);
        EXPECT_EQ(handlers.calls[0].packet, Answer(21));
        EXPECT_EQ(ch().PacketLength, 12);
    }
}

TEST_F(ReceiverTest, TwoFramesInOneChunkAreHandledInOrder) {
    ch().DeviceFound = true;
    int handledInCall = 0;
    handlers.onCall = [&](int) { ++handledInCall; };
    rx.ReceiveData(1, Concat({RefFrame(Answer(0)), RefFrame(Answer(6))}));
    EXPECT_EQ(handledInCall, 2);
    ASSERT_EQ(handlers.calls.size(), 2u);
    EXPECT_EQ(handlers.calls[0].status, 0);
    EXPECT_EQ(handlers.calls[1].status, 6);
}

TEST_F(ReceiverTest, IdleFillNoiseAndBadFramesAreSkipped) {
    ch().DeviceFound = true;
    const Bytes good = RefFrame(Answer(9));
    const struct {
        const char* name;
        Bytes before;
        // Random bytes with ENDs may happen to decode as a packet that swallows the opening END
        // of the first frame behind it; the frame after that always comes through.
        bool mayLoseFirst;
    } cases[] = {
        {"idle fill of the previous frame", Bytes(5, 0xFF), false},
        {"noise without END", Noise(300, 1, false), false},
        {"stray END", {0x11, 0xC0, 0x22, 0x33}, false},
        {"double END", {0xC0, 0xC0}, false},
        {"invalid escape", {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 0xDB, 0x41, 9, 0xC0}, false},
        {"seven-byte frame", {0xC0, 1, 2, 3, 4, 5, 6, 7, 0xC0}, false},
        {"noise with ENDs", Noise(3000, 2, true), true},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {1u, 5u, 2048u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", chunks of " << chunk);
            handlers.calls.clear();
            ch().RxLength = 0;
            Feed(Concat({c.before, good, good}), chunk);
            const auto goodCount =
                std::count_if(handlers.calls.begin(), handlers.calls.end(),
                              [](const Call& k) { return k.packet == Answer(9); });
            ASSERT_FALSE(handlers.calls.empty());
            EXPECT_EQ(handlers.calls.back().packet, Answer(9));
            if (!c.mayLoseFirst) {
                EXPECT_EQ(goodCount, 2);
                EXPECT_EQ(handlers.calls.size(), 2u) << "nothing else reaches a handler";
            }
        }
    }
}

// The closing END of a dropped frame opens the next search; what begins there is taken only as
// a packet with a good CRC, so noise behind a bad frame is dropped rather than reported as a
// checksum error, and the real answer behind it still comes through.
TEST_F(ReceiverTest, LineNoiseAroundBadFramesYieldsExactlyTheRealAnswer) {
    ch().DeviceFound = true;
    const Bytes badEscape{0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 0xDB, 0x41, 9, 0xC0};
    const Bytes answer = Answer(21);
    const struct {
        const char* name;
        Bytes line;
    } cases[] = {
        {"bad-escape frame, 12 noise bytes", Concat({badEscape, PlainNoise(12, 7)})},
        {"bad-escape frame, 40 noise bytes", Concat({badEscape, PlainNoise(40, 8)})},
        {"stray END, five 0xFF", Concat({{0xC0}, Bytes(5, 0xFF)})},
        {"noise, bad-escape frame, three 0xFF",
         Concat({PlainNoise(30, 9), badEscape, Bytes(3, 0xFF)})},
        {"two bad frames, noise between", Concat({badEscape, PlainNoise(9, 10), badEscape})},
        {"bad frame, a frame cut short, noise",
         Concat({badEscape, {0xC0, 0x93, 0x00}, PlainNoise(15, 11)})},
        {"idle fill of the previous frame", Bytes(5, 0xFF)},
        {"noise without END", Noise(300, 1, false)},
        {"stray END inside noise", {0x11, 0xC0, 0x22, 0x33}},
        {"double END", {0xC0, 0xC0}},
        {"seven-byte frame", {0xC0, 1, 2, 3, 4, 5, 6, 7, 0xC0}},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {1u, 3u, 7u, 2048u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", chunks of " << chunk);
            handlers.calls.clear();
            ch().RxLength = 0;
            Feed(Concat({c.line, RefFrame(answer)}), chunk);
            ASSERT_EQ(handlers.calls.size(), 1u);
            EXPECT_EQ(handlers.calls[0].handler, Handler::Dispatch);
            EXPECT_EQ(handlers.calls[0].status, 21);
            EXPECT_EQ(handlers.calls[0].packet, answer);
        }
    }
}

// The mark that the held bytes open at a reused END belongs to those bytes: once a command has
// emptied the receive buffer, a frame with a bad CRC is the answer's own and is reported.
TEST_F(ReceiverTest, ReusedEndIsForgottenWhenTheBufferIsEmptied) {
    ch().DeviceFound = true;
    Bytes corrupt = Answer(0);
    corrupt.back() ^= 0x55;
    Feed(Concat({{0xC0, 1, 0xDB, 0x41, 2, 0xC0}, PlainNoise(4, 12)}));
    EXPECT_GT(ch().RxLength, 0);
    ch().RxLength = 0;
    Feed(RefFrame(corrupt));
    ASSERT_EQ(handlers.calls.size(), 1u);
    EXPECT_EQ(handlers.calls[0].status, 35);
    EXPECT_EQ(handlers.calls[0].packet, corrupt);
}

TEST_F(ReceiverTest, EndlessNoiseIsDiscardedWithoutGrowth) {
    ch().DeviceFound = true;
    // Without an END nothing can ever become a frame: nothing is kept.
    Feed(Noise(1 << 20, 3, false), 2048);
    EXPECT_EQ(ch().RxLength, 0);
    // After one END the bytes might be a long frame, up to the discard threshold of 16,384.
    std::size_t most = 0;
    const Bytes open = Concat({{0xC0}, Noise(200000, 4, false)});
    for (std::size_t at = 0; at < open.size(); at += 2048) {
        rx.ReceiveData(1,
                       std::span(open.data() + at, std::min<std::size_t>(2048, open.size() - at)));
        most = std::max<std::size_t>(most, ch().RxLength);
    }
    EXPECT_LE(most, 16384u + 2048u);
    EXPECT_GT(most, 16384u);
    EXPECT_TRUE(handlers.calls.empty());
    // The channel still works afterwards.
    Feed(RefFrame(Answer(3)));
    ASSERT_EQ(handlers.calls.size(), 1u);
    EXPECT_EQ(handlers.calls[0].status, 3);
}

TEST_F(ReceiverTest, FullyEscapedLongestAnswerCompletes) {
    ch().DeviceFound = true;
    Bytes payload(4096);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = (i % 2) ? 0xC0 : 0xDB;
    const Bytes packet = RefPacket(0x9B, payload, 4);
    // 0x9B and the header contain no special byte, the CRC may: at least 8,192 escaped bytes.
    const Bytes frame = RefFrame(packet);
    ASSERT_GE(frame.size(), 8192u + 10u);
    // Behind more than 4,127 bytes of unframed noise the old rule would have lost it.
    for (const Bytes& before :
         {Bytes{}, Noise(6000, 5, false), Concat({RefFrame(Answer(0)), Bytes(5, 0xFF)})}) {
        handlers.calls.clear();
        Feed(Concat({before, frame}), 2048);
        ASSERT_FALSE(handlers.calls.empty());
        EXPECT_EQ(handlers.calls.back().status, 0);
        EXPECT_EQ(handlers.calls.back().packet, packet);
        EXPECT_EQ(ch().PacketLength, 4106);
    }
}

TEST_F(ReceiverTest, HandlerDependsOnCommandAndIdentification) {
    Bytes badCrcReport = RefPacket(0xFD, {1, 2, 3});
    badCrcReport.back() ^= 0x55;
    Bytes badCrcAnswer = Answer(0);
    badCrcAnswer.back() ^= 0x55;
    const struct {
        const char* name;
        bool found;
        Bytes packet;
        Handler handler;
        std::uint8_t status;
    } cases[] = {
        {"report before identification", false, RefPacket(0xFD, {1, 2, 3}), Handler::Progress, 0},
        {"report with a bad CRC", false, badCrcReport, Handler::Progress, 0},
        {"report after identification", true, badCrcReport, Handler::Progress, 0},
        {"answer before identification", false, Answer(0), Handler::Probe, 0},
        {"answer after identification", true, Answer(21), Handler::Dispatch, 21},
        {"data answer", true, RefPacket(0x9B, Bytes(4096, 21)), Handler::Dispatch, 0},
        {"answer with a bad CRC", true, badCrcAnswer, Handler::Dispatch, 35},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handlers.calls.clear();
        ch(2).DeviceFound = c.found;
        Feed(RefFrame(c.packet), 2048, 2);
        ASSERT_EQ(handlers.calls.size(), 1u);
        EXPECT_EQ(handlers.calls[0].handler, c.handler);
        EXPECT_EQ(handlers.calls[0].channel, 2);
        EXPECT_EQ(handlers.calls[0].packet, c.packet);
        if (c.handler == Handler::Dispatch) {
            EXPECT_EQ(handlers.calls[0].status, c.status);
        }
    }
}

TEST_F(ReceiverTest, EveryChunkReloadsTheTimeout) {
    ch(3).Busy = false;
    ch(3).TimeoutTicks = 17;
    rx.ReceiveData(3, Bytes{0xFF});
    EXPECT_EQ(ch(3).TimeoutTicks, 1000);
    ch(3).TimeoutTicks = 0;
    rx.ReceiveData(3, Bytes{0xC0});
    EXPECT_EQ(ch(3).TimeoutTicks, 1000);
    EXPECT_EQ(ch(1).TimeoutTicks, 0); // channels are apart
}

TEST_F(ReceiverTest, OversizedChunksAndFramesStayInsideTheBuffers) {
    ch().DeviceFound = true;
    // One chunk larger than any port delivers, holding two frames around a long noise run.
    const Bytes big = Concat({RefFrame(Answer(1)), Noise(30000, 6, false), RefFrame(Answer(2))});
    rx.ReceiveData(1, big);
    ASSERT_EQ(handlers.calls.size(), 2u);
    EXPECT_EQ(handlers.calls[1].status, 2);
    // A frame that decodes to more than the packet buffer holds is dropped, not copied.
    handlers.calls.clear();
    Bytes huge = RefPacket(0x9B, Bytes(7000, 0x11));
    Feed(Concat({RefFrame(huge), RefFrame(Answer(4))}));
    ASSERT_EQ(handlers.calls.size(), 1u);
    EXPECT_EQ(handlers.calls[0].status, 4);
}

TEST_F(ReceiverTest, DataArrivingInsideAHandlerWaitsItsTurn) {
    ch().DeviceFound = true;
    // An in-process peer answering at once delivers while the first packet is still handled.
    bool answered = false;
    handlers.onCall = [&](int n) {
        if (!answered) {
            answered = true;
            rx.ReceiveData(n, RefFrame(Answer(2)));
        }
    };
    rx.ReceiveData(1, Concat({RefFrame(Answer(1)), RefFrame(Answer(3))}));
    ASSERT_EQ(handlers.calls.size(), 3u);
    EXPECT_EQ(handlers.calls[0].status, 1);
    EXPECT_EQ(handlers.calls[1].status, 3);
    EXPECT_EQ(handlers.calls[2].status, 2);
}

TEST_F(ReceiverTest, ExtractFrameCutsFromEndToEnd) {
    const Bytes held{0xFF, 0x01, 0xC0, 0xC0, 0x05, 0xC0, 0x07};
    std::copy(held.begin(), held.end(), ch().RxBuffer.begin());
    ch().RxLength = static_cast<std::uint16_t>(held.size());
    std::size_t pos = 0, length = 0;
    ASSERT_TRUE(rx.ExtractFrame(1, pos, length));
    EXPECT_EQ(length, 2u); // two ENDs in a row form a frame
    EXPECT_EQ(pos, 4u);
    EXPECT_FALSE(rx.ExtractFrame(1, pos, length)); // the END at 5 is not closed yet
    pos = 3;
    ASSERT_TRUE(rx.ExtractFrame(1, pos, length));
    EXPECT_EQ(Bytes(ch().FrameBuffer.begin(), ch().FrameBuffer.begin() + 3),
              (Bytes{0xC0, 0x05, 0xC0}));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(pos, 6u);
}

} // namespace
