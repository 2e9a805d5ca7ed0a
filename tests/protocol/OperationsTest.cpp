// Answer handling of one channel at a time: answers are hand-built wire packets put into the
// channel's packet buffer, and what the host sends back is read from an in-memory port with no
// peer and decoded again. Command codes, operation codes and texts are written out here rather
// than taken from the production headers.
#include "Operations.h"
#include "Display.h"
#include "Framing.h"
#include "GaugeModel.h"
#include "MemoryPort.h"
#include "MessageLog.h"
#include "Packets.h"
#include "Tracker.h"
#include "WireReference.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace corvex;

// googletest finds this overload by argument-dependent lookup. QString lives in the global
// namespace, so the function has to stand here too; inside the unnamed namespace below it would
// not be found, and a failed comparison would print the text in a form that is hard to read.
static void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// Wire values of the packets the host sends here.
constexpr std::uint8_t WireMainData = 0x55;
constexpr std::uint8_t WireEepData = 0x5A;
constexpr std::uint8_t WireAfterProtect = 0x86;
constexpr std::uint8_t WireStandAlone = 0x8A;
constexpr std::uint8_t WireChipOp = 0x93;
constexpr std::uint8_t WireProgData = 0x95;
constexpr std::uint8_t WireEepWriteData = 0x99;
constexpr std::uint8_t WireReadData = 0x9B;
constexpr std::uint8_t WireReadEepData = 0x9D;
// From here on the values are not commands but parameters that travel with WireChipOp: an erase is
// command 0x93 with parameter 3, a blank check the same command with parameter 5.
constexpr std::uint16_t WireErase = 3;
constexpr std::uint16_t WireBlank = 5;
constexpr std::uint16_t WireVerify = 9;
constexpr std::uint16_t WireVerifyEep = 10;
constexpr std::uint16_t WireProtect = 48;

// SetUp puts this into the keys and Written() looks for it behind the guarded commands. The five
// bytes all differ, so a swapped or shifted byte would show.
constexpr std::array<std::uint8_t, 5> TestGuard{0x13, 0x57, 0x9B, 0xDF, 0x24};

// One packet the host wrote, as the tests compare it. bytes keeps the whole decoded packet, but
// equality leaves it out, so expected lists can be built with S() and no payload; a match
// therefore says nothing about the payload.
struct Sent {
    std::uint8_t command = 0;
    std::uint16_t parameter = 0;
    Bytes bytes;

    bool operator==(const Sent& other) const {
        return command == other.command && parameter == other.parameter;
    }
};

// Used by googletest when a comparison fails. The cast to int matters: a std::uint8_t streamed
// directly would come out as a character, not as a number.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << "{cmd " << int(s.command) << ", param " << s.parameter << "}";
}

Sent S(std::uint8_t command, std::uint16_t parameter) {
    return Sent{command, parameter, {}};
}

// The answer as the programmer puts it on the wire: header, payload, CRC.
Bytes WirePacket(std::uint8_t command, std::uint16_t parameter, const Bytes& payload,
                 std::size_t declaredLength) {
    // Bytes 4 and 5 of the eight-byte header stay zero. declaredLength is passed apart from the
    // payload so that a test can make the length field claim more than really arrives.
    Bytes p(8 + payload.size());
    p[0] = command;
    p[1] = static_cast<std::uint8_t>(parameter);
    p[2] = static_cast<std::uint8_t>(parameter >> 8);
    p[3] = 0x45;
    p[6] = static_cast<std::uint8_t>(declaredLength);
    p[7] = static_cast<std::uint8_t>(declaredLength >> 8);
    std::copy(payload.begin(), payload.end(), p.begin() + 8);
    // The CRC has to be taken before the two push_backs, as it covers header and payload but not
    // itself. It goes out low byte first: with a one-byte payload the packet is 11 bytes long and
    // the CRC stands at indexes 9 and 10.
    const std::uint16_t crc = test::RefCrc(p.data(), p.size());
    p.push_back(static_cast<std::uint8_t>(crc));
    p.push_back(static_cast<std::uint8_t>(crc >> 8));
    return p;
}

// A full 4096-byte block whose content depends on the seed: index 10 holds 74 for seed 4 and 70
// for seed 0. The read-back tests use the block index as seed, so a block stored in the wrong
// place does not match.
Bytes Block(std::uint8_t seed) {
    Bytes b(4096);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    // Bytes that need escaping on the wire, at both ends of the block.
    b[0] = 0xC0;
    b[1] = 0xDB;
    b[4094] = 0xDB;
    b[4095] = 0xC0;
    return b;
}

// A fresh set of host objects for each test, wired together without the receive path or a real
// port. C++ constructs members in the order they are declared, so state, images, random and keys
// must stay above packets, and tracker, log, packets and display above ops, which take them by
// reference or use them on construction.
struct OperationsFixture : ::testing::Test {
    HostState state;
    Images images;
    MessageLog log;
    Display display;
    Random random{7};
    ProtocolKeys keys;
    PacketBuilder packets{state, images, random, keys};
    Tracker tracker{state, log};
    Operations ops{state, images, tracker, log, packets, display};
    std::array<GaugeModel, ChannelCount> gauges;
    std::array<std::unique_ptr<MemoryPort>, ChannelCount> ports;
    std::vector<int> progressReports;
    int mainReports = 0;
    int eepShows = 0;
    // Starts as true so that a test expecting false passes only if the report callback really ran
    // and found the channel already released. Both callbacks look at channel 1, so a test that
    // reads this flag has to work on that channel.
    bool busyAtReport = true;

    void SetUp() override {
        // Must be in place before the first guarded packet is built, because Written() compares
        // such packets with TestGuard.
        keys.GuardValue = TestGuard;
        state.Setup = SetupValues::StartValues();
        // Clock and locale are pinned so that log lines do not depend on the machine. Lines() and
        // the tests that read the raw log match the literal time 14:05:09, so a change here has to
        // be made there as well.
        log.setClock([] { return QDateTime(QDate(2021, 3, 3), QTime(14, 5, 9)); });
        log.setLocale(QLocale(QLocale::English, QLocale::SouthAfrica));
        for (int n = 1; n <= ChannelCount; ++n) {
            auto& port = ports[static_cast<std::size_t>(n - 1)];
            port = std::make_unique<MemoryPort>();
            port->open();
            ChannelState& ch = state.channel(n);
            // The channel gets plain pointers; the fixture's arrays stay the owners of port and
            // gauge and have to keep them in place for as long as operations run.
            ch.Port = port.get();
            ch.Gauge = &gauges[static_cast<std::size_t>(n - 1)];
            // The tests hand answers straight to DispatchAnswer and skip identification, so the
            // channel is marked as identified here.
            ch.DeviceFound = true;
        }
        ops.progressReport = [this](int n) { progressReports.push_back(n); };
        ops.reportMainImage = [this] {
            ++mainReports;
            busyAtReport = state.channel(1).Busy;
        };
        ops.showEepImage = [this] {
            ++eepShows;
            busyAtReport = state.channel(1).Busy;
        };
    }

    ChannelState& ch(int n) { return state.channel(n); }
    GaugeModel& gauge(int n) { return gauges[static_cast<std::size_t>(n - 1)]; }

    // Every packet channel n wrote since the last call, decoded again.
    std::vector<Sent> Written(int n) {
        // Taking the bytes also empties the port. Tests use this on purpose: a call whose result
        // is dropped clears away earlier packets, so that the next call shows just what one answer
        // caused.
        const QByteArray raw = ports[static_cast<std::size_t>(n - 1)]->takeWritten();
        std::vector<Sent> out;
        for (const Bytes& packet : test::RefDeframe(Bytes(raw.begin(), raw.end()))) {
            EXPECT_TRUE(test::RefCrcOk(packet));
            // The parameter is read low byte first: packet bytes 0x93, 0x05, 0x00 become command
            // 0x93 with parameter 5.
            Sent sent{packet[0], static_cast<std::uint16_t>(packet[1] | (packet[2] << 8)), packet};
            // The guarded commands carry the firmware's guard value where others carry
            // their parameter; they are listed with parameter 0 once it has been checked.
            if (sent.command == WireStandAlone || sent.command == WireAfterProtect) {
                // The guard value takes up bytes 1 to 5, where the parameter would otherwise be,
                // so the parameter read above is meaningless for these two commands and is reset
                // to 0 to make them comparable with S(command, 0).
                EXPECT_TRUE(std::equal(TestGuard.begin(), TestGuard.end(), packet.begin() + 1));
                sent.parameter = 0;
            }
            out.push_back(sent);
        }
        return out;
    }

    // The texts of the log lines written since the last call, without time and prefix.
    std::vector<QString> Lines() {
        std::vector<QString> out;
        for (const QString& line : log.lines()) {
            // The first separator is the one that ends the prefix, so a text with its own " : "
            // stays whole: "> 14:05:09 Chip 2 : Read out Chip Checksum is : 0xFFF0, 0xF005." loses
            // only what comes before "Read". Lines without the usual prefix are kept as they are.
            const qsizetype at = line.indexOf(QStringLiteral(" : "));
            out.push_back(line.startsWith(QStringLiteral("> 14:05:09 Chip ")) && at > 0
                              ? line.mid(at + 3)
                              : line);
        }
        // Clearing is what makes the next call return new lines only. Tests that need the prefix
        // read log.lines() directly instead.
        log.Clear();
        return out;
    }

    // Puts a packet into channel n's buffer as the receive path leaves it and dispatches it with
    // the status the receive path takes from it.
    void Deliver(int n, const Bytes& packet) {
        // Only the packet's own bytes are overwritten; whatever lay further back in the buffer
        // stays. Several tests fill the buffer first and rely on this to show a handler reading
        // past the packet.
        std::copy(packet.begin(), packet.end(), ch(n).PacketBuffer.begin());
        ch(n).PacketLength = static_cast<std::uint16_t>(packet.size());
        // The full reload is set before dispatch, so a test can tell afterwards whether the
        // handler left it alone or cut it back to StepTimeoutTicks.
        ch(n).TimeoutTicks = ChunkTimeoutTicks;
        // The status comes from the packet check, not from the test, so a packet with a damaged
        // CRC reaches the handlers in the same way as from the line.
        ops.DispatchAnswer(n, CheckRxPacket(ch(n).PacketBuffer, packet.size()));
    }

    // The answer carries command 0x93 and parameter 0 whatever the channel is waiting for, even
    // for the block transfers. The tests built on it therefore show that the pending operation,
    // not the echoed command, decides how an answer is handled.
    void Reply(int n, const Bytes& payload) {
        Deliver(n, WirePacket(0x93, 0, payload, payload.size()));
    }

    void ReplyStatus(int n, std::uint8_t status) { Reply(n, Bytes{status}); }

    // Arms channel n as a command does before its first packet.
    void Arm(int n, std::uint8_t pending, std::uint16_t value, bool blockMode) {
        // No packet is sent here, so a test that arms a channel this way finds no first request in
        // the port. value is a tick count for a single step (StepTimeoutTicks) and a count of 1 KB
        // blocks in block mode (64 for 64 KB).
        ch(n).PendingOp = pending;
        tracker.BeginChannelOp(n, value, blockMode);
    }

    // A programmer that acknowledges every packet, answering blank checks with `blankStatus`,
    // until the channel goes idle. Returns everything the host sent, in order.
    std::vector<Sent> RunToEnd(int n, std::uint8_t blankStatus = 0) {
        // Expects that the first packet is already in the port and has not been taken by the test.
        // The limit of 200 rounds only stops a sequence that fails to end; the longest run here,
        // blank check, 16 program blocks, two EEP blocks and verify, takes 20 answers.
        std::vector<Sent> all;
        for (int guard = 0; guard < 200 && ch(n).PendingOp != PendIdle; ++guard) {
            const std::vector<Sent> sent = Written(n);
            // Strict turn-taking: the host may send one packet for each answer. Two at once are
            // reported as a failure, and none at all ends the loop, since there would be nothing
            // to acknowledge.
            EXPECT_EQ(sent.size(), 1u);
            if (sent.empty())
                break;
            all.insert(all.end(), sent.begin(), sent.end());
            const Sent& last = sent.back();
            // blankStatus goes to the blank check alone. With 21, for instance, the run turns off
            // to an erase, whose own answer is then 0 like the rest.
            if (last.command == WireChipOp && last.parameter == WireBlank)
                ReplyStatus(n, blankStatus);
            else
                ReplyStatus(n, 0);
        }
        // Some sequences send a last packet in the same step that makes the channel idle, such as
        // the stand-alone command after a download. The loop has ended by then, so that packet is
        // picked up here.
        for (const Sent& s : Written(n))
            all.push_back(s);
        return all;
    }
};

// Block indexes count in KB while a packet carries 4 KB, hence the step of 4. end is not included:
// first 0 and end 64 give 0, 4, ... 60, which is 16 packets.
std::vector<Sent> Blocks(std::uint8_t command, std::uint16_t first, std::uint16_t end) {
    std::vector<Sent> out;
    for (std::uint16_t b = first; b < end; b += 4)
        out.push_back(S(command, b));
    return out;
}

std::vector<Sent> Concat(std::initializer_list<std::vector<Sent>> parts) {
    std::vector<Sent> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Compares whole lines, not parts of them, so "Download Success!" is not found in a log that holds
// only "Download EEP Data Success!".
bool Contains(const std::vector<QString>& lines, const QString& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

} // namespace

// ---- Step starters ----------------------------------------------------------------------------

struct StarterCase {
    const char* name;
    void (Operations::*start)(int);
    std::uint8_t pending;
    // The value GaugeAutoAdvance must have after a start on channel 1. It is true for single
    // steps, whose gauge runs with time, and false for block transfers, whose gauge follows the
    // blocks.
    bool autoAdvance;
    // 64 and 8 are sizes in KB for the block transfers; 500 is the time allowed for a single step,
    // in ticks.
    int gaugeMaximum;
    const char* line;
    std::uint8_t command;
    std::uint16_t parameter;
};

TEST_F(OperationsFixture, StartersArmTheChannelAndSendTheFirstPacket) {
    // clang-format off
    const StarterCase cases[] = {
        {"main download", &Operations::StartMainDownload, PendMainDown, false, 64,
         "Download Main Memory Data ......", WireMainData, 0},
        {"EEP download", &Operations::StartEepDownload, PendEepDown, false, 8,
         "Download EEP Data ......", WireEepData, 0},
        {"blank", &Operations::StartBlankCheck, PendBlank, true, 500,
         "Do Chip blank checking......", WireChipOp, WireBlank},
        {"erase", &Operations::StartErase, PendErase, true, 500,
         "Do Chip Erasing......", WireChipOp, WireErase},
        {"program", &Operations::StartProgram, PendProg, false, 64,
         "Starting Main Flash programming......", WireProgData, 0},
        {"EEP write", &Operations::StartEepWrite, PendEepWrite, false, 8,
         "Write chip EEP Data ......", WireEepWriteData, 0},
        {"verify", &Operations::StartVerify, PendVerify, true, 500,
         "Do Chip data verification......", WireChipOp, WireVerify},
        {"EEP verify", &Operations::StartEepVerify, PendEepVerify, true, 500,
         "Do Chip EEP Data verification......", WireChipOp, WireVerifyEep},
        {"protect", &Operations::StartProtect, PendProtect, true, 500,
         "Write chip protected data......", WireChipOp, WireProtect},
    };
    // clang-format on
    for (const StarterCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int n : {1, 2}) {
            // A stale block index from an earlier transfer must not leak into the first block.
            ch(n).BlockIndex = 40;
            // Channel 2 must leave the shared flag as it finds it, whichever value that is.
            state.GaugeAutoAdvance = !c.autoAdvance;
            (ops.*c.start)(n);
            EXPECT_EQ(ch(n).PendingOp, c.pending);
            EXPECT_TRUE(ch(n).Busy);
            EXPECT_EQ(ch(n).BlockIndex, 0);
            // The flag was set to the opposite of the expected value before the start, so channel
            // 1 has to change it and channel 2 has to leave it. For the blank check it begins as
            // false, becomes true on channel 1 and stays false on channel 2.
            EXPECT_EQ(state.GaugeAutoAdvance, n == 1 ? c.autoAdvance : !c.autoAdvance);
            EXPECT_EQ(gauge(n).maximum(), c.gaugeMaximum);
            EXPECT_EQ(gauge(n).colour(), GaugeColour::Blue);
            EXPECT_EQ(Lines(), std::vector<QString>{QString::fromUtf8(c.line)});
            const std::vector<Sent> sent = Written(n);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], S(c.command, c.parameter));
            // Releases the channel so that the next row starts from an idle one.
            tracker.EndChannelOp(n, false);
        }
    }
}

// ---- Single-answer states ---------------------------------------------------------------------

struct AnswerCase {
    const char* name;
    std::uint8_t pending;
    bool autoChain;
    bool protectAfterVerify;
    Bytes payload;
    std::vector<const char*> lines;
    // The state the channel must be in after the answer: PendIdle if the sequence ends there,
    // otherwise the step that follows, whose first packet is then listed in sent.
    std::uint8_t next;
    GaugeColour colour;
    std::vector<Sent> sent;
};

// Each row arms one state, gives it one answer and checks everything that may follow. Both 0 and 6
// count as success. In auto, a blank check answered with 21 or 16 is no failure but leads to an
// erase: status 21 logs two lines, leaves PendErase pending with a blue gauge and sends command
// 0x93 with parameter 3. The same status outside auto ends red.
TEST_F(OperationsFixture, SingleAnswerStatesFollowTheTable) {
    // clang-format off
    const AnswerCase cases[] = {
        // name, state, AutoChain, ProtectAfterVerify, answer payload, lines, next state, colour, sent
        {"setup failed", PendSetup, false, false, {37}, {"Unknow command!"},
         PendIdle, GaugeColour::Red, {}},
        {"setup ok", PendSetup, false, false, {6}, {"Download Main Memory Data ......"},
         PendMainDown, GaugeColour::Blue, {S(WireMainData, 0)}},
        {"blank alone", PendBlank, false, false, {0}, {"Current Chip is blank!"},
         PendIdle, GaugeColour::Blue, {}},
        {"blank in auto", PendBlank, true, false, {6},
         {"Current Chip is blank!", "Starting Main Flash programming......"},
         PendProg, GaugeColour::Blue, {S(WireProgData, 0)}},
        {"not blank alone", PendBlank, false, false, {21}, {"Chip is not blank!"},
         PendIdle, GaugeColour::Red, {}},
        {"not blank in auto", PendBlank, true, false, {21},
         {"Chip is not blank!", "Do Chip Erasing......"},
         PendErase, GaugeColour::Blue, {S(WireChipOp, WireErase)}},
        {"protected 16 in auto", PendBlank, true, false, {16},
         {"Chip is Protected!", "Do Chip Erasing......"},
         PendErase, GaugeColour::Blue, {S(WireChipOp, WireErase)}},
        {"protected 19 alone", PendBlank, false, false, {19}, {"Chip is Protected!"},
         PendIdle, GaugeColour::Red, {}},
        {"blank other", PendBlank, true, false, {44}, {"Flash Memory Error!"},
         PendIdle, GaugeColour::Red, {}},
        {"erase alone", PendErase, false, false, {0}, {"Chip has been erased!"},
         PendIdle, GaugeColour::Blue, {}},
        {"erase in auto", PendErase, true, false, {0},
         {"Chip has been erased!", "Starting Main Flash programming......"},
         PendProg, GaugeColour::Blue, {S(WireProgData, 0)}},
        {"erase failed", PendErase, true, false, {64}, {"Execute time out!"},
         PendIdle, GaugeColour::Red, {}},
        {"verify alone", PendVerify, false, false, {0}, {"Main Data verify success!"},
         PendIdle, GaugeColour::Blue, {}},
        {"verify then protect", PendVerify, false, true, {6},
         {"Main Data verify success!", "Write chip protected data......"},
         PendProtect, GaugeColour::Blue, {S(WireChipOp, WireProtect)}},
        {"verify long payload", PendVerify, false, false, {0, 1, 2, 3},
         {"Main Data verify success!"}, PendIdle, GaugeColour::Blue, {}},
        {"verify error", PendVerify, true, false, {49, 0, 0}, {"Data verify error!"},
         PendIdle, GaugeColour::Red, {}},
        {"protect ok", PendProtect, true, true, {0}, {"Chip Protected data write success!"},
         PendIdle, GaugeColour::Blue, {S(WireAfterProtect, 0)}},
        {"protect failed", PendProtect, false, true, {31}, {"Chip has been locked!"},
         PendIdle, GaugeColour::Red, {}},
        {"read info", PendReadInfo, false, false, {0x0a, 0xee, 0x5b, 0xee, 0x07, 0xee},
         {"Read Product ID = 0x0A5B, Protection Code = 0x07."},
         PendIdle, GaugeColour::Blue, {}},
        {"read info failed", PendReadInfo, false, false, {7}, {"No response!"},
         PendIdle, GaugeColour::Red, {}},
        {"EEP verify ok", PendEepVerify, false, false, {6}, {"EEP Data verify success!"},
         PendIdle, GaugeColour::Blue, {}},
        {"EEP verify error", PendEepVerify, false, false, {49, 9, 9}, {"Data verify error!"},
         PendIdle, GaugeColour::Red, {}},
    };
    // clang-format on
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // AutoChain belongs to the channel and ProtectAfterVerify to the shared setup, and they
        // act separately: a good verify goes on to protection even when AutoChain is off.
        ch(1).AutoChain = c.autoChain;
        state.Setup.ProtectAfterVerify = c.protectAfterVerify;
        Arm(1, c.pending, StepTimeoutTicks, false);
        // In the chip-information row the values stand at payload bytes 0, 2 and 4, with 0xEE
        // between them as filler: 0x0A and 0x5B form the product ID 0x0A5B, and 0x07 is the
        // protection code. A handler reading a neighbouring byte would show EE.
        Reply(1, c.payload);
        std::vector<QString> expected;
        for (const char* line : c.lines)
            expected.push_back(QString::fromUtf8(line));
        EXPECT_EQ(Lines(), expected);
        EXPECT_EQ(ch(1).PendingOp, c.next);
        EXPECT_EQ(ch(1).Busy, c.next != PendIdle);
        EXPECT_EQ(gauge(1).colour(), c.colour);
        // The gauge is run to its end when an operation stops, after a failure as well as after a
        // success; only the colour tells the two apart.
        if (c.next == PendIdle) {
            EXPECT_EQ(gauge(1).position(), gauge(1).maximum());
        }
        const std::vector<Sent> sent = Written(1);
        EXPECT_EQ(sent, c.sent);
        // No row completes a successful verify in auto, which is what moves the counter. A good
        // protection answer in auto does not count either.
        EXPECT_EQ(state.OnlineCounter, 0u);
        if (ch(1).Busy)
            tracker.EndChannelOp(1, false);
    }
}

// 0x41 is a status without a text of its own, so the code itself is logged. The raw log is
// compared because the wording depends on the channel: the line for channel 3 has two spaces
// before the code, that for channel 1 has one.
TEST_F(OperationsFixture, UnknownStatusNamesItsCodePerChannel) {
    for (int n : {1, 3}) {
        Arm(n, PendBlank, StepTimeoutTicks, false);
        ReplyStatus(n, 0x41);
        EXPECT_EQ(gauge(n).colour(), GaugeColour::Red);
        EXPECT_EQ(ch(n).PendingOp, PendIdle);
    }
    EXPECT_EQ(log.lines(),
              QStringList({"> 14:05:09 Chip 1 : Operation error! Error Code = 0x41",
                           "> 14:05:09 Chip 3 : Operation error! Error Code =  0x41"}));
}

// ---- Verify -----------------------------------------------------------------------------------

TEST_F(OperationsFixture, VerifyChecksumErrorWritesBothChecksumPairs) {
    state.Setup.MainSum = 0x0abc;
    state.Setup.MainCrc = 0xbeef;
    ops.StartVerify(2);
    // The start line and the verify request are dropped, so the checks below see only what the
    // answer causes.
    Lines();
    Written(2);
    // Chip sum word 0x0010 is shown as its two's complement; the CRC word as it stands.
    Reply(2, Bytes{52, 0xee, 0x10, 0x00, 0xee, 0xee, 0x05, 0xf0});
    // The sum word stands at payload bytes 2 and 3 and the CRC word at 6 and 7, both low byte
    // first. The sum 0x0010 is shown as 0x10000 - 0x0010 = 0xFFF0, while the bytes 0x05, 0xF0 are
    // shown unchanged as 0xF005.
    EXPECT_EQ(Lines(), (std::vector<QString>{"Current Buffer Checksum is: 0x0ABC, 0xBEEF.",
                                             "Read out Chip Checksum is : 0xFFF0, 0xF005.",
                                             "Chip checksum error!"}));
    EXPECT_EQ(gauge(2).colour(), GaugeColour::Red);
    EXPECT_EQ(gauge(2).position(), gauge(2).maximum());
    EXPECT_EQ(ch(2).PendingOp, PendIdle);
    EXPECT_TRUE(Written(2).empty());
}

TEST_F(OperationsFixture, VerifyWithCorruptCrcIsAChecksumErrorNotAVerdict) {
    for (auto start : {&Operations::StartVerify, &Operations::StartEepVerify}) {
        (ops.*start)(1);
        Lines();
        Written(1);
        // First payload byte says success, but the packet failed its CRC.
        Bytes packet = WirePacket(0x93, 0, Bytes{0, 0, 0}, 3);
        // Flips one bit in the CRC's high byte and leaves the payload as it was, so the status
        // byte still reads 0. The CRC result has to be judged before that byte is.
        packet.back() ^= 0x01;
        Deliver(1, packet);
        EXPECT_EQ(Lines(), std::vector<QString>{"Packet checksum error!"});
        EXPECT_EQ(gauge(1).colour(), GaugeColour::Red);
        EXPECT_EQ(ch(1).PendingOp, PendIdle);
        EXPECT_TRUE(Written(1).empty());
    }
}

TEST_F(OperationsFixture, VerifyAnswerWithoutPayloadByteIsAPacketError) {
    ops.StartVerify(1);
    Lines();
    // A bare header: there is no first payload byte to judge by, only stale buffer bytes.
    Bytes header = WirePacket(0x93, 0, {}, 0);
    header.resize(8);
    // Zeros make the byte behind the header look like a success status. A handler that ignored the
    // packet length would report a good verify here.
    ch(1).PacketBuffer.fill(0);
    std::copy(header.begin(), header.end(), ch(1).PacketBuffer.begin());
    ch(1).PacketLength = 8;
    // Dispatched directly with status 0 instead of through Deliver(), so that the missing payload
    // byte is the one thing left to object to.
    ops.DispatchAnswer(1, 0);
    EXPECT_EQ(Lines(), std::vector<QString>{"Data packet error"});
    EXPECT_EQ(gauge(1).colour(), GaugeColour::Red);
}

TEST_F(OperationsFixture, AnswerWithoutStatusByteFailsWhateverIsPending) {
    const struct {
        const char* name;
        std::uint8_t pending;
        bool blockMode;
        std::uint8_t command;
    } cases[] = {
        {"setup", PendSetup, false, 0x53},
        {"download block", PendMainDown, true, WireMainData},
        {"EEP download block", PendEepDown, true, WireEepData},
        {"blank check", PendBlank, false, WireChipOp},
        {"erase", PendErase, false, WireChipOp},
        {"program block", PendProg, true, WireProgData},
        {"EEP write block", PendEepWrite, true, WireEepWriteData},
        {"verify", PendVerify, false, WireChipOp},
        {"EEP verify", PendEepVerify, false, WireChipOp},
        {"protection", PendProtect, false, WireChipOp},
        {"chip information", PendReadInfo, false, WireChipOp},
        {"read-back block", PendReadMain, true, WireReadData},
        {"EEP read-back block", PendEepRead, true, WireReadEepData},
    };
    // Both options are switched on so that an empty answer wrongly taken as success would start a
    // further step and be noticed by its packet.
    state.Setup.ProtectAfterVerify = true;
    state.Setup.EepEnabled = true;
    for (const auto& c : cases) {
        for (const bool autoChain : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (autoChain ? " in auto" : ""));
            ch(3).AutoChain = autoChain;
            Arm(3, c.pending, c.blockMode ? 64 : StepTimeoutTicks, c.blockMode);
            // Header and CRC only, the CRC's low byte (where a status would stand) 0.
            const Bytes empty = test::RefEmptyAnswer(c.command);
            // Eight header bytes and two of CRC. Index 8, where a status would stand, is therefore
            // the CRC's low byte, and its value of 0 would pass for success if the length were not
            // checked.
            ASSERT_EQ(empty.size(), 10u);
            Deliver(3, empty);
            EXPECT_EQ(Lines(), std::vector<QString>{"Data packet error"});
            EXPECT_EQ(ch(3).PendingOp, PendIdle);
            EXPECT_FALSE(ch(3).Busy);
            EXPECT_EQ(gauge(3).colour(), GaugeColour::Red);
            EXPECT_TRUE(Written(3).empty());
        }
    }
    EXPECT_EQ(state.OnlineCounter, 0u);
    EXPECT_FALSE(images.ImageLoaded);
}

// Bytes behind a short payload are the CRC or left over from an earlier packet; they read as 0.
TEST_F(OperationsFixture, HandlersReadOnlyInsideThePayload) {
    state.Setup.MainSum = 0x1234;
    state.Setup.MainCrc = 0x5678;
    ch(1).PacketBuffer.fill(0xEE);
    Arm(1, PendVerify, StepTimeoutTicks, false);
    // Two payload bytes end before the sum word at offset 2. Reading on would give CRC bytes and
    // then the 0xEE filling; instead both words count as 0, and the two's complement of 0 is shown
    // as 0x0000.
    Reply(1, Bytes{52, 0x10});
    EXPECT_EQ(Lines(), (std::vector<QString>{"Current Buffer Checksum is: 0x1234, 0x5678.",
                                             "Read out Chip Checksum is : 0x0000, 0x0000.",
                                             "Chip checksum error!"}));

    ch(1).PacketBuffer.fill(0xEE);
    Arm(1, PendReadInfo, ReadInfoTimeoutTicks, false);
    // Only offset 0 of the three values read lies inside this payload. The 0x17 at offset 1 is not
    // one of them, so it must not turn up as the protection code.
    Reply(1, Bytes{0x00, 0x17});
    EXPECT_EQ(Lines(), std::vector<QString>{"Read Product ID = 0x0000, Protection Code = 0x00."});

    // A length field that claims more than arrived: the answer was cut short, and nothing of it
    // is shown as chip information.
    ch(1).PacketBuffer.fill(0xEE);
    Arm(1, PendReadInfo, ReadInfoTimeoutTicks, false);
    Deliver(1, WirePacket(0x93, 0, Bytes{0x76, 0xAA, 0x17}, 80));
    EXPECT_EQ(Lines(), std::vector<QString>{"Data packet error"});
}

// ---- Downloads --------------------------------------------------------------------------------

TEST_F(OperationsFixture, DownloadWithoutEepSendsSixteenBlocksThenStandAlone) {
    Arm(1, PendSetup, StepTimeoutTicks, false);
    // This acknowledges the setup block, and the channel answers it by sending main block 0. The
    // 16 replies in the loop are then for the data blocks.
    ReplyStatus(1, 0);
    std::vector<Sent> sent = Written(1);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(ch(1).PendingOp, PendMainDown);
        ReplyStatus(1, 6);
        if (i < 15) {
            // Main download gauge: one past the block index.
            EXPECT_EQ(gauge(1).position(), 4 * (i + 1) + 1);
            EXPECT_EQ(gauge(1).maximum(), 64);
            // Only flash programming and flash read-back cut the reload back.
            EXPECT_EQ(ch(1).TimeoutTicks, ChunkTimeoutTicks);
        }
        const auto more = Written(1);
        sent.insert(sent.end(), more.begin(), more.end());
    }
    EXPECT_EQ(sent, Concat({Blocks(WireMainData, 0, 64), {S(WireStandAlone, 0)}}));
    const auto lines = Lines();
    EXPECT_EQ(lines.back(), "Download Success!");
    EXPECT_FALSE(Contains(lines, "Download EEP Data Success!"));
    // The channel is idle as soon as the stand-alone command has been sent; no answer to it is
    // awaited.
    EXPECT_EQ(ch(1).PendingOp, PendIdle);
    EXPECT_FALSE(ch(1).Busy);
    EXPECT_EQ(gauge(1).colour(), GaugeColour::Blue);
    EXPECT_EQ(gauge(1).position(), 64);
}

TEST_F(OperationsFixture, DownloadWithEepGoesOnToTwoEepBlocks) {
    state.Setup.EepEnabled = true;
    ch(3).AutoChain = true; // a download does not look at it
    Arm(3, PendSetup, StepTimeoutTicks, false);
    ReplyStatus(3, 0); // the setup block's acknowledgement
    const std::vector<Sent> sent = RunToEnd(3);
    EXPECT_EQ(
        sent,
        Concat({Blocks(WireMainData, 0, 64), Blocks(WireEepData, 0, 8), {S(WireStandAlone, 0)}}));
    const auto lines = Lines();
    EXPECT_TRUE(Contains(lines, "Download EEP Data ......"));
    EXPECT_EQ(lines.back(), "Download EEP Data Success!");
    EXPECT_FALSE(Contains(lines, "Download Success!"));
    EXPECT_EQ(gauge(3).maximum(), 8);
    EXPECT_EQ(gauge(3).colour(), GaugeColour::Blue);
}

TEST_F(OperationsFixture, EepSmallerThanOneKBEndsAfterBlockZero) {
    // 512 bytes are less than a block, yet block 0 still has to go out. Its acknowledgement then
    // ends the download instead of asking for block 4.
    state.Setup.EepSize = 512;
    ops.StartEepDownload(1);
    EXPECT_EQ(Written(1), std::vector<Sent>{S(WireEepData, 0)});
    ReplyStatus(1, 0);
    EXPECT_EQ(Written(1), std::vector<Sent>{S(WireStandAlone, 0)});
    EXPECT_EQ(Lines().back(), "Download EEP Data Success!");
}

TEST_F(OperationsFixture, DownloadFailureSendsNoStandAlone) {
    Arm(1, PendSetup, StepTimeoutTicks, false);
    ReplyStatus(1, 0);
    // The first reply was for the setup block and this one is for main block 0, so block 4 is
    // under way when the failure status arrives.
    ReplyStatus(1, 0);
    Written(1);
    Lines();
    ReplyStatus(1, 44);
    EXPECT_EQ(Lines(), std::vector<QString>{"Flash Memory Error!"});
    EXPECT_TRUE(Written(1).empty());
    EXPECT_EQ(gauge(1).colour(), GaugeColour::Red);
}

// ---- Automatic sequence -----------------------------------------------------------------------

struct AutoCase {
    const char* name;
    int channel;
    std::uint8_t blankStatus;
    bool eep;
    bool protect;
    std::vector<Sent> sent;
    std::vector<const char*> mustHave;
    std::vector<const char*> mustNotHave;
    // The counter lives in the fixture's state and is not reset between rows, so the values build
    // on each other and the rows' order matters. The protection row leaves it at 5: a run that
    // goes on to protection does not raise it.
    std::uint32_t onlineAfter;
};

TEST_F(OperationsFixture, AutomaticSequenceChainsItsSteps) {
    const Sent blank = S(WireChipOp, WireBlank);
    const Sent erase = S(WireChipOp, WireErase);
    const Sent verify = S(WireChipOp, WireVerify);
    const Sent protect = S(WireChipOp, WireProtect);
    const auto prog = Blocks(WireProgData, 0, 64);
    const auto eep = Blocks(WireEepWriteData, 0, 8);
    // clang-format off
    const AutoCase cases[] = {
        // name, channel, blank-check answer, EepEnabled, ProtectAfterVerify, packets sent,
        // lines present, lines absent, on-line counter afterwards
        {"blank chip", 1, 0, false, false, Concat({{blank}, prog, {verify}}),
         {"Current Chip is blank!", "Main Data verify success!"},
         {"Do Chip Erasing......", "Programming Success!"}, 1},
        {"not blank", 2, 21, false, false, Concat({{blank, erase}, prog, {verify}}),
         {"Chip is not blank!", "Chip has been erased!"}, {}, 2},
        {"protected", 4, 16, false, false, Concat({{blank, erase}, prog, {verify}}),
         {"Chip is Protected!", "Chip has been erased!"}, {}, 3},
        {"EEP on channel 1", 1, 0, true, false, Concat({{blank}, prog, eep, {verify}}),
         {"EEP Data write success!"}, {"Programming Success!"}, 4},
        {"EEP on channel 3", 3, 0, true, false, Concat({{blank}, prog, eep, {verify}}),
         {"EEP Data write success!"}, {"Programming Success!"}, 5},
        {"protection", 2, 0, false, true,
         Concat({{blank}, prog, {verify, protect, S(WireAfterProtect, 0)}}),
         {"Main Data verify success!", "Chip Protected data write success!"}, {}, 5},
    };
    // clang-format on
    for (const AutoCase& c : cases) {
        SCOPED_TRACE(c.name);
        state.Setup.EepEnabled = c.eep;
        state.Setup.ProtectAfterVerify = c.protect;
        ch(c.channel).AutoChain = true;
        ops.StartBlankCheck(c.channel);
        // Plays the programmer's side for the whole run. Since the blank-check answer is the only
        // one that varies, the packet list shows directly whether an erase was put in before
        // programming.
        const std::vector<Sent> sent = RunToEnd(c.channel, c.blankStatus);
        EXPECT_EQ(sent, c.sent);
        const auto lines = Lines();
        for (const char* text : c.mustHave)
            EXPECT_TRUE(Contains(lines, QString::fromUtf8(text))) << text;
        for (const char* text : c.mustNotHave)
            EXPECT_FALSE(Contains(lines, QString::fromUtf8(text))) << text;
        EXPECT_EQ(gauge(c.channel).colour(), GaugeColour::Blue);
        EXPECT_FALSE(ch(c.channel).Busy);
        EXPECT_EQ(state.OnlineCounter, c.onlineAfter);
        EXPECT_EQ(display.statusPanel(3), QStringLiteral("OnLine Counter: %1").arg(c.onlineAfter));
    }
}

TEST_F(OperationsFixture, ChecksumErrorMidProgrammingEndsTheRunAtOnce) {
    ch(1).AutoChain = true;
    ops.StartProgram(1);
    // Three answers acknowledge blocks 0, 4 and 8, so block 12 is the one outstanding; the damaged
    // answer below carries that number.
    for (int i = 0; i < 3; ++i)
        ReplyStatus(1, 0);
    Written(1);
    Lines();
    Bytes packet = WirePacket(0x95, 12, Bytes{0}, 1);
    // The status byte changes from 0 to 0x40, which is 64, a code with the text "Execute time
    // out!". The expected line proves that the CRC was looked at first.
    packet[8] ^= 0x40; // corrupted on the line: the CRC no longer matches
    Deliver(1, packet);
    EXPECT_EQ(Lines(), std::vector<QString>{"Packet checksum error!"});
    EXPECT_TRUE(Written(1).empty());
    EXPECT_EQ(ch(1).PendingOp, PendIdle);
    EXPECT_EQ(gauge(1).colour(), GaugeColour::Red);
    EXPECT_EQ(state.OnlineCounter, 0u);
}

// Without AutoChain, a finished program run goes on to the EEP data on channel 1 but stops on
// channel 2. In auto the table above shows channel 3 writing the EEP as well, so the limit applies
// to single commands.
TEST_F(OperationsFixture, ProgWithEepContinuesOnChannelOneOnly) {
    state.Setup.EepEnabled = true;
    for (int n : {1, 2}) {
        ch(n).AutoChain = false;
        ops.StartProgram(n);
    }
    // Each channel has its own port, so channel 2's first packet waits untouched while channel 1
    // runs. The log is shared: these first lines include channel 2's start, which is why later
    // checks look at the last line or at particular texts.
    const auto sent1 = RunToEnd(1);
    const auto lines1 = Lines();
    EXPECT_EQ(sent1, Concat({Blocks(WireProgData, 0, 64), Blocks(WireEepWriteData, 0, 8)}));
    EXPECT_EQ(lines1.back(), "EEP Data write success!");
    EXPECT_FALSE(Contains(lines1, "Programming Success!"));

    const auto sent2 = RunToEnd(2);
    const auto lines2 = Lines();
    EXPECT_EQ(sent2, Blocks(WireProgData, 0, 64));
    EXPECT_EQ(lines2.back(), "Programming Success!");
    EXPECT_FALSE(Contains(lines2, "Write chip EEP Data ......"));
    EXPECT_EQ(gauge(2).colour(), GaugeColour::Blue);
}

TEST_F(OperationsFixture, BlockGaugePositionsAndReloads) {
    // Flash programming: position is the block index, reload cut back to 500.
    ops.StartProgram(1);
    ReplyStatus(1, 0);
    EXPECT_EQ(gauge(1).position(), 4);
    EXPECT_EQ(ch(1).TimeoutTicks, StepTimeoutTicks);

    // EEP write: three ahead on channel 1, the block index on the others.
    for (int n : {1, 2}) {
        ops.StartEepWrite(n);
        ReplyStatus(n, 0);
        EXPECT_EQ(ch(n).TimeoutTicks, ChunkTimeoutTicks);
    }
    // After one acknowledged block the index is 4 on both channels; channel 1 shows 4 + 3 = 7 and
    // channel 2 shows 4.
    EXPECT_EQ(gauge(1).position(), 7);
    EXPECT_EQ(gauge(2).position(), 4);
    EXPECT_EQ(gauge(1).maximum(), 8);

    // EEP download: one ahead.
    ops.StartEepDownload(3);
    ReplyStatus(3, 0);
    EXPECT_EQ(gauge(3).position(), 5);
}

// ---- Read-back --------------------------------------------------------------------------------

TEST_F(OperationsFixture, ReadOf64KBStoresSixteenBlocks) {
    // The last hexadecimal digit of the address is dropped, so block 0 is stored at 0x1230 and
    // block 4 at 0x1230 + 4096 = 0x2230.
    state.Setup.MainDataBaseAddress = 0x1237; // blocks count from 0x1230
    Arm(1, PendReadMain, 64, true);
    std::vector<Sent> requests;
    for (std::uint16_t b = 0; b < 64; b += 4) {
        // The image may not count as loaded while blocks are still missing; the flag is set only
        // with the last one.
        EXPECT_FALSE(images.ImageLoaded);
        Deliver(1, WirePacket(0x9B, b, Block(static_cast<std::uint8_t>(b)), 4096));
        const auto sent = Written(1);
        requests.insert(requests.end(), sent.begin(), sent.end());
        if (b < 60) {
            EXPECT_EQ(ch(1).TimeoutTicks, StepTimeoutTicks);
            EXPECT_EQ(gauge(1).position(), b + 4);
        }
    }
    // The list starts at 4 because Arm() sends nothing: block 0 is delivered without a request,
    // and each answer but the last asks for the next block.
    EXPECT_EQ(requests, Blocks(WireReadData, 4, 64));
    for (std::uint16_t b = 0; b < 64; b += 4) {
        const Bytes expected = Block(static_cast<std::uint8_t>(b));
        EXPECT_TRUE(
            std::equal(expected.begin(), expected.end(), images.Main.begin() + 0x1230 + b * 1024))
            << "block " << b;
    }
    // The bytes just before and just after the 64 KB still hold the image's 0xFF fill, so nothing
    // was written outside the range read.
    EXPECT_EQ(images.Main[0x122F], 0xFF);
    EXPECT_EQ(images.Main[0x1230 + 0x10000], 0xFF);
    EXPECT_TRUE(images.ImageLoaded);
    EXPECT_EQ(Lines().back(), "Data has bee read out!");
    EXPECT_EQ(mainReports, 1);
    // The channel must be released before the report callback runs, so that whatever the callback
    // starts finds it free.
    EXPECT_FALSE(busyAtReport);
    EXPECT_EQ(gauge(1).colour(), GaugeColour::Blue);
}

TEST_F(OperationsFixture, ReadEepStoresTwoBlocksAndShowsThem) {
    Arm(1, PendEepRead, 8, true);
    Deliver(1, WirePacket(0x9D, 0, Block(1), 4096));
    // Unlike the flash read-back, an EEP read keeps the full reload that was set on receipt.
    EXPECT_EQ(ch(1).TimeoutTicks, ChunkTimeoutTicks);
    EXPECT_EQ(Written(1), std::vector<Sent>{S(WireReadEepData, 4)});
    EXPECT_EQ(eepShows, 0);
    Deliver(1, WirePacket(0x9D, 4, Block(2), 4096));
    EXPECT_TRUE(Written(1).empty());
    const Bytes b1 = Block(1), b2 = Block(2);
    EXPECT_TRUE(std::equal(b1.begin(), b1.end(), images.Eep.begin()));
    EXPECT_TRUE(std::equal(b2.begin(), b2.end(), images.Eep.begin() + 4096));
    EXPECT_EQ(images.Eep[8192], 0xFF);
    // An EEP read does not mark the main image as loaded.
    EXPECT_FALSE(images.ImageLoaded);
    EXPECT_EQ(Lines().back(), "Read Out EEP Data!");
    EXPECT_EQ(eepShows, 1);
    EXPECT_FALSE(busyAtReport);
}

TEST_F(OperationsFixture, ReadBackNeverWritesPastTheImages) {
    // An EEP larger than the image: blocks from 32 KB on are acknowledged but not stored.
    state.Setup.EepSize = 40960;
    // 40 is 40960 / 1024. The image holds 32 KB, so blocks 32 and 36 lie wholly outside it, but
    // they still have to be accepted for the read to reach its end.
    Arm(1, PendEepRead, 40, true);
    for (std::uint16_t b = 0; b < 40; b += 4)
        Deliver(1, WirePacket(0x9D, b, Block(static_cast<std::uint8_t>(b)), 4096));
    EXPECT_EQ(images.Eep.size(), EepImageSize);
    // Block 28 covers bytes 28672 to 32767 and is the last that fits. Finding it unchanged at the
    // end shows that the later blocks did not overwrite it.
    const Bytes last = Block(28);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), images.Eep.end() - 4096));
    EXPECT_EQ(Lines().back(), "Read Out EEP Data!");

    // A main block that starts 2 KB before the image's end keeps only what fits.
    state.Setup.MainDataBaseAddress = static_cast<std::uint32_t>(MainImageSize - 2048);
    Arm(1, PendReadMain, 4, true);
    Deliver(1, WirePacket(0x9B, 0, Block(9), 4096));
    const Bytes block = Block(9);
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + 2048, images.Main.end() - 2048));
    EXPECT_EQ(images.Main.size(), MainImageSize);
}

TEST_F(OperationsFixture, ShortReadBackAnswerFailsWithDataPacketError) {
    struct ShortCase {
        const char* name;
        std::uint8_t pending;
        Bytes packet;
    };
    // Only 100 bytes arrive although the length field says 4096. The other kind of row has an
    // honest but short length field, where even 4095 bytes, one too few, must be refused.
    Bytes claimsFullBlock = WirePacket(0x9B, 0, Bytes(100, 0x11), 4096);
    const ShortCase cases[] = {
        {"main, short length field", PendReadMain, WirePacket(0x9B, 0, Bytes(100, 0x11), 100)},
        {"main, length field claims more than arrived", PendReadMain, claimsFullBlock},
        {"EEP, short length field", PendEepRead, WirePacket(0x9D, 0, Bytes(4095, 0x11), 4095)},
        {"EEP, length field claims more than arrived", PendEepRead,
         WirePacket(0x9D, 0, Bytes(3000, 0x11), 4096)},
    };
    for (const ShortCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings back the 0xFF fill and the cleared flag, so each row shows by itself that a
        // refused block leaves no trace, neither the answer's 0x11 nor the 0x77 left in the
        // buffer.
        images = Images{};
        // Bytes of an earlier packet still sit in the buffer beyond the short answer.
        ch(1).PacketBuffer.fill(0x77);
        Arm(1, c.pending, c.pending == PendReadMain ? 64 : 8, true);
        Deliver(1, c.packet);
        EXPECT_EQ(Lines(), std::vector<QString>{"Data packet error"});
        EXPECT_EQ(ch(1).PendingOp, PendIdle);
        EXPECT_EQ(gauge(1).colour(), GaugeColour::Red);
        EXPECT_TRUE(Written(1).empty());
        EXPECT_TRUE(std::all_of(images.Main.begin(), images.Main.begin() + 8192,
                                [](std::uint8_t b) { return b == 0xFF; }));
        EXPECT_TRUE(std::all_of(images.Eep.begin(), images.Eep.end(),
                                [](std::uint8_t b) { return b == 0xFF; }));
        EXPECT_FALSE(images.ImageLoaded);
    }
    EXPECT_EQ(mainReports, 0);
    EXPECT_EQ(eepShows, 0);
}

// ---- Answers nobody awaits --------------------------------------------------------------------

TEST_F(OperationsFixture, LateAnswerAfterTimeOutGoesToProgressReports) {
    ops.StartBlankCheck(1);
    Written(1);
    // Runs the timer by hand for exactly the step's allowance, which makes the tracker give up the
    // blank check and leave the channel idle.
    for (int i = 0; i < StepTimeoutTicks; ++i)
        tracker.Timer1Timer();
    ASSERT_EQ(ch(1).PendingOp, PendIdle);
    EXPECT_EQ(Lines().back(), "Operation Time Out!");
    const int position = gauge(1).position();

    // This status would mean a blank chip if the check were still pending. With the channel idle
    // it goes to progressReport, and the red gauge, its position and the log stay as the time-out
    // left them.
    ReplyStatus(1, 0);
    EXPECT_EQ(progressReports, std::vector<int>{1});
    EXPECT_TRUE(Lines().empty());
    EXPECT_TRUE(Written(1).empty());
    EXPECT_EQ(ch(1).PendingOp, PendIdle);
    EXPECT_FALSE(ch(1).Busy);
    EXPECT_EQ(gauge(1).colour(), GaugeColour::Red);
    EXPECT_EQ(gauge(1).position(), position);
}

TEST_F(OperationsFixture, PendingCodesWithoutHandlerGoToProgressReports) {
    const std::uint8_t codes[] = {PendStandAlone, 1, 59, 99};
    for (std::uint8_t code : codes) {
        // The code is set directly, without Arm(), so that no operation is started along with it.
        ch(2).PendingOp = code;
        ReplyStatus(2, 21);
        // An answer passed on as a progress report does not end the wait: the pending code stays.
        // The status 21 is not interpreted either, so no text is logged for it.
        EXPECT_EQ(ch(2).PendingOp, code);
    }
    EXPECT_EQ(progressReports, (std::vector<int>{2, 2, 2, 2}));
    EXPECT_TRUE(Lines().empty());
    EXPECT_TRUE(Written(2).empty());
}
