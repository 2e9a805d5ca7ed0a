// libFuzzer target: the Intel HEX and S-record readers on arbitrary bytes. The image is a 64 KB
// heap block of exactly that size, so any write past it trips AddressSanitizer, and addresses
// outside it are common enough for the fuzzer to reach the refusal paths. Beyond memory safety
// the target checks what a caller relies on: a successful read reports the range it wrote, and
// the ranges of its addresses (ascending and apart, within that range), and touched nothing
// outside them; a failed one says why, with the line where one applies.
#include "ImageFile.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

constexpr std::size_t ImageSize = 0x10000;
constexpr std::uint8_t Blank = 0xFF;

void Require(bool condition) {
    if (!condition)
        std::abort();
}

void Check(const corvex::ImageFileResult& result, const std::vector<std::uint8_t>& image) {
    using corvex::ImageFileError;
    if (result.ok()) {
        Require(result.startAddress <= result.endAddress);
        Require(result.endAddress < image.size());
        Require(std::all_of(image.begin(), image.begin() + result.startAddress,
                            [](std::uint8_t b) { return b == Blank; }));
        Require(std::all_of(image.begin() + result.endAddress + 1, image.end(),
                            [](std::uint8_t b) { return b == Blank; }));
        const std::vector<corvex::AddressRange>& ranges = result.ranges;
        Require(!ranges.empty() && ranges.front().first == result.startAddress &&
                ranges.back().last == result.endAddress);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            Require(ranges[i].first <= ranges[i].last);
            if (i == 0)
                continue;
            // Apart: touching ranges would have been one.
            Require(ranges[i - 1].last + 1 < ranges[i].first);
            Require(std::all_of(image.begin() + ranges[i - 1].last + 1,
                                image.begin() + ranges[i].first,
                                [](std::uint8_t b) { return b == Blank; }));
        }
        return;
    }
    Require(!result.message().isEmpty());
    switch (result.error) {
    case ImageFileError::Malformed:
    case ImageFileError::ChecksumMismatch:
    case ImageFileError::OutsideImage:
    case ImageFileError::ConflictingData:
        Require(result.line >= 1);
        break;
    case ImageFileError::NoData:
        break;
    case ImageFileError::None:
    case ImageFileError::CannotRead:
    case ImageFileError::CannotWrite:
        Require(false); // parsing text never reads or writes files
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<std::uint8_t> image(ImageSize);
    const std::span<const char> text(reinterpret_cast<const char*>(data), size);

    std::fill(image.begin(), image.end(), Blank);
    Check(corvex::ParseIntelHex(text, image), image);

    std::fill(image.begin(), image.end(), Blank);
    Check(corvex::ParseSRecord(text, image), image);
    return 0;
}
