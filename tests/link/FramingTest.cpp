// Framing and integrity checks, with the wire values written out again here on purpose.
#include "Framing.h"
#include "WireReference.h"

#include <gtest/gtest.h>
#include <vector>

using namespace corvex;
using Bytes = std::vector<std::uint8_t>;

// Pins the checksums, the SLIP encoder and decoder and the check of received packets to literal
// bytes and results. Checksum ranges run from a first to a last index, both included. SlipDecode
// takes the number of bytes held in its last argument and hands back how many are left, so one
// variable carries the state from call to call. Packets have eight header bytes, with the payload
// length low byte first in bytes 6 and 7, then the payload and two CRC bytes.
TEST(FramingTest, CrcAndNegSumOfAbc) {
    const Bytes abc{0x61, 0x62, 0x63};
    EXPECT_EQ(CalcCrc16(abc, 0, 2), 0x2543);
    EXPECT_EQ(CalcCrc16(abc, 0, 0), 0x0061);
    EXPECT_EQ(CalcCrc16(abc, 2, 1), 0); // empty range
    EXPECT_EQ(CalcCrc16(abc, 0, 0x1000000), 0);
    // The bytes add up to 0x126, and 0x10000 - 0x126 is 0xFEDA.
    EXPECT_EQ(CalcNegSum16(abc, 0, 2), 0xFEDAu);
    const Bytes zeros{0, 0};
    // A sum of zero gives 0x10000 and is not folded to 0, so the result needs more than 16 bits.
    EXPECT_EQ(CalcNegSum16(zeros, 0, 1), 0x10000u);
    EXPECT_EQ(CalcNegSum16(abc, 2, 1), 0x10000u);
}

TEST(FramingTest, EncodeExampleFrame) {
    const Bytes packet{0x01, 0xC0, 0xDB, 0x02};
    // Worst case: every byte escaped into two, two END bytes and five 0xFF fill bytes, here 2 * 4
    // + 7 = 15. With two escapes the frame takes 13.
    Bytes frame(2 * packet.size() + 7);
    const std::size_t n = SlipEncode(packet, frame);
    frame.resize(n);
    EXPECT_EQ(frame, (Bytes{0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF}));
}

TEST(FramingTest, EncodeNeedsRoomForTheWorstCase) {
    const Bytes packet{0x01, 0x02, 0x03};
    // One byte short of the required 13. These three bytes need no escape and would fit in 10, but
    // the encoder judges by the worst case and must leave the 0x55 pattern untouched.
    Bytes frame(2 * packet.size() + 6, 0x55);
    EXPECT_EQ(SlipEncode(packet, frame), 0u);
    EXPECT_EQ(frame, Bytes(frame.size(), 0x55));
}

TEST(FramingTest, RoundTripWithEscapes) {
    const Bytes packet{0x10, 0xC0, 0xDB, 0xC0, 0x00, 0xDB, 0xDD, 0xDC, 0x7E};
    Bytes frame(2 * packet.size() + 7);
    std::size_t frameLength = SlipEncode(packet, frame);
    Bytes out(64);
    std::size_t length = 0;
    EXPECT_EQ(SlipDecode(frame, out, length, frameLength), SlipDecoded);
    out.resize(length);
    EXPECT_EQ(out, packet);
    EXPECT_EQ(frameLength, 5u); // the idle fill stays
}

TEST(FramingTest, DecodeEdgeCases) {
    struct Case {
        const char* name;
        Bytes frame;
        std::uint8_t result;
        Bytes packet;
        std::size_t left;
    };
    // A bad result has two forms, told apart by the bytes left. Without a closing END nothing is
    // consumed (4 of 4 left), so more input can still complete the frame. The invalid escape
    // consumes up to and including 0x41 and leaves the last two bytes.
    const Case cases[] = {
        {"double END start",
         {0xC0, 0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 0xC0},
         SlipDecoded,
         {1, 2, 3, 4, 5, 6, 7, 8},
         0},
        {"ESC before END dropped",
         {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 0xDB, 0xC0, 9},
         SlipDecoded,
         {1, 2, 3, 4, 5, 6, 7, 8},
         1},
        {"invalid escape", {0xC0, 1, 0xDB, 0x41, 2, 0xC0}, SlipBadFrame, {}, 2},
        {"seven bytes", {0xC0, 1, 2, 3, 4, 5, 6, 7, 0xC0}, SlipBadFrame, {}, 0},
        {"no closing END", {0xC0, 1, 2, 3}, SlipBadFrame, {}, 4},
        {"two ENDs only", {0xC0, 0xC0}, SlipBadFrame, {}, 2},
        {"noise before",
         {0x55, 0x66, 0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 0xC0},
         SlipDecoded,
         {1, 2, 3, 4, 5, 6, 7, 8},
         0},
    };
    for (const Case& c : cases) {
        Bytes frame = c.frame;
        Bytes packet(64);
        std::size_t length = 99;
        std::size_t frameLength = frame.size();
        EXPECT_EQ(SlipDecode(frame, packet, length, frameLength), c.result) << c.name;
        // Length and contents are compared only after a successful decode; 64 bytes of buffer are
        // cut to none otherwise.
        packet.resize(c.result == SlipDecoded ? length : 0);
        EXPECT_EQ(packet, c.packet) << c.name;
        EXPECT_EQ(frameLength, c.left) << c.name;
    }
}

TEST(FramingTest, FrameLongerThanThePacketBufferIsBad) {
    Bytes frame{0xC0};
    frame.insert(frame.end(), 100, 0x11);
    frame.push_back(0xC0);
    Bytes packet(32);
    std::size_t length = 0;
    std::size_t frameLength = frame.size();
    EXPECT_EQ(SlipDecode(frame, packet, length, frameLength), SlipBadFrame);
    // All 102 bytes are consumed although only 32 fit, so the rest of the oversized frame is not
    // taken for a new one.
    EXPECT_EQ(frameLength, 0u);
}

namespace {
// The packet must not be empty: the last index is inclusive, and size() - 1 would wrap around.
Bytes WithCrc(Bytes packet) {
    const std::uint16_t crc = CalcCrc16(packet, 0, static_cast<std::uint32_t>(packet.size() - 1));
    packet.push_back(static_cast<std::uint8_t>(crc));
    packet.push_back(static_cast<std::uint8_t>(crc >> 8));
    return packet;
}
} // namespace

TEST(FramingTest, CheckRxPacketStatus) {
    const Bytes p3 = WithCrc({0x93, 0, 0, 0x45, 0, 0, 3, 0, 21, 1, 2});
    EXPECT_EQ(CheckRxPacket(p3, p3.size()), 0);
    const Bytes p2 = WithCrc({0x93, 0, 0, 0x45, 0, 0, 2, 0, 21, 0});
    EXPECT_EQ(CheckRxPacket(p2, p2.size()), 21);
    const Bytes p1 = WithCrc({0x93, 0, 0, 0x45, 0, 0, 1, 0, 44});
    EXPECT_EQ(CheckRxPacket(p1, p1.size()), 44);
    Bytes bad = p1;
    // The status byte turns from 44 into 45 under the old CRC; 35 shows that the CRC is judged
    // before the status.
    bad[8] ^= 1;
    EXPECT_EQ(CheckRxPacket(bad, bad.size()), 35);
    Bytes big = WithCrc(Bytes(4106 - 2, 0x34));
    big[6] = 0x00;
    big[7] = 0x10;
    // The length 0x1000 was written after the first CRC, so that CRC is cut off and computed
    // again. Byte 8 is 0x34, yet the result is 0 because a payload this long is data.
    big = WithCrc(Bytes(big.begin(), big.end() - 2));
    EXPECT_EQ(CheckRxPacket(big, big.size()), 0);
}

TEST(FramingTest, StatusOnlyFromAByteTheAnswerCarries) {
    // Header and CRC only, with a CRC whose low byte, where a status would stand, is 0.
    const Bytes empty = test::RefEmptyAnswer(0x93);
    ASSERT_EQ(empty.size(), 10u);
    // Guards the premise: reading byte 8 without checking the length would report success.
    ASSERT_EQ(empty[8], 0);
    const struct {
        const char* name;
        Bytes packet;
        std::uint8_t status;
    } cases[] = {
        {"no payload, CRC low byte 0", empty, 42},
        {"no payload", WithCrc({0x93, 0, 0, 0x45, 0, 0, 0, 0}), 42},
        {"length 2, no payload byte held", WithCrc({0x93, 0, 0, 0x45, 0, 0, 2, 0}), 42},
        {"length 1, one byte", WithCrc({0x93, 0, 0, 0x45, 0, 0, 1, 0, 6}), 6},
        // A payload cut short of its length field is no status, and no data either.
        {"length 2, only the first byte held", WithCrc({0x93, 0, 0, 0x45, 0, 0, 2, 0, 21}), 42},
        {"length 8, only a success byte held", WithCrc({0x93, 0, 0, 0x45, 0, 0, 8, 0, 0}), 42},
        {"length 3, data answer", WithCrc({0x93, 0, 0, 0x45, 0, 0, 3, 0, 52, 1, 2}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bytes left behind the packet by an earlier one are not part of it.
        Bytes buffer = c.packet;
        // The zeros would also pass for a success status if the buffer size were used instead of
        // the packet length.
        buffer.resize(64, 0x00);
        EXPECT_EQ(CheckRxPacket(buffer, c.packet.size()), c.status);
    }
    // The result is the smaller of the length field and what lies between header and CRC: 13 - 8 -
    // 2 = 3 here, 1 in the next check. Nine bytes cannot hold header and CRC, which gives 0.
    EXPECT_EQ(PayloadBytesHeld(WithCrc({0x93, 0, 0, 0x45, 0, 0, 0x00, 0x10, 1, 2, 3}), 13), 3u);
    EXPECT_EQ(PayloadBytesHeld(WithCrc({0x93, 0, 0, 0x45, 0, 0, 1, 0, 1, 2, 3}), 13), 1u);
    EXPECT_EQ(PayloadBytesHeld(Bytes{0x93, 0, 0, 0x45, 0, 0, 4, 0, 1}, 9), 0u);
}
