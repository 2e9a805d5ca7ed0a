// What a host says to a programmer, built by hand for the simulator's tests: packets with their
// CRC, frames, the 80-byte chip configuration block and the scrambled setup block. The wire
// constants and rules are written out again here (and in WireReference.h), so a wrong constant or
// rule in the simulator or the link code cannot agree with itself.
#pragma once

#include "WireReference.h"

#include <QByteArray>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t CmdProbe = 61;
inline constexpr std::uint8_t CmdSetup = 83;
inline constexpr std::uint8_t CmdMainData = 85;
inline constexpr std::uint8_t CmdEepData = 90;
inline constexpr std::uint8_t CmdAfterProtect = 134;
inline constexpr std::uint8_t CmdStandAlone = 138;
inline constexpr std::uint8_t CmdChipOp = 147;
inline constexpr std::uint8_t CmdProgData = 149;
inline constexpr std::uint8_t CmdEepWriteData = 153;
inline constexpr std::uint8_t CmdReadData = 155;
inline constexpr std::uint8_t CmdReadEepData = 157;
inline constexpr std::uint8_t CmdReport = 0xFD;

inline constexpr std::uint8_t OpErase = 3;
inline constexpr std::uint8_t OpBlankCheck = 5;
inline constexpr std::uint8_t OpVerify = 9;
inline constexpr std::uint8_t OpVerifyEep = 10;
inline constexpr std::uint8_t OpProtect = 48;
inline constexpr std::uint8_t OpReadInfo = 80;

inline constexpr std::array<std::uint8_t, 3> ChipCode{0x45, 0x00, 0x00};
inline constexpr std::array<std::uint8_t, 4> Signature{0x3D, 0x71, 0x8A, 0x5C};
inline constexpr std::array<std::uint8_t, 5> Guard{0x51, 0x4C, 0x47, 0x44, 0xA7};
inline constexpr std::uint16_t ScrambleWord = 0x5AC3;

inline constexpr std::size_t FlashSize = 65536;
inline constexpr std::size_t EepSize = 8192;
inline constexpr std::size_t Block = 4096;

inline void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

inline void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint16_t Get16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Reference image checksums, written independently of the simulator's.
inline std::uint16_t RefSum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < n; ++i)
        s += p[i];
    return static_cast<std::uint16_t>(s);
}

inline std::uint16_t RefCrc(const std::uint8_t* p, std::size_t n) {
    std::uint32_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((p[i] >> bit) & 1) != 0;
            const bool top = (crc & 0x8000) != 0;
            crc = (crc << 1) & 0xFFFF;
            if (in != top)
                crc ^= 0x1021;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

// Header, payload and the packet CRC.
inline Bytes MakePacket(std::uint8_t command, std::uint16_t parameter, const Bytes& payload = {}) {
    return corvex::test::RefPacket(command, payload, parameter);
}

inline Bytes MakeGuarded(std::uint8_t command, const std::array<std::uint8_t, 5>& guard = Guard) {
    Bytes p(12, 0);
    p[0] = command;
    std::copy(guard.begin(), guard.end(), p.begin() + 1);
    Put16(p, 6, 2);
    Put16(p, 10, corvex::test::RefCrc(p.data(), 10));
    return p;
}

inline QByteArray Frame(const Bytes& packet) {
    const Bytes f = corvex::test::RefFrame(packet);
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
}

// Every packet in a byte stream, in order (bad frames left out).
inline std::vector<Bytes> Decode(const QByteArray& stream) {
    return corvex::test::RefDeframe(reinterpret_cast<const std::uint8_t*>(stream.constData()),
                                    static_cast<std::size_t>(stream.size()));
}

// Status byte of an answer as the host takes it.
inline std::uint8_t Status(const Bytes& answer) {
    return corvex::test::RefStatus(answer);
}

struct ConfigValues {
    std::uint16_t mainCrc = 0;
    std::uint16_t mainSum = 0;
    std::uint16_t eepCrc = 0;
    std::uint16_t eepAcc = 0;
    std::uint8_t protectionMode = 0;
    std::uint8_t protectFlags = 0;
    std::uint8_t eepMode = 0;
    std::uint8_t optionFlags = 0x04;
};

// The 80-byte chip configuration block.
inline Bytes ConfigBlock(const ConfigValues& v = {}) {
    Bytes c(80, 0);
    std::copy(ChipCode.begin(), ChipCode.end(), c.begin() + 1);
    c[4] = 0x5A;         // random
    Put16(c, 6, 0x1234); // random
    Put16(c, 10, 64);
    Put16(c, 12, 8192);
    Put16(c, 14, 1024);
    c[16] = v.optionFlags;
    c[18] = 0x04;
    c[19] = v.eepMode;
    c[20] = v.protectionMode;
    Put16(c, 24, 64);
    Put16(c, 32, v.mainCrc);
    Put16(c, 34, v.mainSum);
    Put16(c, 36, v.eepCrc);
    Put16(c, 38, v.eepAcc);
    c[48] = 17;
    c[49] = 17;
    c[50] = 10;
    c[51] = 2;
    c[52] = 20;
    c[53] = v.protectFlags;
    return c;
}

inline ConfigValues ChecksumsOf(const Bytes& flash, const Bytes& eep, ConfigValues v = {}) {
    v.mainCrc = RefCrc(flash.data(), flash.size());
    v.mainSum = RefSum(flash.data(), flash.size());
    v.eepCrc = RefCrc(eep.data(), eep.size());
    v.eepAcc = static_cast<std::uint16_t>(0x10000 - RefSum(eep.data(), eep.size()));
    return v;
}

struct SerialValues {
    std::uint8_t snEnable = 0;
    std::uint8_t snLength = 4;
    std::uint16_t snStep = 1;
    std::uint32_t snAddress = 0xFFFFFFFF;
    std::uint32_t serialNumber = 0;
    std::uint32_t snHigh = 0xFFFFFFFF;
    std::uint8_t countEnable = 0;
    std::uint32_t countLimit = 0xFFFFFFFF;
};

enum class SetupFlaw { None, Tag, Crc1, Sum1, Crc2, Sum2, ScrambleParameter };

// The setup block packet, built clear, checked and scrambled as the host does. A flaw spoils
// one thing after the checks were computed (or scrambles with another parameter).
inline Bytes SetupPacket(std::uint16_t parameter, const Bytes& config, const SerialValues& sn = {},
                         SetupFlaw flaw = SetupFlaw::None,
                         std::uint16_t scrambleWord = ScrambleWord) {
    Bytes p(1546, 0x77);
    p[0] = CmdSetup;
    Put16(p, 1, parameter);
    std::copy(ChipCode.begin(), ChipCode.end(), p.begin() + 3);
    p[6] = 0x00;
    p[7] = 0x06;
    const char tag[] = "QLDN";
    std::memcpy(p.data() + 8, tag, 4);
    std::copy(config.begin(), config.begin() + 64, p.begin() + 12);
    for (std::size_t i = 76; i < 92; ++i)
        p[i] = static_cast<std::uint8_t>(i * 13);
    p[92] = sn.snEnable;
    p[93] = sn.snLength;
    Put16(p, 94, sn.snStep);
    Put32(p, 96, sn.snAddress);
    Put32(p, 100, sn.serialNumber);
    Put32(p, 104, sn.snHigh);
    p[108] = sn.countEnable;
    p[109] = 8;
    Put32(p, 110, sn.countLimit);
    for (std::size_t i = 114; i < 246; ++i)
        p[i] = static_cast<std::uint8_t>(i * 7 % 255);
    // Each flaw spoils exactly one check: the checks computed after it include it.
    if (flaw == SetupFlaw::Tag)
        p[11] = 'M';
    Put16(p, 260, corvex::test::RefCrc(p.data() + 8, 252));
    if (flaw == SetupFlaw::Crc1)
        p[260] ^= 0x01;
    Put16(p, 262, RefSum(p.data() + 8, 262 - 8));
    if (flaw == SetupFlaw::Sum1)
        p[263] ^= 0x10;
    p[264] = '?';
    std::fill(p.begin() + 265, p.begin() + 280, 0);
    p[280] = '?';
    std::fill(p.begin() + 281, p.begin() + 328, 0);
    for (std::size_t i = 328; i < 520; ++i)
        p[i] = static_cast<std::uint8_t>(i * 5 % 255);
    Put16(p, 516, corvex::test::RefCrc(p.data() + 8, 508));
    if (flaw == SetupFlaw::Crc2)
        p[517] ^= 0x80;
    Put16(p, 518, RefSum(p.data() + 8, 518 - 8));
    if (flaw == SetupFlaw::Sum2)
        p[518] ^= 0x01;
    const std::uint16_t key = static_cast<std::uint16_t>(
        (flaw == SetupFlaw::ScrambleParameter ? parameter + 1 : parameter) ^ scrambleWord);
    for (std::size_t i = 0; i < 768; ++i) {
        p[8 + 2 * i] ^= static_cast<std::uint8_t>(key & 0xFF);
        p[9 + 2 * i] ^= static_cast<std::uint8_t>(key >> 8);
    }
    Put16(p, 1544, corvex::test::RefCrc(p.data(), 1544));
    return p;
}

// A test image: every byte something, no 0xFF run longer than a line.
inline Bytes Pattern(std::size_t size, unsigned seed) {
    Bytes b(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>((x >> 16) % 0xFF);
    }
    return b;
}

inline Bytes Slice(const Bytes& image, std::size_t at, std::size_t n = Block) {
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
                 image.begin() + static_cast<std::ptrdiff_t>(at + n));
}

inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace simtest
