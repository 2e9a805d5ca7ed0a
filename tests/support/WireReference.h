// Reference versions of the wire rules for tests, written from their definitions rather than
// taken from the production code, so that a wrong constant or a wrong rule there cannot agree
// with itself: the packet CRC, packets, SLIP framing in both directions and the status a host
// takes from an answer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvex::test {

using Bytes = std::vector<std::uint8_t>;

// The packet CRC: one right shift per byte, feedback 0x4A12 when the low bit was set.
inline std::uint16_t RefCrc(const std::uint8_t* data, std::size_t count) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t feedback = (crc & 1) ? 0x4A12 : 0;
        crc = static_cast<std::uint16_t>((crc >> 1) ^ data[i] ^ feedback);
    }
    return crc;
}

inline constexpr std::uint8_t RefEnd = 0xC0;
inline constexpr std::uint8_t RefEsc = 0xDB;
inline constexpr std::uint8_t RefEscEnd = 0xDC;
inline constexpr std::uint8_t RefEscEsc = 0xDD;
inline constexpr std::uint8_t RefIdleFill = 0xFF;
inline constexpr std::size_t RefIdleFillLength = 5;
inline constexpr std::size_t RefHeaderLength = 8;

// Header (command, parameter, chip code 0x45 0 0, payload length; numbers low byte first),
// payload, CRC of all of that, low byte first.
inline Bytes RefPacket(std::uint8_t command, const Bytes& payload, std::uint16_t parameter = 0) {
    Bytes p(RefHeaderLength + payload.size() + 2, 0x00);
    p[0] = command;
    p[1] = static_cast<std::uint8_t>(parameter);
    p[2] = static_cast<std::uint8_t>(parameter >> 8);
    p[3] = 0x45;
    p[6] = static_cast<std::uint8_t>(payload.size());
    p[7] = static_cast<std::uint8_t>(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), p.begin() + RefHeaderLength);
    const std::uint16_t crc = RefCrc(p.data(), p.size() - 2);
    p[p.size() - 2] = static_cast<std::uint8_t>(crc);
    p[p.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    return p;
}

// An answer without payload as a programmer builds it (header and CRC only), with the first
// parameter that makes the CRC's low byte 0: the byte where a status would stand. Empty if no
// parameter does.
inline Bytes RefEmptyAnswer(std::uint8_t command) {
    for (std::uint32_t parameter = 0; parameter <= 0xFFFF; ++parameter) {
        Bytes p = RefPacket(command, {}, static_cast<std::uint16_t>(parameter));
        if (p[RefHeaderLength] == 0)
            return p;
    }
    return {};
}

// END, the bytes with 0xC0 -> 0xDB 0xDC and 0xDB -> 0xDB 0xDD, END, five 0xFF of idle fill
// (or as many as asked for).
inline Bytes RefFrame(const Bytes& packet, std::size_t idleFill = RefIdleFillLength) {
    Bytes f{RefEnd};
    for (const std::uint8_t b : packet) {
        if (b == RefEnd) {
            f.push_back(RefEsc);
            f.push_back(RefEscEnd);
        } else if (b == RefEsc) {
            f.push_back(RefEsc);
            f.push_back(RefEscEsc);
        } else {
            f.push_back(b);
        }
    }
    f.push_back(RefEnd);
    f.insert(f.end(), idleFill, RefIdleFill);
    return f;
}

// Every packet in a byte stream, in order, taking frames as a receiver does one after the other:
// bytes up to and including the first END are skipped (and a second END right after it), the
// frame runs to the next END; a frame with an invalid escape or of fewer than 8 bytes gives no
// packet, and an unfinished frame at the end of the stream is left for later.
inline std::vector<Bytes> RefDeframe(const std::uint8_t* data, std::size_t size) {
    std::vector<Bytes> packets;
    std::size_t at = 0;
    while (at < size) {
        std::size_t i = at;
        while (i < size && data[i] != RefEnd)
            ++i;
        if (i == size)
            break;
        ++i;
        if (i < size && data[i] == RefEnd)
            ++i;
        Bytes packet;
        bool escaped = false;
        bool closed = false;
        bool invalid = false;
        for (; i < size; ++i) {
            const std::uint8_t b = data[i];
            if (b == RefEnd) {
                closed = true;
                break;
            }
            if (escaped) {
                escaped = false;
                if (b == RefEscEnd) {
                    packet.push_back(RefEnd);
                } else if (b == RefEscEsc) {
                    packet.push_back(RefEsc);
                } else {
                    invalid = true;
                    break;
                }
            } else if (b == RefEsc) {
                escaped = true;
            } else {
                packet.push_back(b);
            }
        }
        if (!closed && !invalid)
            break;
        at = i + 1;
        if (closed && packet.size() >= RefHeaderLength)
            packets.push_back(std::move(packet));
    }
    return packets;
}

inline std::vector<Bytes> RefDeframe(const Bytes& stream) {
    return RefDeframe(stream.data(), stream.size());
}

// Whether the packet's last two bytes hold the CRC of the bytes before them, low byte first.
inline bool RefCrcOk(const Bytes& packet) {
    if (packet.size() < 2)
        return false;
    const std::uint16_t crc = RefCrc(packet.data(), packet.size() - 2);
    return packet[packet.size() - 2] == static_cast<std::uint8_t>(crc) &&
           packet[packet.size() - 1] == static_cast<std::uint8_t>(crc >> 8);
}

// The status a host takes from an answer: 35 for a wrong CRC, 42 (no status, no data) when the
// packet holds fewer payload bytes than its length field says or none at all, 0 for an answer
// that carries more than 2 payload bytes, and otherwise the first payload byte.
inline std::uint8_t RefStatus(const Bytes& answer) {
    if (answer.size() < RefHeaderLength + 2 || !RefCrcOk(answer))
        return 35;
    const std::size_t length = answer[6] | (answer[7] << 8);
    if (answer.size() - RefHeaderLength - 2 < length || length == 0)
        return 42;
    return length > 2 ? 0 : answer[RefHeaderLength];
}

} // namespace corvex::test
