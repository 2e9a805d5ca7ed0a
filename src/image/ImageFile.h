// The image-file library: object-file readers (Intel HEX, Motorola S-record, raw binary), the
// binary writer, the buffer fill and the two 16-bit buffer checksums. Buffers belong to the
// caller and are passed as spans; no operation ever writes outside the span it is given, and
// every reader and the writer say what went wrong instead of leaving a half-filled buffer behind
// unnoticed. The caller decides whether the buffer is the live image or a scratch copy.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvex {

enum class ImageFileError {
    None,
    CannotRead,       // the file cannot be opened or read
    CannotWrite,      // the file cannot be created or written completely
    Malformed,        // a record breaks the format (bad character, length, type, count)
    ChecksumMismatch, // a record's checksum does not match its bytes
    OutsideImage,     // data would land outside the buffer
    ConflictingData,  // two records give one address different values
    NoData,           // the file is readable but holds no data bytes
};

// Addresses first..last of an image, both included.
struct AddressRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

// What a reader or the writer did. The addresses are the lowest and highest address loaded
// (only meaningful when ok() and data was loaded).
struct ImageFileResult {
    ImageFileError error = ImageFileError::None;
    int line = 0;   // 1-based line of the offending record; 0 when no line applies
    QString detail; // what exactly went wrong
    std::uint32_t startAddress = 0;
    std::uint32_t endAddress = 0;
    // Every address a reader wrote, as ascending ranges that neither touch nor overlap.
    std::vector<AddressRange> ranges;
    // An Intel HEX file ended without its end-of-file record: it is taken as far as it goes, but
    // a file cut short in a copy reads the same way.
    bool endRecordMissing = false;

    bool ok() const { return error == ImageFileError::None; }
    // One sentence for the operator: the line (when there is one) and the detail.
    QString message() const;
};

// Object files larger than this are refused before they are read: even one data byte per
// record cannot make a file this large for a 3 MB image.
inline constexpr qint64 MaxObjectFileSize = 256ll * 1024 * 1024;

// The fill extent counts 16-byte lines: bytes 0 through extent * 16 + 15 get the fill byte
// (clipped to the buffer), so that an extent of 0x2FFFF covers the whole 3 MB main image.
inline constexpr std::uint32_t FillLineSize = 16;
void InitialDataBuffer16M(std::span<std::uint8_t> buffer, std::uint32_t extent, std::uint8_t fill);

// Parse object-file text already in memory. Data bytes land at their absolute address in image;
// on failure the image may hold part of the file, so callers parse into a scratch copy.
ImageFileResult ParseIntelHex(std::span<const char> text, std::span<std::uint8_t> image);
ImageFileResult ParseSRecord(std::span<const char> text, std::span<std::uint8_t> image);

// Read the file at path and parse it into image (see above).
ImageFileResult ExeOpenFile_HEX_RoutAndRT(const QString& path, std::span<std::uint8_t> image);
ImageFileResult ExeOpenFile_S19_RoutAndRT(const QString& path, std::span<std::uint8_t> image);

// Why path cannot be read or written as a file of data when it names a folder, a FIFO, a device
// or a socket: opening a FIFO waits for a writer and a device may never end, and a save, which
// replaces the file, would put a plain file in the place of the FIFO or device; so such a path is
// refused before it is opened. nullopt for a regular file (or a link to one) and for a missing
// path, whose open then says what is wrong.
std::optional<QString> NotARegularFile(const QString& path);

// Copy every byte of the file into image from loadAddress on. A file that does not fit is
// refused before anything is written; an empty file is reported as holding no data.
ImageFileResult DoOpenFile_BIN_Routine(const QString& path, std::span<std::uint8_t> image,
                                       std::uint32_t loadAddress);

// Create or replace path with bytes first..last of buffer. The old file is replaced only once
// the new one is completely written.
ImageFileResult DoSaveToBinaryFile(const QString& path, std::span<const std::uint8_t> buffer,
                                   std::uint32_t first, std::uint32_t last);

// 16-bit sum of bytes first..last (range clipped to the buffer).
std::uint16_t GetBinaryCheckSum(std::span<const std::uint8_t> buffer, std::uint32_t first,
                                std::uint32_t last);
// CRC-16/CCITT-FALSE of bytes first..last (range clipped to the buffer): polynomial 0x1021,
// initial value 0xFFFF, no reflection, no final XOR.
std::uint16_t GetTarnelCheckSum(std::span<const std::uint8_t> buffer, std::uint32_t first,
                                std::uint32_t last);

} // namespace corvex
