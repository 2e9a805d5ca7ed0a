// The readers work on the raw bytes of the file, read in chunks: a 3 MB image as Intel HEX is
// close to 9 MB of text, and building a string per line (or a buffer for the whole file) would
// cost more than the parsing itself. Every record is decoded into a small buffer, its length and
// checksum are checked, and only then are its data bytes written, after a bounds check of the
// whole run.
#include "ImageFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace corvex {

namespace {

constexpr std::uint8_t NotHex = 0xFF;

constexpr std::array<std::uint8_t, 256> HexDigitValues = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(NotHex);
    for (int i = 0; i < 10; ++i)
        table['0' + i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
        table['A' + i] = static_cast<std::uint8_t>(10 + i);
        table['a' + i] = static_cast<std::uint8_t>(10 + i);
    }
    return table;
}();

constexpr std::uint16_t CrcPolynomial = 0x1021;
constexpr std::uint16_t CrcInitial = 0xFFFF;

constexpr std::array<std::uint16_t, 256> CrcTable = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ CrcPolynomial
                                                            : (crc << 1));
        table[i] = crc;
    }
    return table;
}();

// The longest record either format can hold: a one-byte length field plus the header bytes.
constexpr std::size_t MaxRecordBytes = 255 + 5;

QString HexText(std::uint64_t value, int digits) {
    return QString::number(value, 16).toUpper().rightJustified(digits, u'0');
}

ImageFileResult Failure(ImageFileError error, int line, const QString& detail) {
    ImageFileResult result;
    result.error = error;
    result.line = line;
    result.detail = detail;
    return result;
}

// One line of the text without its terminator ("\n" or "\r\n").
struct Line {
    const char* begin = nullptr;
    const char* end = nullptr;
    int number = 0;

    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
};

// Lines of text already in memory.
class TextLines {
public:
    explicit TextLines(std::span<const char> text)
        : m_next(text.data()), m_end(text.data() + text.size()) {}

    bool next(Line& line) {
        if (m_next == m_end)
            return false;
        const auto* newline = static_cast<const char*>(
            std::memchr(m_next, '\n', static_cast<std::size_t>(m_end - m_next)));
        line.begin = m_next;
        line.end = newline ? newline : m_end;
        if (line.end != line.begin && line.end[-1] == '\r')
            --line.end;
        line.number = ++m_number;
        m_next = newline ? newline + 1 : m_end;
        return true;
    }

    bool failed() const { return false; }
    ImageFileResult failure() const { return {}; }

private:
    const char* m_next;
    const char* m_end;
    int m_number = 0;
};

// Lines of a file read in chunks into one reused buffer, so that a large file costs neither a
// buffer of its size nor the page faults of filling one. A line is valid only until the next
// call. No record of either format comes near MaxLineLength; a longer line is handed on cut
// short (the parser then rejects it) and ends the reading.
class FileLines {
public:
    static constexpr std::size_t ChunkSize = 256 * 1024;
    static constexpr std::size_t MaxLineLength = 64 * 1024;

    FileLines(QFile& file, const QString& path) : m_file(file), m_path(path), m_buffer(ChunkSize) {}

    bool next(Line& line) {
        for (;;) {
            const std::size_t pending = m_end - m_begin;
            const char* start = m_buffer.data() + m_begin;
            const auto* newline = static_cast<const char*>(std::memchr(start, '\n', pending));
            if (newline || (m_atEnd && pending > 0) || pending >= MaxLineLength) {
                const char* stop = newline ? newline : start + std::min(pending, MaxLineLength);
                line.begin = start;
                line.end = stop;
                if (line.end != line.begin && line.end[-1] == '\r')
                    --line.end;
                line.number = ++m_number;
                if (newline) {
                    m_begin += static_cast<std::size_t>(newline - start) + 1;
                } else {
                    m_begin = m_end;
                    m_atEnd = true;
                }
                return true;
            }
            if (m_atEnd || !refill())
                return false;
        }
    }

    bool failed() const { return m_failed; }
    ImageFileResult failure() const {
        return Failure(ImageFileError::CannotRead, 0,
                       QStringLiteral("\"%1\": %2").arg(m_path, m_file.errorString()));
    }

private:
    // Moves the unfinished line to the front and reads behind it.
    bool refill() {
        const std::size_t pending = m_end - m_begin;
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, pending);
        m_begin = 0;
        m_end = pending;
        const qint64 got =
            m_file.read(m_buffer.data() + m_end, static_cast<qint64>(m_buffer.size() - m_end));
        if (got < 0) {
            m_failed = true;
            return false;
        }
        if (got == 0)
            m_atEnd = true;
        m_end += static_cast<std::size_t>(got);
        return true;
    }

    QFile& m_file;
    const QString& m_path;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_atEnd = false;
    bool m_failed = false;
    int m_number = 0;
};

// Decodes count hexadecimal digit pairs from text into out. Returns the index of the first
// character that is not a hexadecimal digit, or -1.
std::ptrdiff_t DecodePairs(const char* text, std::size_t count, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t high = HexDigitValues[static_cast<unsigned char>(text[2 * i])];
        const std::uint8_t low = HexDigitValues[static_cast<unsigned char>(text[2 * i + 1])];
        if (high == NotHex || low == NotHex)
            return static_cast<std::ptrdiff_t>(2 * i + (high == NotHex ? 0 : 1));
        out[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return -1;
}

QString NotHexDetail(std::ptrdiff_t column) {
    return QStringLiteral("column %1 is not a hexadecimal digit").arg(column);
}

// Writes data runs into the image, keeping the lowest and highest address written and the
// address ranges this file has already set: two records that give one address different values
// make the file ambiguous, one that repeats a value is harmless. Object files mostly come in
// ascending order, so the ranges merge into a handful and each record costs one lookup.
class ImageWriter {
public:
    explicit ImageWriter(std::span<std::uint8_t> image) : m_image(image) {}

    bool write(std::uint64_t address, const std::uint8_t* data, std::size_t count, int line,
               ImageFileResult& failure) {
        if (count == 0)
            return true;
        const std::uint64_t size = m_image.size();
        if (address >= size || count > size - address) {
            const std::uint64_t outside = std::max<std::uint64_t>(address, size);
            failure = Failure(ImageFileError::OutsideImage, line,
                              QStringLiteral("data at 0x%1 lies outside the %2-byte image buffer")
                                  .arg(HexText(outside, 8))
                                  .arg(size));
            return false;
        }
        const std::uint64_t end = address + count;
        if (const std::optional<std::uint64_t> at = contradiction(address, end, data)) {
            failure = Failure(ImageFileError::ConflictingData, line,
                              QStringLiteral("data 0x%1 at 0x%2 contradicts the value 0x%3 "
                                             "an earlier record gave it")
                                  .arg(HexText(data[*at - address], 2), HexText(*at, 8),
                                       HexText(m_image[*at], 2)));
            return false;
        }
        std::memcpy(m_image.data() + address, data, count);
        remember(address, end);
        const auto first = static_cast<std::uint32_t>(address);
        const auto last = static_cast<std::uint32_t>(end - 1);
        if (!m_any || first < m_low)
            m_low = first;
        if (!m_any || last > m_high)
            m_high = last;
        m_any = true;
        return true;
    }

    // Writes a record whose addresses wrap at modulus (0x10000 inside a 64 KB segment, 2^32 for
    // linear addresses): base + ((offset + i) mod modulus) for byte i.
    bool writeWrapped(std::uint64_t base, std::uint64_t offset, std::uint64_t modulus,
                      const std::uint8_t* data, std::size_t count, int line,
                      ImageFileResult& failure) {
        std::size_t done = 0;
        while (done < count) {
            const std::size_t run =
                static_cast<std::size_t>(std::min<std::uint64_t>(count - done, modulus - offset));
            if (!write(base + offset, data + done, run, line, failure))
                return false;
            done += run;
            offset = 0;
        }
        return true;
    }

    ImageFileResult finish() const {
        if (!m_any)
            return Failure(ImageFileError::NoData, 0, QStringLiteral("the file holds no data"));
        ImageFileResult result;
        result.startAddress = m_low;
        result.endAddress = m_high;
        result.ranges.reserve(m_ranges.size());
        for (const auto& [start, end] : m_ranges)
            result.ranges.push_back(
                {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - 1)});
        return result;
    }

private:
    // The first address in [start, end) that this file already set to another value.
    std::optional<std::uint64_t> contradiction(std::uint64_t start, std::uint64_t end,
                                               const std::uint8_t* data) const {
        auto it = m_ranges.upper_bound(start);
        if (it != m_ranges.begin() && std::prev(it)->second > start)
            --it;
        for (; it != m_ranges.end() && it->first < end; ++it) {
            const std::uint64_t from = std::max(it->first, start);
            const std::uint64_t to = std::min(it->second, end);
            for (std::uint64_t at = from; at < to; ++at) {
                if (m_image[at] != data[at - start])
                    return at;
            }
        }
        return std::nullopt;
    }

    // Adds [start, end) to the written ranges, merging it with those it touches. The common
    // case, a record right after the previous one, only moves the end of the last range.
    void remember(std::uint64_t start, std::uint64_t end) {
        auto next = m_ranges.upper_bound(start);
        auto range = next;
        if (next != m_ranges.begin() && std::prev(next)->second >= start) {
            range = std::prev(next);
            range->second = std::max(range->second, end);
        } else {
            range = m_ranges.emplace_hint(next, start, end);
        }
        while (next != m_ranges.end() && next->first <= range->second) {
            range->second = std::max(range->second, next->second);
            next = m_ranges.erase(next);
        }
    }

    std::span<std::uint8_t> m_image;
    std::map<std::uint64_t, std::uint64_t> m_ranges; // start -> end (exclusive)
    bool m_any = false;
    std::uint32_t m_low = 0;
    std::uint32_t m_high = 0;
};

enum class IntelRecord : std::uint8_t {
    Data = 0x00,
    EndOfFile = 0x01,
    ExtendedSegmentAddress = 0x02,
    StartSegmentAddress = 0x03,
    ExtendedLinearAddress = 0x04,
    StartLinearAddress = 0x05,
};

constexpr std::size_t IntelHeaderBytes = 4; // length, address high, address low, type
constexpr std::uint64_t SegmentSize = 0x10000;
constexpr std::uint64_t LinearSpace = std::uint64_t{1} << 32;

ImageFileResult WrongLength(const Line& line, const char* record, int bytes) {
    return Failure(ImageFileError::Malformed, line.number,
                   QStringLiteral("%1 record must have %2 data bytes").arg(record).arg(bytes));
}

// The checksum check shared by both formats: the sum of all record bytes, checksum included,
// must come to expectedTotal.
bool ChecksumMatches(const std::uint8_t* bytes, std::size_t count, std::uint8_t expectedTotal,
                     const Line& line, ImageFileResult& failure) {
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < count; ++i)
        sum += bytes[i];
    const auto wanted = static_cast<std::uint8_t>(expectedTotal - sum);
    if (wanted == bytes[count - 1])
        return true;
    failure = Failure(ImageFileError::ChecksumMismatch, line.number,
                      QStringLiteral("the record says 0x%1, its bytes give 0x%2")
                          .arg(HexText(bytes[count - 1], 2), HexText(wanted, 2)));
    return false;
}

// Opens an object file for reading; refuses what is not a plain file and files far too large
// to be one.
ImageFileResult OpenObjectFile(QFile& file, const QString& path) {
    if (const std::optional<QString> notFile = NotARegularFile(path))
        return Failure(ImageFileError::CannotRead, 0, *notFile);
    if (!file.open(QIODevice::ReadOnly))
        return Failure(ImageFileError::CannotRead, 0,
                       QStringLiteral("\"%1\": %2").arg(path, file.errorString()));
    if (file.size() > MaxObjectFileSize)
        return Failure(ImageFileError::CannotRead, 0,
                       QStringLiteral("\"%1\" is too large (%2 bytes) for an object file")
                           .arg(path)
                           .arg(file.size()));
    return {};
}

template <typename Lines>
ImageFileResult ReadIntelHex(Lines& lines, std::span<std::uint8_t> image) {
    ImageWriter writer(image);
    Line line;
    std::array<std::uint8_t, MaxRecordBytes> record{};
    std::uint64_t base = 0;
    std::uint64_t modulus = LinearSpace;
    ImageFileResult failure;
    while (lines.next(line)) {
        if (line.size() == 0)
            continue;
        if (*line.begin != ':')
            return Failure(ImageFileError::Malformed, line.number,
                           QStringLiteral("a record must start with ':'"));
        const std::size_t digits = line.size() - 1;
        if (digits < 2 * (IntelHeaderBytes + 1))
            return Failure(ImageFileError::Malformed, line.number,
                           QStringLiteral("the record is too short"));
        if (const auto bad = DecodePairs(line.begin + 1, IntelHeaderBytes, record.data()); bad >= 0)
            return Failure(ImageFileError::Malformed, line.number, NotHexDetail(bad + 2));
        const std::size_t length = record[0];
        const std::size_t total = IntelHeaderBytes + length + 1;
        if (digits != 2 * total)
            return Failure(ImageFileError::Malformed, line.number,
                           QStringLiteral("the length field (%1 bytes) does not match the %2 "
                                          "digits of the record")
                               .arg(length)
                               .arg(digits));
        if (const auto bad = DecodePairs(line.begin + 1 + 2 * IntelHeaderBytes, length + 1,
                                         record.data() + IntelHeaderBytes);
            bad >= 0)
            return Failure(
                ImageFileError::Malformed, line.number,
                NotHexDetail(bad + 2 + 2 * static_cast<std::ptrdiff_t>(IntelHeaderBytes)));
        if (!ChecksumMatches(record.data(), total, 0, line, failure))
            return failure;
        const std::uint8_t* data = record.data() + IntelHeaderBytes;
        const std::uint64_t offset = (std::uint64_t{record[1]} << 8) | record[2];
        const std::uint64_t value16 = (std::uint64_t{data[0]} << 8) | data[1];
        switch (static_cast<IntelRecord>(record[3])) {
        case IntelRecord::Data: {
            // Linear addresses (base + offset) never exceed 2^32 - 1, so only the segment
            // modulus needs the base apart.
            const bool segmented = modulus == SegmentSize;
            const std::uint64_t start = segmented ? offset : base + offset;
            if (!writer.writeWrapped(segmented ? base : 0, start, modulus, data, length,
                                     line.number, failure))
                return failure;
            break;
        }
        case IntelRecord::EndOfFile:
            if (length != 0)
                return WrongLength(line, "an end-of-file", 0);
            return writer.finish();
        case IntelRecord::ExtendedSegmentAddress:
            if (length != 2)
                return WrongLength(line, "an extended segment address", 2);
            base = value16 << 4;
            modulus = SegmentSize;
            break;
        case IntelRecord::StartSegmentAddress:
            if (length != 4)
                return WrongLength(line, "a start segment address", 4);
            break;
        case IntelRecord::ExtendedLinearAddress:
            if (length != 2)
                return WrongLength(line, "an extended linear address", 2);
            base = value16 << 16;
            modulus = LinearSpace;
            break;
        case IntelRecord::StartLinearAddress:
            if (length != 4)
                return WrongLength(line, "a start linear address", 4);
            break;
        default:
            return Failure(ImageFileError::Malformed, line.number,
                           QStringLiteral("unknown record type %1").arg(HexText(record[3], 2)));
        }
    }
    if (lines.failed())
        return lines.failure();
    // A file without an end-of-file record is accepted as far as it goes; the caller says so.
    ImageFileResult result = writer.finish();
    result.endRecordMissing = result.ok();
    return result;
}

template <typename Lines> ImageFileResult ReadSRecord(Lines& lines, std::span<std::uint8_t> image) {
    // Address field width of S0..S9; 0 marks the reserved S4.
    constexpr std::array<std::size_t, 10> AddressBytes{2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    constexpr std::size_t PrefixChars = 4; // 'S', type digit, two digits of the byte count

    ImageWriter writer(image);
    Line line;
    std::array<std::uint8_t, MaxRecordBytes> record{};
    std::uint64_t dataRecords = 0;
    ImageFileResult failure;
    while (lines.next(line)) {
        if (line.size() == 0)
            continue;
        if (*line.begin != 'S')
            return Failure(ImageFileError::Malformed, line.number,
                           QStringLiteral("a record must start with 'S'"));
        if (line.size() < PrefixChars)
            return Failure(ImageFileError::Malformed, line.number,
                           QStringLiteral("the record is too short"));
        const char typeChar = line.begin[1];
        if (typeChar < '0' || typeChar > '9' || AddressBytes[typeChar - '0'] == 0)
            return Failure(ImageFileError::Malformed, line.number,
                           QStringLiteral("unknown record type"));
        const int type = typeChar - '0';
        if (const auto bad = DecodePairs(line.begin + 2, 1, record.data()); bad >= 0)
            return Failure(ImageFileError::Malformed, line.number, NotHexDetail(bad + 3));
        const std::size_t count = record[0];
        const std::size_t digits = line.size() - PrefixChars;
        if (digits != 2 * count)
            return Failure(ImageFileError::Malformed, line.number,
                           QStringLiteral("the byte count (%1) does not match the %2 digits of "
                                          "the record")
                               .arg(count)
                               .arg(digits));
        const std::size_t addressBytes = AddressBytes[static_cast<std::size_t>(type)];
        if (count < addressBytes + 1)
            return Failure(ImageFileError::Malformed, line.number,
                           QStringLiteral("the byte count (%1) is too small for an S%2 record")
                               .arg(count)
                               .arg(type));
        if (const auto bad = DecodePairs(line.begin + PrefixChars, count, record.data() + 1);
            bad >= 0)
            return Failure(ImageFileError::Malformed, line.number,
                           NotHexDetail(bad + 1 + static_cast<std::ptrdiff_t>(PrefixChars)));
        if (!ChecksumMatches(record.data(), count + 1, 0xFF, line, failure))
            return failure;
        std::uint64_t address = 0;
        for (std::size_t i = 0; i < addressBytes; ++i)
            address = (address << 8) | record[1 + i];
        const std::uint8_t* data = record.data() + 1 + addressBytes;
        const std::size_t dataLength = count - addressBytes - 1;
        switch (type) {
        case 0: // header: text for people, nothing for the image
            break;
        case 1:
        case 2:
        case 3:
            ++dataRecords;
            if (!writer.write(address, data, dataLength, line.number, failure))
                return failure;
            break;
        case 5:
        case 6: {
            const std::uint64_t mask = (std::uint64_t{1} << (8 * addressBytes)) - 1;
            if (address != (dataRecords & mask))
                return Failure(ImageFileError::Malformed, line.number,
                               QStringLiteral("the record count %1 does not match the %2 data "
                                              "records before it")
                                   .arg(address)
                                   .arg(dataRecords));
            break;
        }
        default: // S7, S8, S9: the termination record
            return writer.finish();
        }
    }
    if (lines.failed())
        return lines.failure();
    return writer.finish();
}

} // namespace

QString ImageFileResult::message() const {
    if (ok())
        return {};
    if (line > 0)
        return QStringLiteral("Line %1: %2.").arg(line).arg(detail);
    return detail.left(1).toUpper() + detail.mid(1) + u'.';
}

void InitialDataBuffer16M(std::span<std::uint8_t> buffer, std::uint32_t extent, std::uint8_t fill) {
    const std::uint64_t bytes = (std::uint64_t{extent} + 1) * FillLineSize;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buffer.size()));
    std::fill_n(buffer.begin(), count, fill);
}

ImageFileResult ParseIntelHex(std::span<const char> text, std::span<std::uint8_t> image) {
    TextLines lines(text);
    return ReadIntelHex(lines, image);
}

ImageFileResult ParseSRecord(std::span<const char> text, std::span<std::uint8_t> image) {
    TextLines lines(text);
    return ReadSRecord(lines, image);
}

ImageFileResult ExeOpenFile_HEX_RoutAndRT(const QString& path, std::span<std::uint8_t> image) {
    QFile file(path);
    if (ImageFileResult opened = OpenObjectFile(file, path); !opened.ok())
        return opened;
    FileLines lines(file, path);
    return ReadIntelHex(lines, image);
}

ImageFileResult ExeOpenFile_S19_RoutAndRT(const QString& path, std::span<std::uint8_t> image) {
    QFile file(path);
    if (ImageFileResult opened = OpenObjectFile(file, path); !opened.ok())
        return opened;
    FileLines lines(file, path);
    return ReadSRecord(lines, image);
}

std::optional<QString> NotARegularFile(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat info {};
    // stat follows links: a link to a plain file is a plain file.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || S_ISREG(info.st_mode))
        return std::nullopt;
    const char* kind = "not a regular file";
    if (S_ISDIR(info.st_mode))
        kind = "a folder";
    else if (S_ISFIFO(info.st_mode))
        kind = "a FIFO";
    else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        kind = "a device";
    else if (S_ISSOCK(info.st_mode))
        kind = "a socket";
    return QStringLiteral("\"%1\" is %2, not a file of data").arg(path, QLatin1String(kind));
#else
    const QFileInfo info(path);
    if (!info.exists() || info.isFile())
        return std::nullopt;
    return QStringLiteral("\"%1\" is %2, not a file of data")
        .arg(path,
             info.isDir() ? QStringLiteral("a folder") : QStringLiteral("not a regular file"));
#endif
}

ImageFileResult DoOpenFile_BIN_Routine(const QString& path, std::span<std::uint8_t> image,
                                       std::uint32_t loadAddress) {
    if (const std::optional<QString> notFile = NotARegularFile(path))
        return Failure(ImageFileError::CannotRead, 0, *notFile);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Failure(ImageFileError::CannotRead, 0,
                       QStringLiteral("\"%1\": %2").arg(path, file.errorString()));
    const qint64 size = file.size();
    if (size <= 0)
        return Failure(ImageFileError::NoData, 0, QStringLiteral("the file holds no data"));
    const std::uint64_t room = loadAddress < image.size() ? image.size() - loadAddress : 0;
    if (static_cast<std::uint64_t>(size) > room)
        return Failure(ImageFileError::OutsideImage, 0,
                       QStringLiteral("%1 bytes from 0x%2 do not fit into the %3-byte image "
                                      "buffer")
                           .arg(size)
                           .arg(HexText(loadAddress, 8))
                           .arg(image.size()));
    const qint64 read = file.read(reinterpret_cast<char*>(image.data() + loadAddress), size);
    if (read != size)
        return Failure(ImageFileError::CannotRead, 0,
                       QStringLiteral("\"%1\": %2").arg(path, file.errorString()));
    ImageFileResult result;
    result.startAddress = loadAddress;
    result.endAddress = static_cast<std::uint32_t>(loadAddress + size - 1);
    result.ranges = {{result.startAddress, result.endAddress}};
    return result;
}

ImageFileResult DoSaveToBinaryFile(const QString& path, std::span<const std::uint8_t> buffer,
                                   std::uint32_t first, std::uint32_t last) {
    if (first > last || last >= buffer.size())
        return Failure(ImageFileError::CannotWrite, 0,
                       QStringLiteral("the range 0x%1..0x%2 lies outside the %3-byte buffer")
                           .arg(HexText(first, 8), HexText(last, 8))
                           .arg(buffer.size()));
    // A FIFO or a device in the way would be replaced by a plain file (by anyone allowed to,
    // root included: /dev/null is a name a script may well give).
    if (const std::optional<QString> notFile = NotARegularFile(path))
        return Failure(ImageFileError::CannotWrite, 0, *notFile);
    // The old file is replaced only by a completely written new one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return Failure(ImageFileError::CannotWrite, 0,
                       QStringLiteral("\"%1\": %2").arg(path, file.errorString()));
    const qint64 count = qint64{last} - first + 1;
    if (file.write(reinterpret_cast<const char*>(buffer.data() + first), count) != count) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return Failure(ImageFileError::CannotWrite, 0,
                       QStringLiteral("\"%1\": %2").arg(path, reason));
    }
    if (!file.commit())
        return Failure(ImageFileError::CannotWrite, 0,
                       QStringLiteral("\"%1\": %2").arg(path, file.errorString()));
    ImageFileResult result;
    result.startAddress = first;
    result.endAddress = last;
    return result;
}

namespace {

// The bytes first..last of buffer that exist.
std::span<const std::uint8_t> Clip(std::span<const std::uint8_t> buffer, std::uint32_t first,
                                   std::uint32_t last) {
    if (first > last || first >= buffer.size())
        return {};
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{last} + 1, buffer.size());
    return buffer.subspan(first, static_cast<std::size_t>(end - first));
}

} // namespace

std::uint16_t GetBinaryCheckSum(std::span<const std::uint8_t> buffer, std::uint32_t first,
                                std::uint32_t last) {
    std::uint32_t sum = 0;
    for (std::uint8_t byte : Clip(buffer, first, last))
        sum += byte;
    return static_cast<std::uint16_t>(sum);
}

std::uint16_t GetTarnelCheckSum(std::span<const std::uint8_t> buffer, std::uint32_t first,
                                std::uint32_t last) {
    std::uint16_t crc = CrcInitial;
    for (std::uint8_t byte : Clip(buffer, first, last))
        crc = static_cast<std::uint16_t>((crc << 8) ^ CrcTable[((crc >> 8) ^ byte) & 0xFF]);
    return crc;
}

} // namespace corvex
