#include "Framing.h"

#include <algorithm>
#include <cstring>

namespace corvex {

namespace {
constexpr std::uint32_t MaxIndex = 0xFFFFFF;
constexpr std::uint16_t CrcFeedback = 0x4A12;
} // namespace

std::uint16_t CalcCrc16(std::span<const std::uint8_t> buffer, std::uint32_t start,
                        std::uint32_t end) {
    if (start > MaxIndex || end > MaxIndex || end < start || end >= buffer.size())
        return 0;
    std::uint16_t crc = 0;
    for (std::uint32_t i = start; i <= end; ++i) {
        const std::uint16_t feedback = (crc & 1u) ? CrcFeedback : 0;
        crc = static_cast<std::uint16_t>((crc >> 1) ^ buffer[i] ^ feedback);
    }
    return crc;
}

std::uint32_t CalcNegSum16(std::span<const std::uint8_t> buffer, std::uint32_t start,
                           std::uint32_t end) {
    if (start > MaxIndex || end > MaxIndex)
        return 0;
    std::uint16_t sum = 0;
    if (end >= start && end < buffer.size()) {
        for (std::uint32_t i = start; i <= end; ++i)
            sum = static_cast<std::uint16_t>(sum + buffer[i]);
    }
    return (static_cast<std::uint32_t>(sum) ^ 0xFFFFu) + 1u;
}

std::size_t SlipEncode(std::span<const std::uint8_t> packet, std::span<std::uint8_t> frame) {
    // Room for the worst case is checked up front, so no packet can write past the frame.
    if (frame.size() < 2 * packet.size() + 2 + IdleFillLength)
        return 0;
    std::uint8_t* out = frame.data();
    *out++ = SlipEnd;
    for (const std::uint8_t b : packet) {
        if (b == SlipEnd) {
            *out++ = SlipEsc;
            *out++ = SlipEscEnd;
        } else if (b == SlipEsc) {
            *out++ = SlipEsc;
            *out++ = SlipEscEsc;
        } else {
            *out++ = b;
        }
    }
    *out++ = SlipEnd;
    for (std::size_t i = 0; i < IdleFillLength; ++i)
        *out++ = IdleFill;
    return static_cast<std::size_t>(out - frame.data());
}

std::uint8_t SlipDecode(std::span<std::uint8_t> frame, std::span<std::uint8_t> packet,
                        std::size_t& packetLength, std::size_t& frameLength) {
    const std::size_t held = std::min(frameLength, frame.size());
    auto consume = [&](std::size_t count) {
        if (count < held)
            std::memmove(frame.data(), frame.data() + count, held - count);
        frameLength = held - count;
    };

    std::size_t pos = 0;
    while (pos < held && frame[pos] != SlipEnd)
        ++pos;
    if (pos < held) {
        ++pos;
        if (pos < held && frame[pos] == SlipEnd)
            ++pos;
    }

    std::size_t copied = 0;
    bool escaped = false;
    for (; pos < held; ++pos) {
        const std::uint8_t b = frame[pos];
        if (b == SlipEnd) {
            consume(pos + 1);
            if (copied > packet.size()) {
                packetLength = 0;
                return SlipBadFrame;
            }
            packetLength = copied;
            return copied >= PacketHeaderLength ? SlipDecoded : SlipBadFrame;
        }
        std::uint8_t value = b;
        if (escaped) {
            escaped = false;
            if (b == SlipEscEnd) {
                value = SlipEnd;
            } else if (b == SlipEscEsc) {
                value = SlipEsc;
            } else {
                packetLength = 0;
                consume(pos + 1);
                return SlipBadFrame;
            }
        } else if (b == SlipEsc) {
            escaped = true;
            continue;
        }
        // Past the packet buffer's end the bytes are only counted: the frame is then too long
        // to be a packet and is rejected at its closing END.
        if (copied < packet.size())
            packet[copied] = value;
        ++copied;
    }
    packetLength = 0;
    return SlipBadFrame;
}

bool PacketCrcMatches(std::span<const std::uint8_t> packet, std::size_t length) {
    if (length < PacketCrcLength + 1 || length > packet.size())
        return false;
    const std::uint16_t crc = CalcCrc16(packet, 0, static_cast<std::uint32_t>(length - 3));
    const std::uint16_t stored =
        static_cast<std::uint16_t>(packet[length - 2] | (packet[length - 1] << 8));
    return stored == crc;
}

std::size_t PayloadBytesHeld(std::span<const std::uint8_t> packet, std::size_t length) {
    length = std::min(length, packet.size());
    if (length < PacketHeaderLength + PacketCrcLength)
        return 0;
    const std::size_t declared = static_cast<std::size_t>(packet[6] | (packet[7] << 8));
    return std::min(declared, length - PacketHeaderLength - PacketCrcLength);
}

bool PayloadComplete(std::span<const std::uint8_t> packet, std::size_t length) {
    if (std::min(length, packet.size()) < PacketHeaderLength + PacketCrcLength)
        return false;
    const std::size_t declared = static_cast<std::size_t>(packet[6] | (packet[7] << 8));
    return PayloadBytesHeld(packet, length) == declared;
}

std::uint8_t CheckRxPacket(std::span<const std::uint8_t> packet, std::size_t length) {
    if (length < PacketHeaderLength || length > packet.size() ||
        packet.size() <= PacketHeaderLength)
        return StatusPacketChecksum;
    if (!PacketCrcMatches(packet, length))
        return StatusPacketChecksum;
    // A payload cut short of its length field is no answer a programmer built: it carries
    // neither a status nor data, and a failure it began with must not read as data (success).
    if (!PayloadComplete(packet, length))
        return StatusDataPacket;
    const std::uint16_t payloadLength = static_cast<std::uint16_t>(packet[6] | (packet[7] << 8));
    if (payloadLength > 2)
        return 0;
    // A status is only ever a byte the answer carries. Without one, the byte behind the header
    // would be the CRC's low byte, and about one empty answer in 256 would read as success.
    if (payloadLength == 0)
        return StatusDataPacket;
    return packet[PacketHeaderLength];
}

} // namespace corvex
