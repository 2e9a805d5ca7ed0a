// The simulated programmer unit on its own: what it answers to each host packet, how its chip
// behaves, stand-alone reports, and the faults it can be told to commit. Host packets are built
// by hand (SimHostPackets.h); answers are read the way the host reads them.
#include "ProgrammerModel.h"
#include "ImageFile.h"
#include "SimHostPackets.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace simtest;
using corvex::sim::ChipOp;
using corvex::sim::ChipState;
using corvex::sim::Command;
using corvex::sim::HangUpMode;
using corvex::sim::ImageCrc16;
using corvex::sim::ProgrammerModel;
using corvex::sim::SetupSettings;
using corvex::sim::SimKnobs;

namespace {

// Holds one unit per test and talks to it without a port or a clock. Framed bytes go in through
// receive(), the answers wait in the model's output until they are taken, and the test decodes
// them as the host would. State such as the chip, the setup and pending faults lasts from one
// packet to the next within a test.
class ModelTest : public ::testing::Test {
protected:
    // A derived fixture can pass other knobs here, since the unit is built before the derived part
    // of the fixture exists.
    explicit ModelTest(SimKnobs knobs = {}) : model(knobs) {}

    std::vector<Bytes> Send(const Bytes& packet) {
        model.receive(Frame(packet));
        // Takes the whole output, so the next call sees only the answers to its own packet.
        return Decode(model.takeAllOutput());
    }
    Bytes Ask(const Bytes& packet) {
        const auto answers = Send(packet);
        // A wrong number of answers is recorded, but the test goes on, as a function with a return
        // value cannot use ASSERT_*. The empty packet keeps front() from being called on an empty
        // list.
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? Bytes{} : answers.front();
    }
    std::uint8_t AskStatus(const Bytes& packet) { return Status(Ask(packet)); }
    // The operation travels in the packet's number field, and the configuration block with the
    // expected checksums is its payload.
    std::uint8_t ChipOpStatus(std::uint8_t op, const ConfigValues& v = {}) {
        return AskStatus(MakePacket(CmdChipOp, op, ConfigBlock(v)));
    }
    // Writes the 64 KB in 16 blocks of 4 KB straight into the chip, which must be blank or hold
    // nothing that conflicts. A failed ASSERT leaves this helper only; the calling test carries
    // on.
    void ProgramFlash(const Bytes& flash, const ConfigValues& v = {}) {
        for (std::uint16_t kb = 0; kb < 64; kb += 4)
            ASSERT_EQ(AskStatus(MakePacket(CmdProgData, kb,
                                           Concat(ConfigBlock(v), Slice(flash, kb * 1024u)))),
                      0)
                << "block " << kb;
    }
    // The two blocks, at 0 and 4 KB, fill the 8 KB EEP of the chip itself. Download() in contrast
    // leaves its data in the unit's memory for later chips.
    void ProgramEep(const Bytes& eep) {
        for (std::uint16_t kb = 0; kb < 8; kb += 4)
            ASSERT_EQ(AskStatus(MakePacket(CmdEepWriteData, kb,
                                           Concat(ConfigBlock(), Slice(eep, kb * 1024u)))),
                      0);
    }
    void Download(const Bytes& flash, const Bytes& eep, const ConfigValues& v,
                  const SerialValues& sn = {}) {
        // The order matters: setup, flash blocks, EEP blocks, then the stand-alone command, which
        // the unit ignores if no setup was accepted. The chip is not touched until InsertChip().
        ASSERT_EQ(AskStatus(SetupPacket(0x1357, ConfigBlock(v), sn)), 0);
        for (std::uint16_t kb = 0; kb < 64; kb += 4)
            ASSERT_EQ(AskStatus(MakePacket(CmdMainData, kb, Slice(flash, kb * 1024u))), 0);
        for (std::uint16_t kb = 0; kb < 8; kb += 4)
            ASSERT_EQ(AskStatus(MakePacket(CmdEepData, kb, Slice(eep, kb * 1024u))), 0);
        EXPECT_TRUE(Send(MakeGuarded(CmdStandAlone)).empty()); // no answer awaited
    }

    ProgrammerModel model;
};

std::uint8_t HeaderSum(const Bytes& report) {
    // Adds the first 8 bytes and keeps the low 8 bits, so a sum of 0x300 gives 0. A good report
    // header adds up to 0 this way. The report must be at least 8 bytes long.
    return static_cast<std::uint8_t>(std::accumulate(report.begin(), report.begin() + 8, 0u));
}

} // namespace

TEST(SimChecksums, CcittFalseCheckValue) {
    const std::string check = "123456789";
    const Bytes bytes(check.begin(), check.end());
    // 0x29B1 is the published check value of CRC-16/CCITT-FALSE for these nine digits. The
    // reference used by the packet helpers is held to the same value, so the two cannot drift
    // apart unnoticed. The plain sum is 49 + 50 + ... + 57 = 477, or 0x01DD.
    EXPECT_EQ(ImageCrc16(bytes), 0x29B1);
    EXPECT_EQ(RefCrc(bytes.data(), bytes.size()), 0x29B1);
    EXPECT_EQ(corvex::sim::ImageSum16(bytes), 0x01DD);
}

TEST(SimChecksums, AgreeWithTheHostImageLibrary) {
    // The unit verifies against the checksums the host's image library puts in the setup.
    for (const unsigned seed : {1u, 2u, 3u}) {
        const Bytes image = Pattern(FlashSize, seed);
        // The host library takes the index of the last byte, not a length, hence the size less
        // one.
        const auto last = static_cast<std::uint32_t>(image.size() - 1);
        EXPECT_EQ(ImageCrc16(image), corvex::GetTarnelCheckSum(image, 0, last));
        EXPECT_EQ(corvex::sim::ImageSum16(image), corvex::GetBinaryCheckSum(image, 0, last));
    }
}

TEST_F(ModelTest, ProbeAnswersIdentity) {
    const Bytes answer = Ask(MakePacket(CmdProbe, 0));
    // Bytes 0 to 80 and 2 bytes of CRC make 83. It is asserted because the lines below read at
    // fixed places in the answer.
    ASSERT_GE(answer.size(), 83u); // name field through byte 80, then the CRC
    EXPECT_TRUE(std::equal(Signature.begin(), Signature.end(), answer.begin()));
    const std::string name(reinterpret_cast<const char*>(answer.data()) + 28);
    EXPECT_EQ(name, "Corvex718KLT V1.4");
    EXPECT_EQ(answer[28 + name.size()], 0);
    // The length field counts the payload alone, without the 8 header bytes and the 2 CRC bytes.
    EXPECT_EQ(Get16(answer, 6), answer.size() - 10);
    EXPECT_EQ(Get16(answer, answer.size() - 2),
              corvex::test::RefCrc(answer.data(), answer.size() - 2));
}

TEST_F(ModelTest, BadPacketCrcAnswers35WithTheRequestHeader) {
    Bytes probe = MakePacket(CmdChipOp, OpBlankCheck, ConfigBlock());
    // Flips one bit after the CRC was computed. The byte lies in the payload, so the header is
    // intact and the answer can still repeat the command and the operation.
    probe[20] ^= 0x40;
    const Bytes answer = Ask(probe);
    EXPECT_EQ(Status(answer), 35);
    // A plain status answer is 8 header bytes, 2 of payload and 2 of CRC.
    EXPECT_EQ(answer.size(), 12u);
    EXPECT_EQ(answer[0], CmdChipOp);
    EXPECT_EQ(Get16(answer, 1), OpBlankCheck);
    // The log of received packets also keeps those that were refused, marked by crcOk.
    ASSERT_EQ(model.received().size(), 1u);
    EXPECT_FALSE(model.received()[0].crcOk);
    EXPECT_TRUE(model.chip().isBlank()); // nothing was done
}

TEST_F(ModelTest, AnyChunkingAndBackToBackFrames) {
    // Two frames in one stream, with a doubled opening END and idle fill, fed byte by byte.
    const QByteArray stream = QByteArray(3, '\xFF') + QByteArray(1, '\xC0') +
                              Frame(MakePacket(CmdProbe, 0)) +
                              Frame(MakePacket(CmdChipOp, OpBlankCheck, ConfigBlock()));
    // A single byte per call shows that the unit keeps its framing state between calls. The extra
    // END encloses an empty frame, which must not get an answer, so two answers remain.
    for (const char c : stream)
        model.receive(QByteArray(1, c));
    const auto answers = Decode(model.takeAllOutput());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0][0], Signature[0]);
    EXPECT_EQ(Status(answers[1]), 0);
}

TEST_F(ModelTest, GarbageNeverKeepsTheNextFrameFromBeingAnswered) {
    // Random bytes, rich in END and ESC, then a real probe: whatever the garbage left behind,
    // the probe's own END closes it and the probe is answered. Nothing else may come back but
    // checksum errors for garbage that happened to look like a packet.
    std::uint32_t x = 12345;
    for (int round = 0; round < 300; ++round) {
        QByteArray garbage;
        // The length runs from 0 to 8,999 bytes, which goes well past the largest packet of 4,186.
        // The start value is fixed, so a failing round fails again in the next run.
        const int length = static_cast<int>((x >> 8) % 9000);
        for (int i = 0; i < length; ++i) {
            x = x * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator repeat after a short
            // period.
            const std::uint8_t pick = static_cast<std::uint8_t>(x >> 24);
            const std::uint8_t special[] = {0xC0, 0xDB, 0xDC, 0xDD, 0xFF};
            // Picks below 60 of 256, nearly a quarter, become one of the five special bytes: a
            // pick of 7 gives entry 2, 0xDC, while a pick of 62 stays as it is.
            garbage.append(static_cast<char>(pick < 60 ? special[pick % 5] : pick));
        }
        model.receive(garbage);
        model.receive(Frame(MakePacket(CmdProbe, 0)));
        const auto answers = Decode(model.takeAllOutput());
        ASSERT_FALSE(answers.empty()) << "round " << round;
        EXPECT_EQ(answers.back()[0], Signature[0]) << "round " << round;
        // Looks at everything before the probe's answer. Besides the CRC error 35, the length
        // error 42, the unknown command 37 and an identity are let through.
        for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
            const bool identity = answers[i][0] == Signature[0] && answers[i][1] == Signature[1];
            EXPECT_TRUE(identity || Status(answers[i]) == 35 || Status(answers[i]) == 42 ||
                        Status(answers[i]) == 37)
                << "round " << round;
        }
    }
}

TEST_F(ModelTest, PayloadLengthThatDisagreesWithThePacketIsADataPacketError) {
    Bytes packet = MakePacket(CmdChipOp, OpBlankCheck, ConfigBlock());
    // The payload is really 80 bytes long. The CRC is computed again after the change, because the
    // unit would otherwise answer 35 and the length would not be what failed.
    Put16(packet, 6, 79);
    Put16(packet, packet.size() - 2, corvex::test::RefCrc(packet.data(), packet.size() - 2));
    EXPECT_EQ(AskStatus(packet), 42);
}

TEST_F(ModelTest, SetupAcceptedKeepsTheSettings) {
    SerialValues sn;
    sn.snEnable = 15;
    sn.snLength = 8;
    sn.snStep = 3;
    sn.snAddress = 0xFFF0;
    sn.serialNumber = 0x101;
    sn.snHigh = 0x00000002;
    sn.countEnable = 15;
    sn.countLimit = 500;
    ConfigValues v;
    v.mainCrc = 0xBEEF;
    v.protectionMode = 19;
    // The setup block is scrambled with this number, so the same settings are sent under several
    // of them, 0 among them, and must come out alike.
    for (const std::uint16_t parameter : {0, 0x1234, 65534}) {
        SCOPED_TRACE(parameter);
        ASSERT_EQ(AskStatus(SetupPacket(parameter, ConfigBlock(v), sn)), 0);
        ASSERT_TRUE(model.setup().has_value());
        const SetupSettings& s = *model.setup();
        EXPECT_EQ(s.parameter, parameter);
        EXPECT_EQ(s.snEnable, 15);
        EXPECT_EQ(s.snLength, 8);
        EXPECT_EQ(s.snStep, 3);
        EXPECT_EQ(s.snAddress, 0xFFF0u);
        EXPECT_EQ(s.serialNumber, 0x101u);
        EXPECT_EQ(s.snHigh, 2u);
        EXPECT_EQ(s.countEnable, 15);
        EXPECT_EQ(s.countLimit, 500u);
        // Word 32 of the configuration is the main CRC, here read by its offset and not by a named
        // accessor.
        EXPECT_EQ(s.configWord(32), 0xBEEF);
        EXPECT_EQ(s.protectionMode(), 19);
        EXPECT_EQ(s.flashBytes(), FlashSize);
        // The two halves form one 64-bit number: 2 shifted up by 32 bits, plus 0x101.
        EXPECT_EQ(model.nextSerialNumber(), 0x0000000200000101ull);
    }
}

// Every field of the chip configuration at its own offset, with values no other field holds, so
// that a field read from the wrong place shows.
TEST_F(ModelTest, SetupFieldsDecodeEveryConfigurationField) {
    Bytes c = ConfigBlock();
    c[5] = 3;                 // auto detect
    Put16(c, 14, 0x0401);     // geometry A
    c[16] = 0x4C;             // option flags
    c[18] = 0x07;             // signal flags
    c[19] = 0x30;             // EEP mode
    c[20] = 11;               // protection mode
    Put16(c, 24, 0x0041);     // geometry B
    Put32(c, 26, 0x00012300); // chip start
    Put16(c, 32, 0xA1A2);     // main CRC
    Put16(c, 34, 0xB1B2);     // main sum
    Put16(c, 36, 0xC1C2);     // EEP CRC
    Put16(c, 38, 0xD1D2);     // EEP acc
    c[48] = 50;               // in-time
    c[49] = 66;               // off-time
    c[50] = 100;              // power-on time
    c[52] = 21;               // constant byte 52
    c[53] = 0x07;             // protect flags
    Put32(c, 54, 0x00002010); // EEP start
    SerialValues sn;
    sn.snEnable = 15;
    sn.snLength = 8;
    sn.snStep = 6;
    sn.snAddress = 0xFFF0;
    sn.serialNumber = 0x12345678;
    sn.snHigh = 0x9ABCDEF0;
    sn.countEnable = 15;
    sn.countLimit = 1234;
    ASSERT_EQ(AskStatus(SetupPacket(0x4321, c, sn)), 0);
    ASSERT_TRUE(model.setup().has_value());
    const corvex::sim::SetupFields f = model.setup()->fields();
    // The chip code and the two memory sizes are not set above; they are the values ConfigBlock()
    // fills in by itself.
    EXPECT_EQ(f.chipCode, (std::array<std::uint8_t, 3>{0x45, 0x00, 0x00}));
    EXPECT_EQ(f.autoDetect, 3);
    EXPECT_EQ(f.flashSizeKB, 64);
    EXPECT_EQ(f.eepSize, 8192);
    EXPECT_EQ(f.geometryA, 0x0401);
    EXPECT_EQ(f.optionFlags, 0x4C);
    EXPECT_EQ(f.signalFlags, 0x07);
    EXPECT_EQ(f.eepMode, 0x30);
    EXPECT_EQ(f.protectionMode, 11);
    EXPECT_EQ(f.geometryB, 0x0041);
    EXPECT_EQ(f.chipStart, 0x00012300u);
    EXPECT_EQ(f.mainCrc, 0xA1A2);
    EXPECT_EQ(f.mainSum, 0xB1B2);
    EXPECT_EQ(f.eepCrc, 0xC1C2);
    EXPECT_EQ(f.eepAcc, 0xD1D2);
    EXPECT_EQ(f.inTime, 50);
    EXPECT_EQ(f.offTime, 66);
    EXPECT_EQ(f.powerOnTime, 100);
    EXPECT_EQ(f.constByte52, 21);
    EXPECT_EQ(f.protectFlags, 0x07);
    EXPECT_EQ(f.eepStart, 0x00002010u);
    EXPECT_EQ(f.snEnable, 15);
    EXPECT_EQ(f.snLength, 8);
    EXPECT_EQ(f.snStep, 6);
    EXPECT_EQ(f.snAddress, 0xFFF0u);
    EXPECT_EQ(f.serialNumber, 0x12345678u);
    EXPECT_EQ(f.snHigh, 0x9ABCDEF0u);
    EXPECT_EQ(f.countEnable, 15);
    EXPECT_EQ(f.countLimit, 1234u);
    // The random filler (bytes 4, 6 and 7) is no field: another draw gives equal fields.
    c[4] ^= 0xFF;
    c[6] ^= 0xFF;
    // The setup number changes too, so the block is scrambled differently as well. The fields must
    // not depend on either.
    ASSERT_EQ(AskStatus(SetupPacket(0x1111, c, sn)), 0);
    EXPECT_EQ(model.setup()->fields(), f);
}

TEST_F(ModelTest, SetupWithAFlawIsRejected) {
    const std::pair<SetupFlaw, const char*> flaws[] = {
        {SetupFlaw::Tag, "tag"},   {SetupFlaw::Crc1, "crc1"},
        {SetupFlaw::Sum1, "sum1"}, {SetupFlaw::Crc2, "crc2"},
        {SetupFlaw::Sum2, "sum2"}, {SetupFlaw::ScrambleParameter, "scrambled with another P"}};
    // Each turn spoils one thing in an otherwise good block. No good setup has been sent yet, so
    // has_value() would show at once that a flawed one was taken.
    for (const auto& [flaw, name] : flaws) {
        SCOPED_TRACE(name);
        const std::uint8_t s = AskStatus(SetupPacket(0x2468, ConfigBlock(), {}, flaw));
        EXPECT_NE(s, 0);
        EXPECT_NE(s, 6);
        EXPECT_EQ(s, 32); // "Data error!"
        EXPECT_FALSE(model.setup().has_value());
    }
    // The unflawed block from the same builder passes, so each flaw alone was what failed.
    EXPECT_EQ(AskStatus(SetupPacket(0x2468, ConfigBlock())), 0);
}

TEST_F(ModelTest, DownloadStoresBlocksAtTheirKilobyteOffset) {
    const Bytes flash = Pattern(FlashSize, 1);
    const Bytes eep = Pattern(EepSize, 2);
    ASSERT_EQ(AskStatus(SetupPacket(7, ConfigBlock())), 0);
    // Number 8 means 8 KB, so the block belongs at bytes 8,192 to 12,287. The bytes just before
    // and just after must still be 0xFF, which shows that the block did not spill over.
    EXPECT_EQ(AskStatus(MakePacket(CmdMainData, 8, Slice(flash, 8 * 1024))), 0);
    EXPECT_EQ(AskStatus(MakePacket(CmdEepData, 4, Slice(eep, 4 * 1024))), 0);
    const auto main = model.downloadedMain();
    EXPECT_TRUE(std::equal(main.begin() + 8192, main.begin() + 8192 + 4096, flash.begin() + 8192));
    EXPECT_EQ(main[8191], 0xFF);
    EXPECT_EQ(main[8192 + 4096], 0xFF);
    const auto eepStored = model.downloadedEep();
    EXPECT_TRUE(std::equal(eepStored.begin() + 4096, eepStored.end(), eep.begin() + 4096));
    EXPECT_EQ(eepStored[0], 0xFF);
    // Both blocks are logged in the order they came, the EEP block included. The setup is not a
    // block and does not count.
    ASSERT_EQ(model.blocks().size(), 2u);
    EXPECT_EQ(model.blocks()[0].command, Command::MainData);
    EXPECT_EQ(model.blocks()[0].block, 8);
    // Past the end of the flash: refused.
    EXPECT_EQ(AskStatus(MakePacket(CmdMainData, 64, Slice(flash, 0))), 42);
}

TEST_F(ModelTest, BlankCheckEraseAndProtection) {
    struct Case {
        ChipState state;
        std::uint8_t blank;
    };
    // Pairs each starting state with the blank check's answer: 0 for a blank chip, 21 for one with
    // data, 16 for a protected one. The erase must then bring each of them back to blank, and it
    // is the way out of protection too.
    for (const Case c : {Case{ChipState::Blank, 0}, Case{ChipState::Programmed, 21},
                         Case{ChipState::Protected, 16}}) {
        SCOPED_TRACE(static_cast<int>(c.state));
        model.chip().reset(c.state);
        EXPECT_EQ(ChipOpStatus(OpBlankCheck), c.blank);
        EXPECT_EQ(ChipOpStatus(OpErase), 0);
        EXPECT_FALSE(model.chip().isProtected());
        EXPECT_EQ(ChipOpStatus(OpBlankCheck), 0);
    }
}

TEST_F(ModelTest, ProgrammedImageVerifiesWithItsOwnChecksumsOnly) {
    const Bytes flash = Pattern(FlashSize, 11);
    const Bytes eep = Pattern(EepSize, 12);
    // For a verify the host sends the checksums it expects, and the unit compares them with those
    // of the chip's contents. No image goes over the line.
    const ConfigValues mine = ChecksumsOf(flash, eep);
    ProgramFlash(flash);
    ProgramEep(eep);
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), model.chip().flash().begin()));

    EXPECT_EQ(ChipOpStatus(OpVerify, mine), 0);
    EXPECT_EQ(ChipOpStatus(OpVerifyEep, mine), 0);

    const ConfigValues other = ChecksumsOf(Pattern(FlashSize, 99), Pattern(EepSize, 98));
    for (const std::uint8_t op : {OpVerify, OpVerifyEep}) {
        SCOPED_TRACE(op);
        const Bytes answer = Ask(MakePacket(CmdChipOp, op, ConfigBlock(other)));
        // A plain status has 2 payload bytes; this answer is longer and carries the chip's own
        // checksums behind the status. The status is therefore read at byte 8, the first of the
        // payload.
        ASSERT_GT(Get16(answer, 6), 2); // a data answer: the host takes byte 0 itself
        EXPECT_EQ(answer[8], 52);
        const Bytes& image = op == OpVerify ? flash : eep;
        const std::uint16_t sum = RefSum(image.data(), image.size());
        // The sum comes back as its 16-bit complement, so that both add up to 0: a sum of 0x01DD
        // is sent as 0xFE23. The cast turns 0x10000, from a sum of 0, into 0.
        EXPECT_EQ(Get16(answer, 8 + 2), static_cast<std::uint16_t>(0x10000 - sum));
        EXPECT_EQ(Get16(answer, 8 + 6), RefCrc(image.data(), image.size()));
    }
    // One checksum right is not enough.
    ConfigValues half = mine;
    // Changes one bit of the sum and leaves the CRC right, so a unit that looked at the CRC alone
    // would wrongly pass the chip.
    half.mainSum ^= 1;
    EXPECT_EQ(Ask(MakePacket(CmdChipOp, OpVerify, ConfigBlock(half)))[8], 52);
}

TEST_F(ModelTest, ProgrammingOverDataNeedsAnErase) {
    const Bytes flash = Pattern(FlashSize, 3);
    ProgramFlash(flash);
    // The same data again only clears bits already clear: accepted.
    EXPECT_EQ(AskStatus(MakePacket(CmdProgData, 0, Concat(ConfigBlock(), Slice(flash, 0)))), 0);
    const Bytes other = Pattern(Block, 4);
    // Programming can turn a 1 bit into 0 but not back. Going from 0xFF to 0x5A works, going on
    // from 0x5A to 0xA5 does not, and a block with such a byte is refused with 44.
    EXPECT_EQ(AskStatus(MakePacket(CmdProgData, 0, Concat(ConfigBlock(), other))), 44);
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + Block, model.chip().flash().begin()))
        << "a refused block changes nothing";
    // 8 KB is the first address past the EEP, so this is refused for its place (42) and not for
    // its data.
    EXPECT_EQ(AskStatus(MakePacket(CmdEepWriteData, 8, Concat(ConfigBlock(), other))), 42);
    EXPECT_EQ(ChipOpStatus(OpErase), 0);
    EXPECT_EQ(AskStatus(MakePacket(CmdProgData, 0, Concat(ConfigBlock(), other))), 0);
}

TEST_F(ModelTest, ReadBackReturnsTheChipBytes) {
    const Bytes flash = Pattern(FlashSize, 21);
    // Puts the data into the chip directly, so that reading is tested without relying on the
    // programming commands.
    std::copy(flash.begin(), flash.end(), model.chip().flash().begin());
    const Bytes eep = Pattern(EepSize, 22);
    std::copy(eep.begin(), eep.end(), model.chip().eep().begin());
    for (std::uint16_t kb = 0; kb < 64; kb += 4) {
        const Bytes answer = Ask(MakePacket(CmdReadData, kb, ConfigBlock()));
        ASSERT_EQ(answer.size(), 4106u);
        EXPECT_EQ(Status(answer), 0);
        EXPECT_EQ(Bytes(answer.begin() + 8, answer.begin() + 8 + 4096), Slice(flash, kb * 1024u));
    }
    const Bytes eepAnswer = Ask(MakePacket(CmdReadEepData, 4, ConfigBlock()));
    ASSERT_EQ(eepAnswer.size(), 4106u);
    EXPECT_EQ(Bytes(eepAnswer.begin() + 8, eepAnswer.begin() + 8 + 4096), Slice(eep, 4096));
    EXPECT_EQ(AskStatus(MakePacket(CmdReadEepData, 8, ConfigBlock())), 42);
}

TEST_F(ModelTest, ProtectLocksTheChipAndReadInfoShowsIt) {
    const Bytes info0 = Ask(MakePacket(CmdChipOp, OpReadInfo, ConfigBlock()));
    // Makes sure that byte 12 exists. It is payload byte 4, where the protection code is read: 0
    // now, and 11 after the protect operation below.
    ASSERT_GT(Get16(info0, 6), 4);
    EXPECT_EQ(info0[8], 0x76);
    EXPECT_EQ(info0[10], 0x17);
    EXPECT_EQ(info0[12], 0);

    ConfigValues v;
    v.protectionMode = 11;
    v.protectFlags = 1;
    EXPECT_EQ(ChipOpStatus(OpProtect, v), 0);
    EXPECT_EQ(Ask(MakePacket(CmdChipOp, OpReadInfo, ConfigBlock()))[12], 11);
    // From here on, blank check, read, verify and programming must all answer 16.
    EXPECT_EQ(ChipOpStatus(OpBlankCheck), 16);
    EXPECT_EQ(AskStatus(MakePacket(CmdReadData, 0, ConfigBlock())), 16);
    EXPECT_EQ(ChipOpStatus(OpVerify), 16);
    // An all-zero block could be written to this blank chip, as it just clears bits, so the
    // refusal can come from the protection alone.
    EXPECT_EQ(AskStatus(MakePacket(CmdProgData, 0, Concat(ConfigBlock(), Bytes(Block, 0)))), 16);
    EXPECT_EQ(ChipOpStatus(OpErase), 0);
    EXPECT_EQ(ChipOpStatus(OpBlankCheck), 0);
}

TEST_F(ModelTest, UnknownCommandsAndChipTypes) {
    // An unknown command and an unknown operation of a known command both answer 37. A known
    // operation for a chip code the unit does not have answers 54.
    EXPECT_EQ(AskStatus(MakePacket(0x42, 0)), 37);
    EXPECT_EQ(ChipOpStatus(77), 37);
    Bytes config = ConfigBlock();
    config[1] = 0x46;
    EXPECT_EQ(AskStatus(MakePacket(CmdChipOp, OpBlankCheck, config)), 54);
}

TEST_F(ModelTest, GuardedCommandsNeedTheGuardValue) {
    // Needed for the stand-alone part. Without a setup the unit would not start even with the
    // right guard value, and the check after the wrong one would prove nothing.
    ASSERT_EQ(AskStatus(SetupPacket(1, ConfigBlock())), 0);
    // An accepted guarded command is carried out in silence, while a refused one is answered with
    // 37. The count shows that it was really carried out.
    EXPECT_TRUE(Send(MakeGuarded(CmdAfterProtect)).empty());
    EXPECT_EQ(model.afterProtectCount(), 1);

    auto wrong = Guard;
    wrong[4] = 0x27;
    for (const std::uint8_t command : {CmdAfterProtect, CmdStandAlone})
        EXPECT_EQ(AskStatus(MakeGuarded(command, wrong)), 37);
    EXPECT_FALSE(model.inStandAlone());
    EXPECT_TRUE(Send(MakeGuarded(CmdStandAlone)).empty());
    EXPECT_TRUE(model.inStandAlone());
    // A probe leaves it working; any other command takes the unit back.
    Ask(MakePacket(CmdProbe, 0));
    EXPECT_TRUE(model.inStandAlone());
    ChipOpStatus(OpBlankCheck);
    EXPECT_FALSE(model.inStandAlone());
}

// A unit told other keys (the demo's units take the host's configured ones) checks those and
// refuses the built-in ones.
class OtherKeysTest : public ModelTest {
protected:
    static constexpr std::array<std::uint8_t, 5> OtherGuard{0x01, 0x23, 0x45, 0x67, 0x89};
    static constexpr std::uint16_t OtherScramble = 0x1234;
    // Static, because it is called to build the base class, before the object itself is complete.
    static SimKnobs Knobs() {
        SimKnobs knobs;
        knobs.guardValue = OtherGuard;
        knobs.scrambleWord = OtherScramble;
        return knobs;
    }
    OtherKeysTest() : ModelTest(Knobs()) {}
};

TEST_F(OtherKeysTest, SetupAndGuardedCommandsUseTheKnobsKeys) {
    // To this unit a block scrambled with the built-in word looks damaged, so it answers 32 as for
    // any flawed setup.
    EXPECT_EQ(AskStatus(SetupPacket(1, ConfigBlock())), 32);
    EXPECT_FALSE(model.setup().has_value());
    EXPECT_EQ(AskStatus(SetupPacket(1, ConfigBlock(), {}, SetupFlaw::None, OtherScramble)), 0);
    EXPECT_TRUE(model.setup().has_value());

    // The setup accepted just above makes the guard value the one thing that can hold the unit
    // back here.
    EXPECT_EQ(AskStatus(MakeGuarded(CmdStandAlone)), 37);
    EXPECT_FALSE(model.inStandAlone());
    EXPECT_TRUE(Send(MakeGuarded(CmdStandAlone, OtherGuard)).empty());
    EXPECT_TRUE(model.inStandAlone());
}

TEST_F(ModelTest, StandAloneWithoutSetupDoesNothing) {
    EXPECT_TRUE(Send(MakeGuarded(CmdStandAlone)).empty());
    EXPECT_FALSE(model.inStandAlone());
    // InsertChip() reports by its return value whether the unit took the chip. Outside stand-alone
    // mode it does nothing and queues no report.
    EXPECT_FALSE(model.InsertChip());
    EXPECT_FALSE(model.hasOutput());
}

TEST_F(ModelTest, StandAloneReportsEveryStepOfAGoodChip) {
    const Bytes flash = Pattern(FlashSize, 31);
    const Bytes eep = Pattern(EepSize, 32);
    ConfigValues v = ChecksumsOf(flash, eep);
    v.eepMode = 0x30;
    v.protectionMode = 4;
    v.protectFlags = 1;
    Download(flash, eep, v);
    ASSERT_TRUE(model.inStandAlone());

    ASSERT_TRUE(model.InsertChip());
    // The whole run of the chip is over when InsertChip() returns, so its reports can be taken in
    // one go.
    const auto reports = Decode(model.takeAllOutput());
    std::vector<int> steps;
    for (const Bytes& r : reports) {
        ASSERT_EQ(r[0], CmdReport);
        EXPECT_EQ(HeaderSum(r), 0) << "step " << int(r[1]);
        // A step that reports progress sends the same step byte several times in a row. Repeats
        // are folded into one, which leaves the order of the steps.
        if (steps.empty() || steps.back() != r[1])
            steps.push_back(r[1]);
    }
    EXPECT_EQ(steps, (std::vector<int>{16, 32, 64, 80, 112, 128, 160, 240}));
    // Flash progress runs 0..16 of 16, EEP 0..2 of 2.
    std::vector<int> flashProgress;
    // Bytes 3 and 4 hold the blocks done, bytes 5 and 6 the total. A report before the first block
    // and one after each of the 16 make 17.
    for (const Bytes& r : reports) {
        if (r[1] == 64) {
            EXPECT_EQ(Get16(r, 5), 16);
            flashProgress.push_back(Get16(r, 3));
        }
    }
    EXPECT_EQ(flashProgress.size(), 17u);
    EXPECT_EQ(flashProgress.front(), 0);
    EXPECT_EQ(flashProgress.back(), 16);
    EXPECT_EQ(reports.back()[2], 6);
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), model.chip().flash().begin()));
    EXPECT_TRUE(std::equal(eep.begin(), eep.end(), model.chip().eep().begin()));
    EXPECT_EQ(model.chip().protectionCode(), 4);
}

TEST_F(ModelTest, StandAloneErasesANonBlankChipAndFailsBadOnes) {
    const Bytes flash = Pattern(FlashSize, 41);
    Download(flash, Bytes(EepSize, 0xFF), ChecksumsOf(flash, Bytes(EepSize, 0xFF)));
    SimKnobs knobs = model.knobs();
    // Changed after the download, on a copy of the present knobs, so that the setup and the data
    // stay in the unit. A yield of 0 makes every inserted chip fail.
    knobs.initialChip = ChipState::Programmed;
    knobs.yield = 0.0;
    model.setKnobs(knobs);
    for (int chip = 0; chip < 6; ++chip) {
        ASSERT_TRUE(model.InsertChip());
        const auto reports = Decode(model.takeAllOutput());
        // Asserted because the third report is looked at next.
        ASSERT_GE(reports.size(), 4u);
        EXPECT_EQ(reports[2][1], 48); // erase after the blank check
        EXPECT_EQ(reports.back()[1], 240);
        EXPECT_NE(reports.back()[2], 6);
        for (const Bytes& r : reports)
            EXPECT_EQ(HeaderSum(r), 0);
    }
    // The failures must be ones that programming (44) or verifying (52) can give.
    for (const auto& c : model.standAloneChips())
        EXPECT_TRUE(c.result == 44 || c.result == 52) << int(c.result);
}

TEST_F(ModelTest, StandAloneHandsOutSerialNumbersUpToTheCountLimit) {
    const Bytes flash(FlashSize, 0xFF);
    SerialValues sn;
    sn.snEnable = 15;
    sn.snLength = 4;
    sn.snStep = 3;
    sn.snAddress = 0xFFF0;
    // The number has 4 bytes, so adding 3 to 0xFFFFFFFE wraps to 1, and the next number is 4.
    sn.serialNumber = 0xFFFFFFFE; // wraps after the first
    sn.countEnable = 15;
    sn.countLimit = 3;
    Download(flash, Bytes(EepSize, 0xFF), {}, sn);
    int inserted = 0;
    // The unit itself ends the loop by refusing the fourth chip. The bound inside stops the test
    // if the count limit is not kept.
    while (model.InsertChip()) {
        ++inserted;
        model.takeAllOutput();
        ASSERT_LE(inserted, 3);
    }
    EXPECT_EQ(inserted, 3);
    EXPECT_FALSE(model.inStandAlone());
    ASSERT_EQ(model.standAloneChips().size(), 3u);
    EXPECT_EQ(model.standAloneChips()[0].serialNumber, 0xFFFFFFFEull);
    EXPECT_EQ(model.standAloneChips()[1].serialNumber, 0x00000001ull);
    EXPECT_EQ(model.standAloneChips()[2].serialNumber, 0x00000004ull);
    // The last chip carries its number three bytes past the address, low byte first.
    const auto f = model.chip().flash();
    EXPECT_EQ((Bytes{f[0xFFF3], f[0xFFF4], f[0xFFF5], f[0xFFF6]}), (Bytes{4, 0, 0, 0}));
}

// --- faults ---

TEST_F(ModelTest, DropAndCorruptFaultsHitOnlyTheNextAnswers) {
    // Without an argument the fault covers one answer. Faults are used up by the answers they hit,
    // which is why the last blank check below comes through as usual.
    model.dropNextAnswers();
    EXPECT_TRUE(Send(MakePacket(CmdProbe, 0)).empty());
    EXPECT_EQ(model.counts().dropped, 1);
    model.corruptNextAnswerCrc();
    // The 35 here is the reader's finding on the damaged answer; the request itself reached the
    // unit intact.
    EXPECT_EQ(ChipOpStatus(OpBlankCheck), 35);
    EXPECT_EQ(ChipOpStatus(OpBlankCheck), 0);
}

TEST_F(ModelTest, EmptyAnswerAndGarbledFrameFaults) {
    model.emptyNextAnswers();
    const Bytes empty = Ask(MakePacket(CmdChipOp, OpBlankCheck, ConfigBlock()));
    // 8 header bytes and 2 CRC bytes with nothing between them.
    ASSERT_EQ(empty.size(), 10u);
    EXPECT_EQ(empty[0], CmdChipOp);
    EXPECT_EQ(empty[6] | (empty[7] << 8), 0);
    EXPECT_EQ(Status(empty), 42) << "a good CRC, but no status byte";
    EXPECT_EQ(ChipOpStatus(OpBlankCheck), 0);

    model.setGarbledFrames(true);
    model.receive(Frame(MakePacket(CmdChipOp, OpBlankCheck, ConfigBlock())));
    const QByteArray stream = model.takeAllOutput();
    // The stray piece stands between two ENDs and holds an ESC followed by neither of its two
    // codes. The reader must drop it and still find the real answer behind it.
    EXPECT_TRUE(stream.startsWith(QByteArray("\xC0\x93\x00\xDB\x41\x00\xC0", 7)));
    const auto answers = Decode(stream);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(Status(answers[0]), 0);
}

TEST_F(ModelTest, StatusOverrideMatchesCommandAndOperation) {
    // The override is for erase alone and lasts two answers, so the blank check passes untouched
    // and the third erase is normal again.
    model.overrideStatus(Command::ChipOp, ChipOp::Erase, 64, 2);
    EXPECT_EQ(ChipOpStatus(OpBlankCheck), 0);
    EXPECT_EQ(ChipOpStatus(OpErase), 64);
    EXPECT_EQ(ChipOpStatus(OpErase), 64);
    EXPECT_EQ(ChipOpStatus(OpErase), 0);
    // Without an operation it matches any block number, and a count of -1 does not run out.
    model.overrideStatus(Command::ProgData, std::nullopt, 44, -1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(AskStatus(MakePacket(CmdProgData, 0, Concat(ConfigBlock(), Bytes(Block, 0)))),
                  44);
    EXPECT_TRUE(model.chip().isBlank()) << "an overridden command is not carried out";
}

TEST_F(ModelTest, NoiseIdleFillAndChunksStillFrameCleanly) {
    model.setInterFrameNoise(40, 7);
    model.setRandomChunks(5);
    model.receive(Frame(MakePacket(CmdProbe, 0)));
    model.receive(Frame(MakePacket(CmdReadData, 0, ConfigBlock())));
    int pieces = 0;
    QByteArray stream;
    // Taken piece by piece here, as takeAllOutput() would hide how the output is cut up.
    while (model.hasOutput()) {
        const auto t = model.takeOutput();
        EXPECT_LE(t.bytes.size(), 5);
        EXPECT_GE(t.bytes.size(), 1);
        stream += t.bytes;
        ++pieces;
    }
    // The read answer alone has 4,106 bytes, which at 5 a piece needs at least 822 pieces.
    EXPECT_GT(pieces, 100);
    // 40 noise bytes and 7 of idle fill come before the first frame, 47 in all. An END among them
    // would open a frame too early.
    EXPECT_FALSE(stream.left(47).contains('\xC0')) << "noise never holds END";
    EXPECT_TRUE(stream.mid(40, 7) == QByteArray(7, '\xFF'));
    const auto answers = Decode(stream);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0][0], Signature[0]);
    EXPECT_EQ(answers[1].size(), 4106u);
}

TEST_F(ModelTest, HangUpAfterBlocks) {
    for (const HangUpMode mode : {HangUpMode::Disconnect, HangUpMode::Silent}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // Brings the unit back after the previous mode's hang-up; otherwise the second turn would
        // get no answers at all.
        model.reconnect();
        model.hangUpAfterBlocks(2, mode);
        EXPECT_EQ(AskStatus(MakePacket(CmdMainData, 0, Bytes(Block, 1))), 0);
        EXPECT_EQ(ChipOpStatus(OpBlankCheck), 0); // not a block: not counted
        EXPECT_EQ(AskStatus(MakePacket(CmdMainData, 4, Bytes(Block, 1))), 0);
        // The limit of two is used up, so the third block sets off the hang-up. It is sent without
        // Ask(), which would record the missing answer as a failure.
        model.receive(Frame(MakePacket(CmdMainData, 8, Bytes(Block, 1))));
        EXPECT_TRUE(model.isHungUp());
        bool hungUp = false;
        QByteArray bytes;
        while (model.hasOutput()) {
            const auto t = model.takeOutput();
            // A disconnect travels in the output as a piece with this flag and no bytes. The
            // silent mode leaves no sign in the output, so the host can notice it only by its own
            // timeout.
            hungUp |= t.hangUp;
            bytes += t.bytes;
        }
        EXPECT_TRUE(bytes.isEmpty());
        EXPECT_EQ(hungUp, mode == HangUpMode::Disconnect);
        EXPECT_TRUE(Send(MakePacket(CmdProbe, 0)).empty()) << "a hung-up unit answers nothing";
    }
    model.reconnect();
    EXPECT_EQ(Ask(MakePacket(CmdProbe, 0))[0], Signature[0]);
}

TEST(ModelTiming, OperationTimesLateAnswersAndPacing) {
    SimKnobs knobs;
    knobs.timings = corvex::sim::OpTimings::Realistic();
    ProgrammerModel model(knobs);
    // Gives the delay before the first piece of the answer, or -1 if nothing came. It takes the
    // remaining pieces too, so that the next call starts with an empty output.
    auto firstDelay = [&](const Bytes& packet) {
        model.receive(Frame(packet));
        std::int64_t first = -1;
        while (model.hasOutput()) {
            const auto t = model.takeOutput();
            if (first < 0)
                first = t.delayUs;
        }
        return first;
    };
    EXPECT_EQ(firstDelay(MakePacket(CmdChipOp, OpErase, ConfigBlock())), 300'000);
    // The 6,000 ms are added to the 100 ms of the blank check, for one answer: 6,100,000 us, then
    // 100,000 again.
    model.answerLate(6000);
    EXPECT_EQ(firstDelay(MakePacket(CmdChipOp, OpBlankCheck, ConfigBlock())), 6'100'000);
    EXPECT_EQ(firstDelay(MakePacket(CmdChipOp, OpBlankCheck, ConfigBlock())), 100'000);

    // Paced: the request's bytes up to its closing END, and the answer's bytes, take 11 us each
    // on the line.
    knobs.timings = corvex::sim::OpTimings::Instant();
    // The operation times are set to instant first, so what remains of the delay is the time on
    // the line.
    knobs.pacing = true;
    model.setKnobs(knobs);
    const QByteArray request = Frame(MakePacket(CmdReadData, 0, ConfigBlock()));
    model.receive(request);
    std::int64_t total = 0;
    qsizetype bytes = 0;
    int pieces = 0;
    while (model.hasOutput()) {
        const auto t = model.takeOutput();
        total += t.delayUs;
        bytes += t.bytes.size();
        ++pieces;
    }
    EXPECT_GT(pieces, 10) << "a long paced answer streams in pieces";
    // At 1,000,000 baud with 8N2 a byte takes 1 start, 8 data and 2 stop bits, so 11 us. The last
    // 5 bytes of the request lie behind its closing END and are not counted. The tolerance allows
    // for rounding of one microsecond per piece, plus one.
    EXPECT_NEAR(static_cast<double>(total), 11.0 * static_cast<double>(request.size() - 5 + bytes),
                static_cast<double>(pieces + 1));
}
