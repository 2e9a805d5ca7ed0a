// SLIP framing (RFC 1055 byte values) and the integrity checks of the programmer protocol: the
// 16-bit packet CRC, the negated 16-bit byte sum, and the status taken from a received packet.
// Pure functions over buffers the caller owns, so one routine serves every channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvex {

inline constexpr std::uint8_t SlipEnd = 0xC0;
inline constexpr std::uint8_t SlipEsc = 0xDB;
inline constexpr std::uint8_t SlipEscEnd = 0xDC;
inline constexpr std::uint8_t SlipEscEsc = 0xDD;
inline constexpr std::uint8_t IdleFill = 0xFF;
inline constexpr std::size_t IdleFillLength = 5;

inline constexpr std::uint8_t SlipDecoded = 0;
inline constexpr std::uint8_t SlipBadFrame = 0x20;

inline constexpr std::size_t PacketHeaderLength = 8;
inline constexpr std::size_t PacketCrcLength = 2;
inline constexpr std::uint8_t StatusPacketChecksum = 35;
// An answer that carries no status byte where one is due: "Data packet error".
inline constexpr std::uint8_t StatusDataPacket = 42;

// The packet CRC over buffer[start..end] (both inclusive); 0 for an empty or out-of-range span.
std::uint16_t CalcCrc16(std::span<const std::uint8_t> buffer, std::uint32_t start,
                        std::uint32_t end);

// 0x10000 minus the 16-bit byte sum of buffer[start..end]; callers use the low 16 bits.
std::uint32_t CalcNegSum16(std::span<const std::uint8_t> buffer, std::uint32_t start,
                           std::uint32_t end);

// Frames the packet: END, escaped bytes, END, five idle-fill bytes. The frame must have room
// for 2 * packet.size() + 7 bytes; a smaller frame gets nothing and the result is 0. Returns the
// frame length.
std::size_t SlipEncode(std::span<const std::uint8_t> packet, std::span<std::uint8_t> frame);

// Decodes the first frame among the frameLength bytes at the front of frame into packet and
// removes the bytes it consumed from the front. Returns SlipDecoded for a packet of at least 8
// bytes, otherwise SlipBadFrame. A frame that would decode to more bytes than packet holds is a
// bad frame too.
std::uint8_t SlipDecode(std::span<std::uint8_t> frame, std::span<std::uint8_t> packet,
                        std::size_t& packetLength, std::size_t& frameLength);

// Whether the last two of the first length bytes hold the CRC of the bytes before them.
bool PacketCrcMatches(std::span<const std::uint8_t> packet, std::size_t length);

// How many payload bytes the decoded packet of length bytes really holds: its payload-length
// field, cut to the bytes that lie between the header and the CRC.
std::size_t PayloadBytesHeld(std::span<const std::uint8_t> packet, std::size_t length);

// Whether the decoded packet of length bytes holds every payload byte its length field
// announces.
bool PayloadComplete(std::span<const std::uint8_t> packet, std::size_t length);

// 35 when the stored CRC does not match; 42 when the packet holds fewer payload bytes than its
// length field announces, or none at all; 0 for a payload longer than 2 bytes; otherwise the
// first payload byte (the programmer's status code).
std::uint8_t CheckRxPacket(std::span<const std::uint8_t> packet, std::size_t length);

} // namespace corvex
