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
