// Reference versions of the wire rules for tests, written from their definitions rather than
// taken from the production code, so that a wrong constant there cannot agree with itself.
#pragma once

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

} // namespace corvex::test
