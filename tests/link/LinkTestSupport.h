// Byte-level helpers of the link tests: packets with their CRC and SLIP frames, both built here
// from the wire rules rather than with the production encoder.
#pragma once

#include "WireReference.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

// Readable QString output in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace corvex::test {

// Header (command, parameter, chip code 0x45 0 0, payload length), payload, CRC.
inline Bytes MakePacket(std::uint8_t command, const Bytes& payload, std::uint16_t parameter = 0) {
    Bytes p{command,
            static_cast<std::uint8_t>(parameter),
            static_cast<std::uint8_t>(parameter >> 8),
            0x45,
            0x00,
            0x00,
            static_cast<std::uint8_t>(payload.size()),
            static_cast<std::uint8_t>(payload.size() >> 8)};
    p.insert(p.end(), payload.begin(), payload.end());
    const std::uint16_t crc = RefCrc(p.data(), p.size());
    p.push_back(static_cast<std::uint8_t>(crc));
    p.push_back(static_cast<std::uint8_t>(crc >> 8));
    return p;
}

// END, the bytes with 0xC0 -> 0xDB 0xDC and 0xDB -> 0xDB 0xDD, END, five 0xFF of idle fill.
inline Bytes Frame(const Bytes& packet) {
    Bytes f{0xC0};
    for (const std::uint8_t b : packet) {
        if (b == 0xC0) {
            f.push_back(0xDB);
            f.push_back(0xDC);
        } else if (b == 0xDB) {
            f.push_back(0xDB);
            f.push_back(0xDD);
        } else {
            f.push_back(b);
        }
    }
    f.push_back(0xC0);
    f.insert(f.end(), 5, 0xFF);
    return f;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline QByteArray ToQt(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

inline Bytes FromQt(const QByteArray& b) {
    return Bytes(b.begin(), b.end());
}

// An identity answer: signature 0x3D 0x71 0x8A 0x5C in bytes 0-3, the name bytes from packet
// byte 28 (then zeros up to byte 80), CRC. packetLength cuts it short when smaller than 83.
inline Bytes IdentityAnswer(const std::string& name, std::size_t packetLength = 83,
                            const Bytes& signature = {0x3D, 0x71, 0x8A, 0x5C}) {
    Bytes p(std::max<std::size_t>(packetLength, 28 + name.size() + 2), 0);
    std::copy(signature.begin(), signature.end(), p.begin());
    p[6] = static_cast<std::uint8_t>(p.size() - 10);
    p[7] = static_cast<std::uint8_t>((p.size() - 10) >> 8);
    std::copy(name.begin(), name.end(), p.begin() + 28);
    p.resize(packetLength);
    const std::uint16_t crc = RefCrc(p.data(), p.size() - 2);
    p[p.size() - 2] = static_cast<std::uint8_t>(crc);
    p[p.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    return p;
}

} // namespace corvex::test
