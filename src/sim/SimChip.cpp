#include "SimChip.h"

#include <algorithm>
#include <array>

namespace corvex::sim {

std::uint16_t ImageSum16(std::span<const std::uint8_t> bytes) {
    std::uint16_t sum = 0;
    for (const std::uint8_t b : bytes)
        sum = static_cast<std::uint16_t>(sum + b);
    return sum;
}

namespace {

// One table step per byte: a unit verifies 64 KB at a time, and four units share the thread of
// the host they are tested against, so the checksum must not take milliseconds.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
    constexpr std::uint16_t Polynomial = 0x1021;
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < table.size(); ++i) {
        auto crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ Polynomial : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> CrcTable = MakeCrcTable();

} // namespace

std::uint16_t ImageCrc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t b : bytes)
        crc = static_cast<std::uint16_t>((crc << 8) ^ CrcTable[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

void SimChip::reset(ChipState state) {
    m_flash.assign(FlashSize, Erased);
    m_eep.assign(EepSize, Erased);
    m_protectionCode = 0;
    if (state == ChipState::Blank)
        return;
    // A recognisable pattern that is nowhere 0xFF-only in a 4 KB block, so a blank check or a
    // program without erase notices it wherever it looks.
    for (std::size_t i = 0; i < m_flash.size(); ++i)
        m_flash[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8)) & 0x7F);
    for (std::size_t i = 0; i < m_eep.size(); ++i)
        m_eep[i] = static_cast<std::uint8_t>((i * 3) & 0x7F);
    if (state == ChipState::Protected)
        m_protectionCode = InitialProtectionCode;
}

std::span<std::uint8_t> SimChip::memory(Memory which) {
    return which == Memory::Flash ? std::span<std::uint8_t>(m_flash)
                                  : std::span<std::uint8_t>(m_eep);
}

std::span<const std::uint8_t> SimChip::memory(Memory which) const {
    return which == Memory::Flash ? std::span<const std::uint8_t>(m_flash)
                                  : std::span<const std::uint8_t>(m_eep);
}

void SimChip::erase() {
    std::fill(m_flash.begin(), m_flash.end(), Erased);
    std::fill(m_eep.begin(), m_eep.end(), Erased);
    m_protectionCode = 0;
}

bool SimChip::isBlank() const {
    auto erased = [](std::uint8_t b) { return b == Erased; };
    return std::all_of(m_flash.begin(), m_flash.end(), erased) &&
           std::all_of(m_eep.begin(), m_eep.end(), erased);
}

ProgramResult SimChip::program(Memory which, std::size_t address,
                               std::span<const std::uint8_t> bytes) {
    const std::span<std::uint8_t> target = memory(which);
    if (address > target.size() || bytes.size() > target.size() - address)
        return ProgramResult::OutOfRange;
    const std::span<std::uint8_t> cells = target.subspan(address, bytes.size());
    // Programming can only clear bits; a byte that needs a 0 turned into a 1 needs an erase.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if ((cells[i] & bytes[i]) != bytes[i])
            return ProgramResult::NotErased;
    }
    std::copy(bytes.begin(), bytes.end(), cells.begin());
    return ProgramResult::Ok;
}

} // namespace corvex::sim
