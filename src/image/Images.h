// The two byte images the programmers are to write: the main image (flash contents, byte i is
// main-memory address i) and the EEP image (byte i is EEP address i). 0xFF is the unprogrammed
// value of both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvex {

inline constexpr std::size_t MainImageSize = 0x300000; // 3,145,728 bytes
inline constexpr std::size_t EepImageSize = 0x8000;    // 32,768 bytes
inline constexpr std::uint8_t Unprogrammed = 0xFF;

enum class ImageKind { Main, Eep };

struct Images {
    // A successful object-file load swaps a freshly parsed scratch vector in: take main() anew
    // when it is needed instead of keeping its data pointer from one event to the next.
    std::vector<std::uint8_t> Main = std::vector<std::uint8_t>(MainImageSize, Unprogrammed);
    std::vector<std::uint8_t> Eep = std::vector<std::uint8_t>(EepImageSize, Unprogrammed);
    // The main image holds data from an object-file load or a read-back.
    bool ImageLoaded = false;
    // Main-image address at which a raw binary file is placed.
    std::uint32_t LoadOffset = 0;

    std::span<std::uint8_t> main() { return Main; }
    std::span<const std::uint8_t> main() const { return Main; }
    std::span<std::uint8_t> eep() { return Eep; }
    std::span<const std::uint8_t> eep() const { return Eep; }
};

} // namespace corvex
