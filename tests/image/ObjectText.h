// Builds Intel HEX and Motorola S-record lines for tests, with the record checksums worked out
// here rather than taken from the readers; reference checksums and small file helpers.
#pragma once

#include "TestFiles.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

namespace corvex::test {

using Bytes = std::vector<std::uint8_t>;

inline QByteArray HexByte(unsigned value) {
    return QByteArray::number(value & 0xFF, 16).toUpper().rightJustified(2, '0');
}

// ":LLAAAATT<data>CC" where CC makes the byte sum zero.
inline QByteArray IntelRecord(unsigned type, unsigned offset, const Bytes& data) {
    QByteArray line = ":" + HexByte(static_cast<unsigned>(data.size())) + HexByte(offset >> 8) +
                      HexByte(offset) + HexByte(type);
    unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFF) + type;
    for (std::uint8_t b : data) {
        line += HexByte(b);
        sum += b;
    }
    return line + HexByte(0x100 - (sum & 0xFF)) + "\n";
}

inline QByteArray IntelData(unsigned offset, const Bytes& data) {
    return IntelRecord(0x00, offset, data);
}
inline QByteArray IntelEof() {
    return ":00000001FF\n";
}
inline QByteArray IntelLinear(unsigned upper) {
    return IntelRecord(0x04, 0, {std::uint8_t(upper >> 8), std::uint8_t(upper)});
}
inline QByteArray IntelSegment(unsigned segment) {
    return IntelRecord(0x02, 0, {std::uint8_t(segment >> 8), std::uint8_t(segment)});
}

// "S<type><count><address><data><checksum>", checksum the ones' complement of the byte sum.
inline QByteArray SRecord(int type, std::uint32_t address, int addressBytes, const Bytes& data) {
    const unsigned count = static_cast<unsigned>(addressBytes + data.size() + 1);
    QByteArray line = "S" + QByteArray::number(type) + HexByte(count);
    unsigned sum = count;
    for (int i = addressBytes - 1; i >= 0; --i) {
        const unsigned b = (address >> (8 * i)) & 0xFF;
        line += HexByte(b);
        sum += b;
    }
    for (std::uint8_t b : data) {
        line += HexByte(b);
        sum += b;
    }
    return line + HexByte(~sum) + "\n";
}

// A bitwise CRC-16/CCITT-FALSE, written apart from the library's table-driven one.
inline std::uint16_t ReferenceCrc16(const std::uint8_t* data, std::size_t count) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

// The plain 16-bit byte sum.
inline std::uint16_t ReferenceSum16(const std::uint8_t* data, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += data[i];
    return static_cast<std::uint16_t>(sum);
}

} // namespace corvex::test
