// The chip in a simulated programmer's socket: 64 KB of flash and 8 KB of data EEPROM, both
// erased to 0xFF, and a protection state. Programming follows flash rules (bits only go from 1
// to 0), so writing over data that was not erased first fails as a real part would. Also the two
// image checksums the unit compares a chip against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvex::sim {

// 16-bit sum of the bytes, carries dropped.
std::uint16_t ImageSum16(std::span<const std::uint8_t> bytes);
// CRC-16/CCITT-FALSE: polynomial 0x1021, start 0xFFFF, no reflection, no final XOR.
std::uint16_t ImageCrc16(std::span<const std::uint8_t> bytes);

enum class ChipState {
    Blank,      // all 0xFF, unprotected
    Programmed, // holds a fixed data pattern, unprotected
    Protected,  // holds the pattern and is read-protected
};

enum class Memory { Flash, Eep };

enum class ProgramResult { Ok, OutOfRange, NotErased };

class SimChip {
public:
    static constexpr std::size_t FlashSize = 64 * 1024;
    static constexpr std::size_t EepSize = 8 * 1024;
    static constexpr std::uint8_t Erased = 0xFF;
    // Protection code a chip inserted in the protected state reports.
    static constexpr std::uint8_t InitialProtectionCode = 19;

    explicit SimChip(ChipState state = ChipState::Blank) { reset(state); }

    void reset(ChipState state);

    std::span<std::uint8_t> memory(Memory which);
    std::span<const std::uint8_t> memory(Memory which) const;
    std::span<std::uint8_t> flash() { return m_flash; }
    std::span<const std::uint8_t> flash() const { return m_flash; }
    std::span<std::uint8_t> eep() { return m_eep; }
    std::span<const std::uint8_t> eep() const { return m_eep; }

    bool isProtected() const { return m_protectionCode != 0; }
    // 0 when unprotected, otherwise the protection mode that was written.
    std::uint8_t protectionCode() const { return m_protectionCode; }
    void setProtection(std::uint8_t code) { m_protectionCode = code; }

    // Flash and EEP back to 0xFF, protection lifted.
    void erase();
    bool isBlank() const;
    // Writes bytes at address; checks the whole range first and changes nothing on failure.
    ProgramResult program(Memory which, std::size_t address, std::span<const std::uint8_t> bytes);

private:
    std::vector<std::uint8_t> m_flash;
    std::vector<std::uint8_t> m_eep;
    std::uint8_t m_protectionCode = 0;
};

} // namespace corvex::sim
