// The scrambled setup block that opens a download: layout, check sections, serial numbers per
// channel, the scrambling with the parameter and the scramble word 0x5AC3, and fresh filler.
#include "ProtocolTestSupport.h"

#include <algorithm>

using namespace corvex;
using namespace corvex::test;

namespace {

constexpr std::uint16_t Scramble = 0x5AC3;

class SetupBlockTest : public BuilderFixture {
protected:
    // Builds the block on channel n with parameter p and returns the packet with its payload
    // unscrambled again (even payload bytes with the low key byte, odd ones with the high one).
    Bytes Clear(int n, std::uint16_t p) {
        EXPECT_TRUE(builder.SendSetupBlock(n, p));
        Bytes packet = Sent(n);
        EXPECT_EQ(packet.size(), 1546u);
        if (packet.size() != 1546)
            return packet;
        scrambled = packet;
        const std::uint16_t key = p ^ Scramble;
        for (std::size_t i = 8; i < 1544; ++i)
            packet[i] ^= static_cast<std::uint8_t>((i % 2 == 0) ? key : key >> 8);
        return packet;
    }

    static Bytes Slice(const Bytes& b, std::size_t from, std::size_t count) {
        return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(from + count));
    }

    Bytes scrambled;
};

TEST_F(SetupBlockTest, HeaderTagAndCheckSections) {
    const Bytes p = Clear(1, 0x1234);
    ASSERT_EQ(p.size(), 1546u);
    EXPECT_EQ(Slice(p, 0, 8), (Bytes{0x53, 0x34, 0x12, 0x45, 0x00, 0x00, 0x00, 0x06}));
    EXPECT_EQ(Slice(p, 8, 4), (Bytes{'Q', 'L', 'D', 'N'}));
    // The scrambled tag with key 0x1234 ^ 0x5AC3 = 0x48F7.
    EXPECT_EQ(Slice(scrambled, 8, 4), (Bytes{0x51 ^ 0xF7, 0x4C ^ 0x48, 0x44 ^ 0xF7, 0x4E ^ 0x48}));
    EXPECT_EQ(Get16(p, 260), RefCrc(p.data() + 8, 252));
    EXPECT_EQ(Get16(p, 262), RefSum(p.data() + 8, 254));
    EXPECT_EQ(Get16(p, 516), RefCrc(p.data() + 8, 508));
    EXPECT_EQ(Get16(p, 518), RefSum(p.data() + 8, 510));
    // Both text fields are empty: "?" and zeros.
    Bytes textA(16, 0), textB(48, 0);
    textA[0] = textB[0] = '?';
    EXPECT_EQ(Slice(p, 264, 16), textA);
    EXPECT_EQ(Slice(p, 280, 48), textB);
    EXPECT_EQ(p[109], 8);
    // The packet CRC covers the scrambled bytes (checked by Sent) and not the clear ones.
    EXPECT_NE(Get16(p, 1544), RefCrc(p.data(), 1544));
}

// The text fields carry whatever SetupTextA and SetupTextB hold, cut to 16 and 48 bytes and
// padded with zeros.
TEST_F(SetupBlockTest, TextFieldsCarryTheirTexts) {
    state.Setup.SetupTextA = "LINE-7";
    state.Setup.SetupTextB = std::string(60, 'b');
    const Bytes p = Clear(1, 0x2222);
    ASSERT_EQ(p.size(), 1546u);
    Bytes textA(16, 0);
    std::copy_n("LINE-7", 6, textA.begin());
    EXPECT_EQ(Slice(p, 264, 16), textA);
    EXPECT_EQ(Slice(p, 280, 48), Bytes(48, 'b'));
    EXPECT_EQ(p[328 - 1], 'b');
    EXPECT_EQ(Get16(p, 516), RefCrc(p.data() + 8, 508));
}

TEST_F(SetupBlockTest, CarriesTheConfigRowsButNeverThePassword) {
    state.Setup.Password = {'S', 'e', 'c', 'r', 'e', 't', '-', 'p',
                            'a', 's', 's', '-', '1', '2', '3', '4'};
    state.Setup.OptionFlags = 0x5C;
    state.Setup.MainCrc = 0xCAFE;
    const Bytes p = Clear(1, 77);
    Random scratch(1);
    const auto block = ChipConfigBlock(state.Setup, scratch);
    for (std::size_t i = 0; i < 64; ++i) {
        if (i == 4 || i == 6 || i == 7)
            continue; // random fields
        EXPECT_EQ(p[12 + i], block[i]) << "config byte " << i;
    }
    const Bytes password(state.Setup.Password.begin(), state.Setup.Password.end());
    EXPECT_EQ(std::search(p.begin(), p.end(), password.begin(), password.begin() + 4), p.end());
    EXPECT_EQ(
        std::search(scrambled.begin(), scrambled.end(), password.begin(), password.begin() + 4),
        scrambled.end());
}

TEST_F(SetupBlockTest, ZeroParameterScramblesWithTheWordAlone) {
    const Bytes p = Clear(1, 0);
    for (std::size_t i = 8; i < 1544; ++i)
        ASSERT_EQ(scrambled[i] ^ p[i], (i % 2 == 0) ? 0xC3 : 0x5A) << i;
    EXPECT_EQ(scrambled[1], 0);
    EXPECT_EQ(scrambled[2], 0);
}

TEST_F(SetupBlockTest, ScrambleWordComesFromTheKeys) {
    ProtocolKeys other;
    other.ScrambleWord = 0x0000;
    PacketBuilder b(state, images, random, other);
    b.SendSetupBlock(1, 0);
    const Bytes p = Sent();
    EXPECT_EQ(Slice(p, 8, 4), (Bytes{'Q', 'L', 'D', 'N'}));
}

TEST_F(SetupBlockTest, FunctionsOffFields) {
    // What the serial-number and count settings capture with both functions off.
    SetupValues& s = state.Setup;
    s.SnEnable = 0;
    s.SnLength = 4;
    s.SnGain = 1;
    s.SerialNumber = 0;
    s.SnAddress = 0xFFFFFFFF;
    s.SnHigh = 0xFFFFFFFF;
    s.CountEnable = 0;
    s.CountLimit = 0xFFFFFFFF;
    state.DeviceCount = 2;
    const Bytes p = Clear(2, 999);
    EXPECT_EQ(Slice(p, 92, 22),
              (Bytes{0x00, 0x04, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00,
                     0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(SetupBlockTest, SerialNumbersPerChannel) {
    SetupValues& s = state.Setup;
    s.SnEnable = 15;
    s.SnLength = 8;
    s.SnAddress = 0x00FFF0;
    s.SnHigh = 0x01020304;
    s.CountEnable = 15;
    s.CountLimit = 500;
    struct Case {
        std::uint32_t serial;
        std::uint16_t gain;
        std::uint8_t devices;
        int channel;
        std::uint32_t first;
        std::uint16_t step;
    };
    const Case cases[] = {
        {0x100, 1, 3, 1, 0x100, 3},
        {0x100, 1, 3, 2, 0x101, 3},
        {0x100, 1, 3, 3, 0x102, 3},
        {0xFFFFFFFF, 2, 2, 2, 0x00000001, 4},
        {0xFFFFFFF0, 0x8000, 4, 4, 0x00017FF0, 0}, // both wrap: 32 bits and 16 bits
        {0, 5, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        s.SerialNumber = c.serial;
        s.SnGain = c.gain;
        state.DeviceCount = c.devices;
        const Bytes p = Clear(c.channel, 4321);
        EXPECT_EQ(p[92], 15);
        EXPECT_EQ(p[93], 8);
        EXPECT_EQ(Get16(p, 94), c.step);
        EXPECT_EQ(Get32(p, 96), 0x00FFF0u);
        EXPECT_EQ(Get32(p, 100), c.first);
        EXPECT_EQ(Get32(p, 104), 0x01020304u);
        EXPECT_EQ(p[108], 15);
        EXPECT_EQ(Get32(p, 110), 500u);
        EXPECT_EQ(s.SnStep, c.step) << "the step is kept in the setup values";
    }
}

TEST_F(SetupBlockTest, TwoChannelsDifferOnlyWhereTheyMay) {
    state.Setup.SerialNumber = 0x1000;
    state.Setup.SnGain = 3;
    state.DeviceCount = 2;
    const Bytes a = Clear(1, 0x0101);
    const Bytes scrambledA = scrambled;
    const Bytes b = Clear(2, 0x7E7E);
    EXPECT_NE(Slice(scrambledA, 8, 4), Slice(scrambled, 8, 4));
    EXPECT_NE(Slice(a, 114, 132), Slice(b, 114, 132));
    EXPECT_EQ(Get32(a, 100), 0x1000u);
    EXPECT_EQ(Get32(b, 100), 0x1003u);
    const std::pair<std::size_t, std::size_t> fixed[] = {{8, 4},  {12, 4},   {17, 1},  {20, 56},
                                                         {92, 8}, {104, 10}, {264, 64}};
    for (const auto& [from, count] : fixed)
        EXPECT_EQ(Slice(a, from, count), Slice(b, from, count)) << "bytes from " << from;
}

// The stretches that carry no field get fresh filler: the block never depends on what an earlier
// packet left in the channel's buffer.
TEST_F(SetupBlockTest, NoStaleBytesLeakIntoTheBlock) {
    std::fill(images.Main.begin(), images.Main.end(), 0xEE);
    random.Seed(42);
    builder.SendProgData(1, 0x95, 0); // leaves 0xEE up to byte 4,183
    Sent();
    random.Seed(5);
    const Bytes afterData = Clear(1, 0x2222);

    state.channel(1).PacketBuffer.fill(0x00);
    random.Seed(5);
    const Bytes afterZeros = Clear(1, 0x2222);
    EXPECT_EQ(afterData, afterZeros);

    // Filler is random bytes 0-254 throughout, check fields excepted.
    auto isFiller = [](std::size_t i) {
        return (i >= 76 && i < 92) || (i >= 114 && i < 260) || (i >= 328 && i < 516) ||
               (i >= 520 && i < 1544);
    };
    std::size_t eeRun = 0, longestEeRun = 0;
    for (std::size_t i = 0; i < afterData.size(); ++i) {
        if (!isFiller(i))
            continue;
        EXPECT_LE(afterData[i], 254) << i;
        eeRun = afterData[i] == 0xEE ? eeRun + 1 : 0;
        longestEeRun = std::max(longestEeRun, eeRun);
    }
    EXPECT_LT(longestEeRun, 4u);
}

} // namespace
