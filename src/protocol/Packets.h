// Packet layout and command set of the programmer protocol, and the builders that write a
// channel's outgoing packet into its packet buffer, frame it and hand it to its port.
//
// Packet: command code; 16-bit parameter; 3-byte chip code; 16-bit payload length; payload;
// 16-bit CRC over everything before it. Multi-byte fields are little-endian.
#pragma once

#include "ChannelState.h"
#include "Images.h"
#include "Random.h"
#include "SetupValues.h"

#include <QString>
#include <array>
#include <cstdint>

namespace corvex {

// Command codes.
inline constexpr std::uint8_t CmdProbe = 0x3D;        // 61
inline constexpr std::uint8_t CmdSetup = 0x53;        // 83
inline constexpr std::uint8_t CmdMainData = 0x55;     // 85
inline constexpr std::uint8_t CmdEepData = 0x5A;      // 90
inline constexpr std::uint8_t CmdAfterProtect = 0x86; // 134
inline constexpr std::uint8_t CmdStandAlone = 0x8A;   // 138
inline constexpr std::uint8_t CmdChipOp = 0x93;       // 147
inline constexpr std::uint8_t CmdProgData = 0x95;     // 149
inline constexpr std::uint8_t CmdEepWriteData = 0x99; // 153
inline constexpr std::uint8_t CmdReadData = 0x9B;     // 155
inline constexpr std::uint8_t CmdReadEepData = 0x9D;  // 157
inline constexpr std::uint8_t CmdProgressReport = 0xFD;

// Operation codes of CmdChipOp.
inline constexpr std::uint16_t OpErase = 3;
inline constexpr std::uint16_t OpBlankCheck = 5;
inline constexpr std::uint16_t OpVerify = 9;
inline constexpr std::uint16_t OpVerifyEep = 10;
inline constexpr std::uint16_t OpProtect = 48;
inline constexpr std::uint16_t OpReadInfo = 80;

inline constexpr std::size_t ChipConfigBlockSize = 80;
inline constexpr std::size_t ImageBlockSize = 4096;
inline constexpr std::size_t SetupPayloadSize = 1536;
inline constexpr std::size_t GuardValueSize = 5;

// The two values the programmers' firmware fixes and the host must match. They are built-in
// keys, so they are read from the program's settings file ([Protocol] section) with these
// values as the defaults.
struct ProtocolKeys {
    std::array<std::uint8_t, GuardValueSize> GuardValue{0x51, 0x4C, 0x47, 0x44, 0xA7};
    std::uint16_t ScrambleWord = 0x5AC3;

    // Reads [Protocol] GuardValue (ten hex digits: four ASCII capitals, then a byte above 0x7F)
    // and ScrambleWord (one to four hex digits) from the user's INI settings. A missing value
    // keeps its default; so does a value of the wrong shape, which is described in *problem
    // (left empty when every value present is sound).
    static ProtocolKeys FromSettings(QString* problem = nullptr);
};

// The 80-byte configuration block most host packets carry, built afresh from the setup values
// (its two random fields drawn from the generator).
std::array<std::uint8_t, ChipConfigBlockSize> ChipConfigBlock(const SetupValues& setup,
                                                              Random& random);

class PacketBuilder {
public:
    PacketBuilder(HostState& state, const Images& images, Random& random, const ProtocolKeys& keys)
        : m_state(state), m_images(images), m_random(random), m_keys(keys) {}

    bool SendShortCmd(int channel, std::uint8_t command, std::uint16_t parameter);
    bool SendGuardedCmd(int channel, std::uint8_t command);
    bool SendConfigCmd(int channel, std::uint8_t command, std::uint16_t parameter);
    bool SendMainData(int channel, std::uint8_t command, std::uint16_t block);
    bool SendEepData(int channel, std::uint16_t block);
    bool SendProgData(int channel, std::uint8_t command, std::uint16_t block);
    bool SendEepWriteData(int channel, std::uint16_t block);
    // The scrambled setup block that opens a download (SetupBlock), sent.
    bool SendSetupBlock(int channel, std::uint16_t parameter);
    // Builds the scrambled setup block in the channel's packet buffer, everything but the packet
    // CRC; also stores SnStep in the setup values.
    void SetupBlock(int channel, std::uint16_t parameter);
    void PutConfigBlock(int channel, std::uint16_t offset);
    // Appends the CRC to the first `length` bytes of the packet buffer, frames and writes them.
    bool SendPacket(int channel, std::uint16_t length);

    const ProtocolKeys& keys() const { return m_keys; }

private:
    void PutHeader(int channel, std::uint8_t command, std::uint16_t parameter,
                   std::uint16_t payloadLength);
    // A 4 KB block of the main image as the channel is to receive it (its own bytes laid over).
    void PutMainBlock(int channel, std::size_t offset, std::uint16_t block);

    HostState& m_state;
    const Images& m_images;
    Random& m_random;
    const ProtocolKeys& m_keys;
};

} // namespace corvex
