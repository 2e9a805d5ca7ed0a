// The programmer unit's view of the wire: command and operation codes it understands, the status
// codes it answers with, the fixed firmware constants (identity signature, guard value, scrambling
// word) and the offsets inside the packets it reads. Written down on the unit's side on purpose,
// so that a wrong constant on the host cannot agree with itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvex::sim {

// Command codes (byte 0 of a packet).
enum class Command : std::uint8_t {
    Probe = 61,
    Setup = 83,
    MainData = 85,
    EepData = 90,
    AfterProtect = 134,
    StandAlone = 138,
    ChipOp = 147,
    ProgData = 149,
    EepWriteData = 153,
    ReadData = 155,
    ReadEepData = 157,
    ProgressReport = 253,
};

// Operation codes carried in the parameter of Command::ChipOp.
enum class ChipOp : std::uint8_t {
    Erase = 3,
    BlankCheck = 5,
    Verify = 9,
    VerifyEep = 10,
    Protect = 48,
    ReadInfo = 80,
};

// Status codes the unit answers with (payload byte 0 of a two-byte payload).
namespace status {
inline constexpr std::uint8_t Ok = 0;
inline constexpr std::uint8_t Good = 6; // stand-alone chip result: chip good
inline constexpr std::uint8_t Protected = 16;
inline constexpr std::uint8_t NotBlank = 21;
inline constexpr std::uint8_t DataError = 32;
inline constexpr std::uint8_t PacketChecksum = 35;
inline constexpr std::uint8_t UnknownCommand = 37;
inline constexpr std::uint8_t DataPacketError = 42;
inline constexpr std::uint8_t FlashMemoryError = 44;
inline constexpr std::uint8_t ChipChecksum = 52;
inline constexpr std::uint8_t ChipTypeError = 54;
} // namespace status

// Stand-alone progress report step codes.
namespace step {
inline constexpr std::uint8_t Start = 16;
inline constexpr std::uint8_t BlankCheck = 32;
inline constexpr std::uint8_t Erase = 48;
inline constexpr std::uint8_t Program = 64;
inline constexpr std::uint8_t ProgramEep = 80;
inline constexpr std::uint8_t Verify = 112;
inline constexpr std::uint8_t VerifyEep = 128;
inline constexpr std::uint8_t Protect = 160;
inline constexpr std::uint8_t Completed = 240;
} // namespace step

// Firmware constants.
inline constexpr std::array<std::uint8_t, 4> IdentitySignature{0x3D, 0x71, 0x8A, 0x5C};
inline constexpr std::array<std::uint8_t, 5> GuardValue{0x51, 0x4C, 0x47, 0x44, 0xA7};
inline constexpr std::uint16_t ScrambleWord = 0x5AC3;
inline constexpr char ModelName[] = "Corvex718KLT V1.4";
inline constexpr std::array<std::uint8_t, 3> SupportedChipCode{0x45, 0x00, 0x00};
// Product ID bytes the unit reports for the supported chip (read-info payload bytes 0 and 2).
inline constexpr std::uint8_t ProductIdHigh = 0x76;
inline constexpr std::uint8_t ProductIdLow = 0x17;

// Packet layout.
inline constexpr std::size_t HeaderLength = 8;
inline constexpr std::size_t CrcLength = 2;
inline constexpr std::size_t OffsetCommand = 0;
inline constexpr std::size_t OffsetParameter = 1;
inline constexpr std::size_t OffsetChipCode = 3;
inline constexpr std::size_t OffsetPayloadLength = 6;
inline constexpr std::size_t OffsetGuard = 1;
inline constexpr std::size_t MaxPacketLength = 4186;

// Identity answer.
inline constexpr std::size_t IdentityNameOffset = 20; // payload offset
inline constexpr std::size_t IdentityNameField = 53;
inline constexpr std::size_t IdentityPayloadLength = 80;

// Chip configuration block (offsets inside the 80-byte block).
inline constexpr std::size_t ConfigLength = 80;
inline constexpr std::size_t CfgChipCode = 1;
inline constexpr std::size_t CfgAutoDetect = 5;
inline constexpr std::size_t CfgFlashSizeKB = 10;
inline constexpr std::size_t CfgEepSize = 12;
inline constexpr std::size_t CfgGeometryA = 14;
inline constexpr std::size_t CfgOptionFlags = 16;
inline constexpr std::size_t CfgSignalFlags = 18;
inline constexpr std::size_t CfgEepMode = 19;
inline constexpr std::size_t CfgProtectionMode = 20;
inline constexpr std::size_t CfgGeometryB = 24;
inline constexpr std::size_t CfgChipStart = 26;
inline constexpr std::size_t CfgMainCrc = 32;
inline constexpr std::size_t CfgMainSum = 34;
inline constexpr std::size_t CfgEepCrc = 36;
inline constexpr std::size_t CfgEepAcc = 38;
inline constexpr std::size_t CfgInTime = 48;
inline constexpr std::size_t CfgOffTime = 49;
inline constexpr std::size_t CfgPowerOnTime = 50;
inline constexpr std::size_t CfgConst52 = 52;
inline constexpr std::size_t CfgProtectFlags = 53;
inline constexpr std::size_t CfgEepStart = 54;
inline constexpr std::uint8_t EepModeOn = 0x30;
inline constexpr std::uint8_t OptionSnBigEndian = 0x40;
inline constexpr std::uint8_t ProtectFlagChosen = 0x01;

// Data blocks.
inline constexpr std::size_t BlockLength = 4096;
inline constexpr std::size_t BlockUnit = 1024;              // block parameters count KB
inline constexpr std::size_t ProgDataOffset = ConfigLength; // payload offset of the image bytes

// Setup block (packet offsets, after unscrambling).
inline constexpr std::size_t SetupPayloadLength = 1536;
inline constexpr std::size_t SetupPacketLength = HeaderLength + SetupPayloadLength + CrcLength;
inline constexpr std::array<std::uint8_t, 4> SetupTag{0x51, 0x4C, 0x44, 0x4E}; // "QLDN"
inline constexpr std::size_t SetupTagOffset = 8;
inline constexpr std::size_t SetupConfigOffset = 12;
inline constexpr std::size_t SetupConfigLength = 64;
inline constexpr std::size_t SetupSnEnable = 92;
inline constexpr std::size_t SetupSnLength = 93;
inline constexpr std::size_t SetupSnStep = 94;
inline constexpr std::size_t SetupSnAddress = 96;
inline constexpr std::size_t SetupSerialNumber = 100;
inline constexpr std::size_t SetupSnHigh = 104;
inline constexpr std::size_t SetupCountEnable = 108;
inline constexpr std::size_t SetupCountLimit = 110;
inline constexpr std::size_t SetupCrc1 = 260;
inline constexpr std::size_t SetupSum1 = 262;
inline constexpr std::size_t SetupCrc2 = 516;
inline constexpr std::size_t SetupSum2 = 518;
inline constexpr std::uint8_t FunctionOn = 15; // SnEnable / CountEnable "on"

// Stand-alone progress report: eight bytes that sum to 0 modulo 256, then a CRC.
inline constexpr std::size_t ReportLength = 8;

// Serial line: 1,000,000 baud, 8 data bits, no parity, 2 stop bits = 11 bit times per byte.
inline constexpr int LineBaud = 1'000'000;
inline constexpr int BitsPerByte = 11;

} // namespace corvex::sim
