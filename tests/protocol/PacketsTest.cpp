// The packet builders: header layout, guarded commands, the configuration block, image blocks and
// the frames that reach the port. Wire values are written out again here on purpose.
#include "ProtocolTestSupport.h"
#include "UserSettingsFolder.h"

#include <functional>
#include <set>

using namespace corvex;
using namespace corvex::test;

namespace {

// Adds nothing to BuilderFixture. A test sends through its builder on a channel and takes the
// packet back with Sent(), header first and CRC last, so the offsets below count from the command
// byte.
class PacketsTest : public BuilderFixture {};

TEST_F(PacketsTest, ProbeIsTenBytesWithItsCrc) {
    EXPECT_TRUE(builder.SendShortCmd(1, 0x3D, 0));
    // Command, parameter (two bytes), chip code (three), payload length (two), then the CRC, low
    // byte first: B3 7C is the word 0x7CB3. With no payload the CRC follows the eight header bytes
    // directly.
    EXPECT_EQ(Sent(), (Bytes{0x3D, 0x00, 0x00, 0x45, 0x00, 0x00, 0x00, 0x00, 0xB3, 0x7C}));
}

TEST_F(PacketsTest, GuardedCommandsCarryTheGuardValue) {
    // The guard value replaces parameter and chip code; payload is two zero bytes.
    const struct {
        std::uint8_t command;
        std::uint8_t crcLow, crcHigh;
    } cases[] = {{0x86, 0x04, 0x56}, {0x8A, 0x1B, 0x4A}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Stale bytes in the buffer must not matter.
        state.channel(1).PacketBuffer.fill(0x77);
        EXPECT_TRUE(builder.SendGuardedCmd(1, c.command));
        // The guard bytes fill offsets 1 to 5, the length 02 00 keeps its usual place at 6, and 8
        // + 2 + 2 makes twelve bytes. A stale 0x77 would show in the two payload bytes.
        EXPECT_EQ(Sent(), (Bytes{c.command, 0x51, 0x4C, 0x47, 0x44, 0xA7, 0x02, 0x00, 0x00, 0x00,
                                 c.crcLow, c.crcHigh}));
    }
}

TEST_F(PacketsTest, GuardValueComesFromTheKeys) {
    ProtocolKeys other;
    other.GuardValue = {0x41, 0x42, 0x43, 0x44, 0x99};
    PacketBuilder b(state, images, random, other);
    b.SendGuardedCmd(1, 0x8A);
    const Bytes p = Sent();
    EXPECT_EQ(Bytes(p.begin() + 1, p.begin() + 6), (Bytes{0x41, 0x42, 0x43, 0x44, 0x99}));
}

TEST_F(PacketsTest, EveryBuilderWritesItsHeaderAndLength) {
    struct Case {
        const char* name;
        std::function<bool()> send;
        std::uint8_t command;
        std::uint16_t parameter;
        // Payload bytes without header and CRC: 80 is the configuration block, 4096 an image
        // block, and 4176 both together, 80 + 4096.
        std::uint16_t payload;
    };
    // The parameters 0x0104 and 0xBEEF are made of two different bytes, so a builder that swapped
    // them or dropped the high one would fail.
    const Case cases[] = {
        {"probe", [&] { return builder.SendShortCmd(1, 0x3D, 0); }, 0x3D, 0, 0},
        {"chip op", [&] { return builder.SendConfigCmd(1, 0x93, 3); }, 0x93, 3, 80},
        {"read", [&] { return builder.SendConfigCmd(1, 0x9B, 0x0104); }, 0x9B, 0x0104, 80},
        {"read eep", [&] { return builder.SendConfigCmd(1, 0x9D, 4); }, 0x9D, 4, 80},
        {"main data", [&] { return builder.SendMainData(1, 0x55, 60); }, 0x55, 60, 4096},
        {"eep data", [&] { return builder.SendEepData(1, 4); }, 0x5A, 4, 4096},
        {"prog data", [&] { return builder.SendProgData(1, 0x95, 8); }, 0x95, 8, 4176},
        {"eep write", [&] { return builder.SendEepWriteData(1, 0); }, 0x99, 0, 4176},
        {"setup", [&] { return builder.SendSetupBlock(1, 0xBEEF); }, 0x53, 0xBEEF, 1536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.send());
        const Bytes p = Sent();
        // Fatal, because the checks below index into p. For the prog data packet the size is 8 +
        // 4176 + 2 = 4186.
        ASSERT_EQ(p.size(), 8u + c.payload + 2u);
        EXPECT_EQ(p[0], c.command);
        EXPECT_EQ(Get16(p, 1), c.parameter);
        EXPECT_EQ(Bytes(p.begin() + 3, p.begin() + 6), (Bytes{0x45, 0x00, 0x00}));
        EXPECT_EQ(Get16(p, 6), c.payload);
    }
}

TEST_F(PacketsTest, ChipConfigBlockLayout) {
    SetupValues& s = state.Setup;
    s.ChipCode = {0x45, 0x01, 0x02};
    s.AutoDetect = 3;
    s.FlashSizeKB = 64;
    s.EepSize = 8192;
    s.GeometryA = 1024;
    s.OptionFlags = 0x11;
    s.SignalFlags = 0x22;
    s.EepMode = 0x30;
    s.ProtectionMode = 0x44;
    s.GeometryB = 64;
    s.ChipStartAddress = 0x01020304;
    s.MainCrc = 0xA1A2;
    s.MainSum = 0xB1B2;
    s.EepCrc = 0xC1C2;
    s.EepAcc = 0xD1D2;
    s.InTime = 7;
    s.OffTime = 8;
    s.PowerOnTime = 9;
    s.ConstByte52 = 20;
    s.ProtectFlags = 0x55;
    s.EepStartAddress = 0x0A0B0C0D;
    s.Password = {'P', 'W', '1', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

    builder.SendConfigCmd(1, 0x93, 5);
    const Bytes p = Sent();
    const Bytes block(p.begin() + 8, p.begin() + 88);
    Bytes expected(80, 0);
    // Offsets within the block. Words and addresses go low byte first: EepSize 8192 is 0x2000 and
    // gives 0x00, 0x20 at 12 and 13; ChipStartAddress gives 04 03 02 01 from 26. Byte 51 is
    // expected to be 2 although nothing above assigns it. An offset not listed must be zero, so a
    // new field in the block needs an entry here.
    const std::pair<std::size_t, std::uint8_t> fields[] = {
        {1, 0x45},  {2, 0x01},  {3, 0x02},  {5, 3},     {10, 64},   {11, 0},    {12, 0x00},
        {13, 0x20}, {14, 0x00}, {15, 0x04}, {16, 0x11}, {18, 0x22}, {19, 0x30}, {20, 0x44},
        {24, 64},   {26, 0x04}, {27, 0x03}, {28, 0x02}, {29, 0x01}, {32, 0xA2}, {33, 0xA1},
        {34, 0xB2}, {35, 0xB1}, {36, 0xC2}, {37, 0xC1}, {38, 0xD2}, {39, 0xD1}, {48, 7},
        {49, 8},    {50, 9},    {51, 2},    {52, 20},   {53, 0x55}, {54, 0x0D}, {55, 0x0C},
        {56, 0x0B}, {57, 0x0A}, {64, 'P'},  {65, 'W'},  {66, '1'},  {67, '2'}};
    for (const auto& [at, value] : fields)
        expected[at] = value;
    // The two random fields (byte 4, bytes 6-7) carry nothing; take them as sent.
    expected[4] = block[4];
    expected[6] = block[6];
    expected[7] = block[7];
    EXPECT_EQ(block, expected);
    EXPECT_LE(block[4], 254);
    EXPECT_LE(Get16(block, 6), 65534);
}

TEST_F(PacketsTest, TwoConfigBlocksDifferOnlyInTheirRandomFields) {
    state.Setup.Password = {'a', 'b', 'c'};
    builder.SendConfigCmd(1, 0x93, 9);
    const Bytes first = Sent();
    builder.SendConfigCmd(1, 0x93, 9);
    const Bytes second = Sent();
    std::set<std::size_t> differing;
    // Covers the block but stops before the CRC at 88 and 89, which changes along with the random
    // bytes.
    for (std::size_t i = 8; i < 88; ++i) {
        if (first[i] != second[i])
            differing.insert(i - 8);
    }
    EXPECT_FALSE(differing.empty()); // the random fields do change
    for (const std::size_t at : differing)
        EXPECT_TRUE(at == 4 || at == 6 || at == 7) << "byte " << at << " of the block changed";
}

TEST_F(PacketsTest, RandomStaysInItsRanges) {
    // The fixed seed makes each run draw the same 200,000 pairs, so the two checks for high values
    // cannot pass on one run and fail by chance on the next.
    Random r(7);
    bool sawHighByte = false;
    bool sawHighWord = false;
    for (int i = 0; i < 200000; ++i) {
        const std::uint8_t b = r.Byte();
        const std::uint16_t w = r.Word();
        ASSERT_LE(b, 254);
        ASSERT_LE(w, 65534);
        sawHighByte = sawHighByte || b == 254;
        sawHighWord = sawHighWord || w > 65000;
    }
    EXPECT_TRUE(sawHighByte);
    EXPECT_TRUE(sawHighWord);
    Random a(99), b(99);
    EXPECT_EQ(a.Word(), b.Word()); // seeded generators repeat
}

// Main-image blocks count from the base address rounded down to 16 bytes, EEP blocks from 0; a
// block parameter is the offset in KB.
TEST_F(PacketsTest, ImageBlocksFollowTheBlockParameter) {
    // i * 7 repeats every 256 bytes as a byte, so the offset in KB is added to tell the blocks
    // apart: offset 0 holds 0, and offset 4096 holds 28672 + 4, which is 4 as a byte.
    for (std::size_t i = 0; i < images.Main.size(); ++i)
        images.Main[i] = static_cast<std::uint8_t>(i * 7 + (i >> 10));
    // Another factor and the + 1 keep the EEP image from passing for the main one: offset 0 holds
    // 1 here and 0 there.
    for (std::size_t i = 0; i < images.Eep.size(); ++i)
        images.Eep[i] = static_cast<std::uint8_t>(i * 13 + (i >> 10) + 1);
    auto mainSlice = [&](std::size_t start) {
        return Bytes(images.Main.begin() + static_cast<std::ptrdiff_t>(start),
                     images.Main.begin() + static_cast<std::ptrdiff_t>(start + 4096));
    };
    auto eepSlice = [&](std::size_t start) {
        return Bytes(images.Eep.begin() + static_cast<std::ptrdiff_t>(start),
                     images.Eep.begin() + static_cast<std::ptrdiff_t>(start + 4096));
    };
    // Cuts the 4,096 image bytes out of a packet. They start at 8 after a bare header and at 88
    // when the 80-byte configuration block comes first.
    auto at = [](const Bytes& p, std::size_t offset) {
        return Bytes(p.begin() + static_cast<std::ptrdiff_t>(offset),
                     p.begin() + static_cast<std::ptrdiff_t>(offset + 4096));
    };

    // With the 64 KB flash the blocks are 0, 4, ..., 60; the last one ends at 64 KB.
    for (std::uint16_t block = 0; block <= 60; block += 4) {
        SCOPED_TRACE(block);
        builder.SendMainData(1, 0x55, block);
        // Block 4 starts at 4 * 1024 = 4096, and block 60 covers 61440 to 65535.
        EXPECT_EQ(at(Sent(), 8), mainSlice(block * 1024u));
        builder.SendProgData(1, 0x95, block);
        EXPECT_EQ(at(Sent(), 88), mainSlice(block * 1024u));
    }
    // With the 8,192-byte EEP the blocks are 0 and 4.
    for (std::uint16_t block : {0, 4}) {
        SCOPED_TRACE(block);
        builder.SendEepData(1, block);
        EXPECT_EQ(at(Sent(), 8), eepSlice(block * 1024u));
        builder.SendEepWriteData(1, block);
        const Bytes p = Sent();
        EXPECT_EQ(at(p, 88), eepSlice(block * 1024u));
        EXPECT_EQ(p[9], 0x45); // the configuration block sits in front of the data
    }

    state.Setup.MainDataBaseAddress = 0x1237;
    // 0x1237 rounds down to 0x1230 and block 4 adds 0x1000, so the data starts at 0x2230.
    builder.SendMainData(1, 0x55, 4);
    EXPECT_EQ(at(Sent(), 8), mainSlice(0x1230 + 4096));
}

TEST_F(PacketsTest, FullyEscapedProgDataGoesOutWhole) {
    // 0xC0 is the SLIP END byte and has to be escaped inside a frame, so an image made of nothing
    // else doubles in size on the wire.
    std::fill(images.Main.begin(), images.Main.end(), 0xC0);
    MemoryPort peer;
    peer.open();
    // The test compares without turning an event loop, so the chunks have to arrive while the
    // packet is being sent.
    peer.setImmediate(true);
    MemoryPort::Connect(port(1), peer);
    QByteArray received;
    int chunks = 0;
    QObject::connect(&peer, &SerialPort::dataReceived, [&](const QByteArray& c) {
        received += c;
        ++chunks;
        EXPECT_LE(c.size(), 2048);
    });

    EXPECT_TRUE(builder.SendProgData(1, 0x95, 0));
    const QByteArray frame = port(1).takeWritten();
    // 4096 * 2 plus the 90 other packet bytes is 8282, before the ENDs and further escapes.
    EXPECT_GT(frame.size(), 8280);
    // 4,096 image bytes each escaped to two, plus the rest of the packet, ENDs and fill.
    const Bytes packet = Unframe(frame);
    ASSERT_EQ(packet.size(), 4186u);
    EXPECT_TRUE(std::all_of(packet.begin() + 88, packet.begin() + 4184,
                            [](std::uint8_t b) { return b == 0xC0; }));
    // The CRC covers header and payload, 8 + 4176 = 4184 bytes, as they are before escaping.
    EXPECT_EQ(Get16(packet, 4184), RefCrc(packet.data(), 4184));
    EXPECT_EQ(received, frame) << "the peer got the whole frame";
    // At 2,048 bytes a chunk, four chunks carry 8,192 bytes, which is less than the frame.
    EXPECT_GE(chunks, 5);
}

TEST_F(PacketsTest, ClosedOrMissingPortSendsNothing) {
    port(1).close();
    EXPECT_FALSE(builder.SendShortCmd(1, 0x3D, 0));
    EXPECT_TRUE(port(1).takeWritten().isEmpty());
    // A channel without a port gives the same answer as one whose port is closed.
    state.channel(2).Port = nullptr;
    EXPECT_FALSE(builder.SendConfigCmd(2, 0x93, 3));
    // Channels do not share buffers: channel 3 is unaffected.
    EXPECT_TRUE(builder.SendShortCmd(3, 0x3D, 0));
    EXPECT_EQ(Sent(3).size(), 10u);
}

// The guard value and the scramble word are read from the [Protocol] section of the user's INI
// settings, with the firmware's values as defaults.
class ProtocolKeysTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_settings.isValid()); }
    // Each text goes into a folder of its own (UserSettingsFolder::MoveTo says why).
    void Write(const QByteArray& text) {
        m_settings.MoveTo(QString::number(++m_writes));
        ASSERT_TRUE(m_settings.WriteIni(text));
    }
    test::UserSettingsFolder m_settings;
    int m_writes = 0;
};

TEST_F(ProtocolKeysTest, DefaultsWithoutFile) {
    const ProtocolKeys keys = ProtocolKeys::FromSettings();
    EXPECT_EQ(keys.GuardValue, (std::array<std::uint8_t, 5>{0x51, 0x4C, 0x47, 0x44, 0xA7}));
    EXPECT_EQ(keys.ScrambleWord, 0x5AC3);
}

TEST_F(ProtocolKeysTest, ReadsTheProtocolSection) {
    // The guard cases sit at the edges of what is accepted: 0x41 and 0x5A, the letters A and Z,
    // among the first four bytes, 0x80 and 0xFF in the last. Hex digits may be lower case, and a
    // scramble word may have fewer than four digits: f is 0x000F.
    const struct {
        const char* text;
        std::array<std::uint8_t, 5> guard;
        std::uint16_t word;
    } cases[] = {
        {"[Protocol]\nGuardValue=4142435AFF\nScrambleWord=1234\n",
         {0x41, 0x42, 0x43, 0x5A, 0xFF},
         0x1234},
        {"[Protocol]\nGuardValue=5a4c474480\nScrambleWord=f\n",
         {0x5A, 0x4C, 0x47, 0x44, 0x80},
         0x000F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Write(c.text);
        // FromSettings has to empty this when the values are good; starting from an empty text
        // would not show that.
        QString problem = QStringLiteral("stale");
        const ProtocolKeys keys = ProtocolKeys::FromSettings(&problem);
        EXPECT_EQ(keys.GuardValue, c.guard);
        EXPECT_EQ(keys.ScrambleWord, c.word);
        EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
    }
}

// A value of the wrong shape is named in one line and its default used, never a value the hex
// parser made of part of it.
TEST_F(ProtocolKeysTest, MalformedValuesAreReportedAndKeepTheirDefaults) {
    // Ten digits are not enough: 0102030405 has no capital letters in its first four bytes, 61 is
    // a lower-case a, and 7F lies just below the lowest last byte accepted above. A 0x prefix, a
    // blank inside, trailing text and an empty value are refused as well. Keys in another section
    // count as absent, so nothing is reported.
    const struct {
        const char* text;
        std::vector<const char*> named;
    } cases[] = {
        {"[Protocol]\nGuardValue=0102\nScrambleWord=XYZ\n",
         {"GuardValue \"0102\"", "ScrambleWord \"XYZ\""}},
        {"[Protocol]\nGuardValue=010203040506\nScrambleWord=12345\n",
         {"GuardValue \"010203040506\"", "ScrambleWord \"12345\""}},
        {"[Protocol]\nGuardValue=0102030405\n", {"GuardValue \"0102030405\""}},
        {"[Protocol]\nGuardValue=414243447F\n", {"GuardValue \"414243447F\""}},
        {"[Protocol]\nGuardValue=61424344A7\n", {"GuardValue \"61424344A7\""}},
        {"[Protocol]\nGuardValue=514C47 44A7\n", {"GuardValue \"514C47 44A7\""}},
        {"[Protocol]\nGuardValue=514C4744A7xx\n", {"GuardValue \"514C4744A7xx\""}},
        {"[Protocol]\nScrambleWord=0x12\n", {"ScrambleWord \"0x12\""}},
        {"[Protocol]\nScrambleWord=12G4\n", {"ScrambleWord \"12G4\""}},
        {"[Protocol]\nScrambleWord=\n", {"ScrambleWord \"\""}},
        {"[Other]\nGuardValue=0102030405\nScrambleWord=1234\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Write(c.text);
        QString problem;
        const ProtocolKeys keys = ProtocolKeys::FromSettings(&problem);
        // 514C4744A7xx begins with the default itself, so this check cannot tell a refused value
        // from one parsed in part; the report checked below can.
        EXPECT_EQ(keys.GuardValue, (std::array<std::uint8_t, 5>{0x51, 0x4C, 0x47, 0x44, 0xA7}));
        EXPECT_EQ(keys.ScrambleWord, 0x5AC3);
        EXPECT_EQ(problem.isEmpty(), c.named.empty()) << problem.toStdString();
        EXPECT_FALSE(problem.contains(u'\n'));
        for (const char* name : c.named)
            EXPECT_TRUE(problem.contains(QString::fromUtf8(name))) << problem.toStdString();
    }
}

} // namespace
