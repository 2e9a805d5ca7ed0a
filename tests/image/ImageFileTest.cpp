// The image-file library: both object-file readers record by record and error by error, the
// binary reader and writer, the buffer fill and the two checksums.
#include "ImageFile.h"
#include "ObjectText.h"

#include <QDir>
#include <QTemporaryDir>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <optional>

using namespace corvex;
using namespace corvex::test;

namespace {

// Three megabytes, so the last valid address is 0x2FFFFF. The table cases that touch the last byte
// or step one past it write these addresses out, so a change here needs them changed too.
constexpr std::size_t FullImage = 0x300000;

// The span only points into the QByteArray. A temporary is good enough inside one call, as in
// Text(records + IntelEof()), but a stored span must not outlive its text.
std::span<const char> Text(const QByteArray& text) {
    return {text.constData(), static_cast<std::size_t>(text.size())};
}

// address -> byte of every byte expected to differ from 0xFF.
using Expected = std::map<std::uint32_t, std::uint8_t>;

// BytesAt(0x10, {1, 2}) gives 0x10 -> 1 and 0x11 -> 2. Listing a 0xFF is harmless but proves
// nothing, because ExpectImage assumes that value for unlisted addresses.
Expected BytesAt(std::uint32_t address, const Bytes& bytes) {
    Expected e;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        e[address + static_cast<std::uint32_t>(i)] = bytes[i];
    return e;
}

// insert() keeps the value already there, so if two parts name the same address the earlier part
// wins without a word. Give it parts that do not overlap.
Expected Merge(std::initializer_list<Expected> parts) {
    Expected all;
    for (const Expected& p : parts)
        all.insert(p.begin(), p.end());
    return all;
}

// Compares the whole image and not just the listed addresses, so a stray write anywhere fails too.
// Only the first differing byte is reported, which keeps the output readable for an image of three
// megabytes.
void ExpectImage(const std::vector<std::uint8_t>& image, const Expected& expected) {
    std::vector<std::uint8_t> want(image.size(), 0xFF);
    // at() throws for an address past the image, so a mistake in a table ends the test instead of
    // writing out of bounds.
    for (const auto& [address, byte] : expected)
        want.at(address) = byte;
    // Both iterators stop at the first difference. With none, got is the end iterator and must not
    // be dereferenced, hence the test before the message.
    const auto [got, wanted] = std::mismatch(image.begin(), image.end(), want.begin());
    if (got != image.end()) {
        // The casts to int print the bytes as numbers; a std::uint8_t would be streamed as a
        // character.
        ADD_FAILURE() << "byte at 0x" << std::hex << (got - image.begin()) << " is 0x" << int(*got)
                      << ", expected 0x" << int(*wanted);
    }
}

// One text the reader must accept, with everything it should leave behind: the bytes, and the
// lowest and highest address written.
struct GoodCase {
    const char* name;
    QByteArray text;
    Expected expected;
    // Lowest address written, wherever in the file its record stands.
    std::uint32_t start;
    // Highest address written, itself included: one byte at 0x10010 has start and end 0x10010.
    std::uint32_t end;
};

// One text the reader must refuse, with the kind of fault and the place it has to name.
struct BadCase {
    const char* name;
    QByteArray text;
    ImageFileError error;
    // Counted from 1. 0 means that the fault belongs to the file as a whole, as when it holds no
    // data, and that no line is named.
    int line;
};

} // namespace

// 0x29B1 is the well-known check value of CRC-16/CCITT-FALSE for these nine digits, so it pins the
// polynomial, the start value and the bit order at once.
TEST(ChecksumTest, CrcAndSumOfTheCheckString) {
    const std::string check = "123456789";
    // A view of the string's own characters, so check has to stay alive as long as bytes is used.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(check.data()),
                                              check.size());
    // The last argument is an address and not a length: 0 to 8 covers all nine characters.
    EXPECT_EQ(GetTarnelCheckSum(bytes, 0, 8), 0x29B1);
    EXPECT_EQ(GetBinaryCheckSum(bytes, 0, 8), 0x01DD); // '1' + ... + '9' = 477
    // Ranges include both ends and are clipped to the buffer.
    EXPECT_EQ(GetBinaryCheckSum(bytes, 1, 1), '2');
    EXPECT_EQ(GetBinaryCheckSum(bytes, 0, 1000), 0x01DD);
    EXPECT_EQ(GetTarnelCheckSum(bytes, 0, 1000), 0x29B1);
    // Address 9 is just past the last character, so nothing is left after clipping and the sum
    // stays 0.
    EXPECT_EQ(GetBinaryCheckSum(bytes, 9, 20), 0);
    // A start after the end is an empty range. The CRC of nothing is its start value, 0xFFFF, and
    // not 0.
    EXPECT_EQ(GetTarnelCheckSum(bytes, 5, 4), 0xFFFF);
}

// Random-looking data over 64 KB catches a wrong entry in a lookup table that nine digits might
// never reach.
TEST(ChecksumTest, MatchesABitwiseReferenceAndWrapsTheSum) {
    std::vector<std::uint8_t> image(0x10000);
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    for (auto& b : image) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of a generator that wraps at a power of two
        // repeat after very few steps.
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    EXPECT_EQ(GetTarnelCheckSum(image, 0, 0xFFFF), ReferenceCrc16(image.data(), image.size()));
    // The range 0x100 to 0x1FF includes both ends and so holds 0x100 bytes, the count the
    // reference takes. It also shows that the start address is honoured.
    EXPECT_EQ(GetTarnelCheckSum(image, 0x100, 0x1FF), ReferenceCrc16(image.data() + 0x100, 0x100));
    std::vector<std::uint8_t> erased(0x10000, 0xFF);
    EXPECT_EQ(GetBinaryCheckSum(erased, 0, 0xFFFF), 0x0000); // 65536 * 255 = 0xFF0000
    // One byte fewer: 0xFF0000 - 0xFF = 0xFEFF01, of which the low 16 bits are 0xFF01.
    EXPECT_EQ(GetBinaryCheckSum(erased, 0, 0xFFFE), 0xFF01);
}

// The second argument is the number of the last 16-byte line and not a byte count. Extent 0
// therefore fills bytes 0 to 15 and leaves byte 16 alone.
TEST(FillTest, ExtentCountsSixteenByteLinesAndStaysInTheBuffer) {
    std::vector<std::uint8_t> image(FullImage, 0x00);
    InitialDataBuffer16M(image, 0, 0xFF);
    EXPECT_EQ(image[15], 0xFF);
    EXPECT_EQ(image[16], 0x00);
    InitialDataBuffer16M(image, 0xFFFF, 0xFF);
    EXPECT_EQ(image[0xFFFF], 0xFF);
    InitialDataBuffer16M(image, 0x2FFFF, 0xA5);
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](auto b) { return b == 0xA5; }));

    std::vector<std::uint8_t> guarded(64, 0x11);
    // The largest extent: adding one to it in 32 bits would wrap to 0, and the byte count does not
    // fit 32 bits either. The fill must still cover the 32-byte span, bytes 16 to 47 of guarded,
    // and stop there.
    InitialDataBuffer16M(std::span(guarded).subspan(16, 32), 0xFFFFFFFF, 0xFF);
    EXPECT_EQ(guarded[15], 0x11);
    EXPECT_EQ(guarded[16], 0xFF);
    EXPECT_EQ(guarded[47], 0xFF);
    EXPECT_EQ(guarded[48], 0x11);
}

TEST(IntelHexTest, ReadsEveryRecordType) {
    // A linear record gives the upper 16 address bits: 0x0002 and offset 0x1234 make 0x21234. A
    // segment is multiplied by 16: 0x1000 makes 0x10000. They differ at a 64 KB edge. Four bytes
    // at linear 0x1FFFE run on to 0x20001, while in a segment the 16-bit offset wraps, so the last
    // two land at 0x10000 and 0x10001. Start and end are then the lowest and highest address,
    // 0x10000 and 0x1FFFF, not those of the first and last byte read.
    const std::vector<GoodCase> cases = {
        {"data, CRLF, lower case, blank lines",
         ":0400100001020304E2\r\n\r\n:020014000aBb25\n:00000001FF\r\n",
         BytesAt(0x10, {1, 2, 3, 4, 0x0A, 0xBB}), 0x10, 0x15},
        {"extended linear address",
         IntelLinear(0x0002) + IntelData(0x1234, {0xDE, 0xAD}) + IntelEof(),
         BytesAt(0x21234, {0xDE, 0xAD}), 0x21234, 0x21235},
        {"linear record crosses a 64 KB boundary without wrapping",
         IntelLinear(0x0001) + IntelData(0xFFFE, {1, 2, 3, 4}) + IntelEof(),
         BytesAt(0x1FFFE, {1, 2, 3, 4}), 0x1FFFE, 0x20001},
        {"extended segment address", IntelSegment(0x1000) + IntelData(0x0010, {7}) + IntelEof(),
         BytesAt(0x10010, {7}), 0x10010, 0x10010},
        {"segment record wraps inside its 64 KB segment",
         IntelSegment(0x1000) + IntelData(0xFFFE, {1, 2, 3, 4}) + IntelEof(),
         Merge({BytesAt(0x1FFFE, {1, 2}), BytesAt(0x10000, {3, 4})}), 0x10000, 0x1FFFF},
        {"linear after segment addressing",
         IntelSegment(0x2000) + IntelLinear(0x0001) + IntelData(0, {9}) + IntelEof(),
         BytesAt(0x10000, {9}), 0x10000, 0x10000},
        {"start addresses change nothing",
         IntelRecord(0x03, 0, {0, 0, 0x7E, 0}) + IntelRecord(0x05, 0, {0, 0, 1, 0}) +
             IntelData(0, {5}) + IntelEof(),
         BytesAt(0, {5}), 0, 0},
        {"records after the end-of-file record are not read",
         IntelData(0, {1}) + IntelEof() + IntelData(0x20, {2}) + "garbage\n", BytesAt(0, {1}), 0,
         0},
        {"a file without end-of-file record is read as far as it goes", IntelData(0, {1, 2}),
         BytesAt(0, {1, 2}), 0, 1},
        {"the same value twice is harmless",
         IntelData(0, {1, 2}) + IntelData(1, {2, 3}) + IntelEof(), BytesAt(0, {1, 2, 3}), 0, 2},
        {"records out of order, overlapping with equal values",
         IntelData(8, {8, 9, 10, 11}) + IntelData(0, {0, 1, 2, 3}) + IntelData(4, {4, 5, 6, 7}) +
             IntelData(2, {2, 3, 4, 5, 6, 7, 8, 9}) + IntelEof(),
         BytesAt(0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 0, 11},
        {"the last byte of the image", IntelLinear(0x002F) + IntelData(0xFFFF, {0x42}) + IntelEof(),
         BytesAt(0x2FFFFF, {0x42}), 0x2FFFFF, 0x2FFFFF},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new blank image for each case, or bytes of an earlier case would be taken for this
        // one's.
        std::vector<std::uint8_t> image(FullImage, 0xFF);
        const ImageFileResult r = ParseIntelHex(Text(c.text), image);
        // Stops the whole test at the first refused text, since addresses and bytes mean little
        // after a failed read.
        ASSERT_TRUE(r.ok()) << r.message().toStdString();
        EXPECT_EQ(r.startAddress, c.start);
        EXPECT_EQ(r.endAddress, c.end);
        ExpectImage(image, c.expected);
    }
}

TEST(IntelHexTest, ReportsEveryKindOfFault) {
    const QByteArray good = IntelData(0, {1, 2, 3, 4});
    // The address cases sit at the edges: linear 0x0030 is 0x300000, one past the image, and 16
    // bytes from 0x2FFFF8 cross its end half-way. In the merged-ranges case three records, out of
    // order, fill 0 to 9. The fourth then writes 1 to 9 and agrees everywhere but at address 9,
    // where 0 meets 9, so a check that looked only at the start of an overlap would miss it.
    const std::vector<BadCase> cases = {
        {"checksum", good + ":0400100001020304E3\n" + IntelEof(), ImageFileError::ChecksumMismatch,
         2},
        {"no colon", good + "0400100001020304E2\n", ImageFileError::Malformed, 2},
        {"not a digit", ":04001000010G0304E2\n", ImageFileError::Malformed, 1},
        {"too many digits", ":0400100001020304E200\n", ImageFileError::Malformed, 1},
        {"too few digits", ":0400100001020304E\n", ImageFileError::Malformed, 1},
        {"too short", ":0000\n", ImageFileError::Malformed, 1},
        {"trailing blank", ":0400100001020304E2 \n", ImageFileError::Malformed, 1},
        {"unknown record type", good + IntelRecord(0x06, 0, {}), ImageFileError::Malformed, 2},
        {"linear address of four bytes", IntelRecord(0x04, 0, {0, 0, 0, 1}),
         ImageFileError::Malformed, 1},
        {"segment address of one byte", IntelRecord(0x02, 0, {1}), ImageFileError::Malformed, 1},
        {"start address of two bytes", IntelRecord(0x05, 0, {1, 2}), ImageFileError::Malformed, 1},
        {"end of file with data", good + IntelRecord(0x01, 0, {0}), ImageFileError::Malformed, 2},
        {"data beyond the image", good + IntelLinear(0x0030) + IntelData(0, {1}),
         ImageFileError::OutsideImage, 3},
        {"record running off the end of the image",
         IntelLinear(0x002F) + IntelData(0xFFF8, Bytes(16, 0)), ImageFileError::OutsideImage, 2},
        {"far linear address", IntelLinear(0xFFFF) + IntelData(0xFFFF, {1}),
         ImageFileError::OutsideImage, 2},
        {"conflicting values", good + IntelData(2, {9}), ImageFileError::ConflictingData, 2},
        {"conflict inside merged ranges",
         IntelData(8, {8, 9}) + IntelData(0, {0, 1}) + IntelData(2, Bytes(6, 7)) +
             IntelData(1, {1, 7, 7, 7, 7, 7, 7, 8, 0}),
         ImageFileError::ConflictingData, 4},
        {"only the end record", IntelEof(), ImageFileError::NoData, 0},
        {"empty file", "", ImageFileError::NoData, 0},
        {"only blank lines", "\n\r\n\n", ImageFileError::NoData, 0},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> image(FullImage, 0xFF);
        const ImageFileResult r = ParseIntelHex(Text(c.text), image);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.line, c.line);
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.message().isEmpty());
        if (c.line > 0) {
            EXPECT_TRUE(r.message().startsWith(QStringLiteral("Line %1: ").arg(c.line)))
                << r.message().toStdString();
        }
    }
}

TEST(IntelHexTest, NeverWritesOutsideTheBufferItIsGiven) {
    // The reader gets 64 bytes in the middle of a larger block; records aimed just past either
    // end of its span must leave the surrounding bytes alone.
    std::vector<std::uint8_t> block(256, 0x5A);
    // Address 0 of the reader is block[64], and its last valid address, 63, is block[127].
    const std::span<std::uint8_t> image = std::span(block).subspan(64, 64);
    // Addresses 60 to 67: the first four lie inside the span, the last four would be block[128] to
    // block[131].
    const QByteArray text = IntelData(60, Bytes(8, 0x00)) + IntelEof();
    const ImageFileResult r = ParseIntelHex(Text(text), image);
    EXPECT_EQ(r.error, ImageFileError::OutsideImage);
    // 0x40 is 64, the first address outside the span, not 60 where the record starts.
    EXPECT_TRUE(r.message().contains("0x00000040")) << r.message().toStdString();
    for (std::size_t i = 0; i < block.size(); ++i) {
        // Bytes inside the span are not checked: a refused record may or may not have left its
        // first part there.
        if (i < 64 || i >= 128) {
            ASSERT_EQ(block[i], 0x5A) << i;
        }
    }
}

// What a file wrote, for a later Load More to tell its own bytes from those it overwrites: records
// in any order, touching, overlapping with the same values and wrapping at a segment's end give
// the addresses as ranges that are ascending and apart.
TEST(IntelHexTest, SaysWhichAddressesItWroteAndWhetherTheEndRecordCame) {
    std::vector<std::uint8_t> image(FullImage, 0xFF);
    // 0x100 to 0x107 and 0x108 to 0x10F touch, and 0x10C to 0x10D repeats the same value, so the
    // three make one range. The last record wraps in its segment and makes two: 0x1FFFE to 0x1FFFF
    // and 0x10000 to 0x10001.
    const QByteArray records = IntelData(0x200, Bytes(4, 1)) + IntelData(0x100, Bytes(8, 2)) +
                               IntelData(0x108, Bytes(8, 3)) + IntelData(0x10C, Bytes(2, 3)) +
                               IntelSegment(0x1000) + IntelData(0xFFFE, Bytes(4, 4));
    // Both ends belong to a range. The order is by address, though the record at 0x200 came first
    // in the file.
    const std::vector<AddressRange> ranges = {
        {0x100, 0x10F}, {0x200, 0x203}, {0x10000, 0x10001}, {0x1FFFE, 0x1FFFF}};
    ImageFileResult r = ParseIntelHex(Text(records + IntelEof()), image);
    ASSERT_TRUE(r.ok()) << r.message().toStdString();
    EXPECT_EQ(r.ranges, ranges);
    EXPECT_FALSE(r.endRecordMissing);

    // The same records without the end record: still accepted with the same ranges, and only the
    // flag tells the two files apart.
    r = ParseIntelHex(Text(records), image);
    ASSERT_TRUE(r.ok()) << r.message().toStdString();
    EXPECT_EQ(r.ranges, ranges);
    EXPECT_TRUE(r.endRecordMissing);
    // S-records have no end record to miss.
    r = ParseSRecord(Text(SRecord(1, 0x10, 2, Bytes(2, 5))), image);
    ASSERT_TRUE(r.ok()) << r.message().toStdString();
    // The image still holds the bytes of the HEX file, so the ranges must come from the records
    // just read and not from what the image contains.
    EXPECT_EQ(r.ranges, (std::vector<AddressRange>{{0x10, 0x11}}));
    EXPECT_FALSE(r.endRecordMissing);
}

TEST(SRecordTest, ReadsEveryRecordType) {
    // S1, S2 and S3 carry addresses of 2, 3 and 4 bytes and are closed by S9, S8 and S7. S5 and S6
    // hold a record count in the address field, and only data records count: one header and one S1
    // make 1. In the lower-case case "s" is turned back to "S", because only the digits are meant
    // to be lower case.
    const std::vector<GoodCase> cases = {
        {"header, S1, count and S9",
         SRecord(0, 0, 2, {'H', 'D', 'R'}) + SRecord(1, 0x1000, 2, {1, 2, 3}) +
             SRecord(5, 1, 2, {}) + SRecord(9, 0, 2, {}),
         BytesAt(0x1000, {1, 2, 3}), 0x1000, 0x1002},
        {"S2 and S8", SRecord(2, 0x123456, 3, {0xAA}) + SRecord(8, 0, 3, {}),
         BytesAt(0x123456, {0xAA}), 0x123456, 0x123456},
        {"S3 and S7, CRLF, lower-case digits",
         SRecord(3, 0x2FFFFE, 4, {0xab, 0xcd}).toLower().replace("s", "S").replace("\n", "\r\n") +
             SRecord(7, 0, 4, {}),
         BytesAt(0x2FFFFE, {0xAB, 0xCD}), 0x2FFFFE, 0x2FFFFF},
        {"mixed widths and a 24-bit count",
         SRecord(1, 0, 2, {1}) + SRecord(2, 0x10, 3, {2}) + SRecord(3, 0x20, 4, {3}) +
             SRecord(6, 3, 3, {}) + SRecord(9, 0, 2, {}),
         Merge({BytesAt(0, {1}), BytesAt(0x10, {2}), BytesAt(0x20, {3})}), 0, 0x20},
        {"records after the termination record are not read",
         SRecord(1, 0, 2, {1}) + SRecord(9, 0, 2, {}) + SRecord(1, 0x10, 2, {2}), BytesAt(0, {1}),
         0, 0},
        {"no termination record", SRecord(1, 0, 2, {1}) + "\n", BytesAt(0, {1}), 0, 0},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> image(FullImage, 0xFF);
        const ImageFileResult r = ParseSRecord(Text(c.text), image);
        ASSERT_TRUE(r.ok()) << r.message().toStdString();
        EXPECT_EQ(r.startAddress, c.start);
        EXPECT_EQ(r.endAddress, c.end);
        ExpectImage(image, c.expected);
    }
}

TEST(SRecordTest, ReportsEveryKindOfFault) {
    const QByteArray good = SRecord(1, 0, 2, {1, 2, 3, 4});
    // Some counts worked out: S108 promises 8 bytes where 7 follow, and an S3 record needs at
    // least 5, four of address and one checksum, so a count of 3 cannot hold. The correct checksum
    // of the first case is EE, the complement of 0x11. Two bytes from 0xFFFFFFFF would wrap to
    // address 0 in 32 bits and must be refused rather than land at the start of the image.
    const std::vector<BadCase> cases = {
        {"checksum", good + "S107000001020304EF\n", ImageFileError::ChecksumMismatch, 2},
        {"header checksum", "S00600004844521C\n" + good, ImageFileError::ChecksumMismatch, 1},
        {"reserved S4", good + SRecord(4, 0, 2, {}), ImageFileError::Malformed, 2},
        {"not a record", good + ":00000001FF\n", ImageFileError::Malformed, 2},
        {"type is not a digit", "SX030000FC\n", ImageFileError::Malformed, 1},
        {"not a digit", "S1070000010G0304EE\n", ImageFileError::Malformed, 1},
        {"count longer than the line", "S108000001020304EE\n", ImageFileError::Malformed, 1},
        {"count too small for the address", "S3030000FC\n", ImageFileError::Malformed, 1},
        {"too short", "S1\n", ImageFileError::Malformed, 1},
        {"record count mismatch", good + SRecord(5, 2, 2, {}), ImageFileError::Malformed, 2},
        {"data beyond the image", good + SRecord(3, 0x300000, 4, {1}), ImageFileError::OutsideImage,
         2},
        {"far 32-bit address", SRecord(3, 0xFFFFFFFF, 4, {1, 2}), ImageFileError::OutsideImage, 1},
        {"conflicting values", good + SRecord(1, 3, 2, {5}), ImageFileError::ConflictingData, 2},
        {"header only", SRecord(0, 0, 2, {'H'}) + SRecord(9, 0, 2, {}), ImageFileError::NoData, 0},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> image(FullImage, 0xFF);
        const ImageFileResult r = ParseSRecord(Text(c.text), image);
        EXPECT_EQ(r.error, c.error) << r.message().toStdString();
        EXPECT_EQ(r.line, c.line);
    }
}

// Googletest builds a new fixture for each test, so each one starts with an empty folder and a
// blank image, and no test sees the files of another.
class ImageFileIoTest : public ::testing::Test {
protected:
    // Only joins the names; the file need not exist, which the tests for missing files rely on.
    QString path(const QString& name) const { return m_dir.filePath(name); }
    // Removes the folder and what is in it when the fixture is destroyed, so it must still be
    // writable by then.
    QTemporaryDir m_dir;
    // Written with = and parentheses because braces would be taken as a list of two elements
    // instead of a size and a value.
    std::vector<std::uint8_t> m_image = std::vector<std::uint8_t>(FullImage, 0xFF);
};

TEST_F(ImageFileIoTest, ReadersReportFilesThatCannotBeRead) {
    // A name that does not exist and one that is a folder: both must come back as CannotRead from
    // each of the three readers.
    for (const QString& p : {path("missing.hex"), m_dir.path()}) {
        SCOPED_TRACE(p.toStdString());
        EXPECT_EQ(ExeOpenFile_HEX_RoutAndRT(p, m_image).error, ImageFileError::CannotRead);
        EXPECT_EQ(ExeOpenFile_S19_RoutAndRT(p, m_image).error, ImageFileError::CannotRead);
        EXPECT_EQ(DoOpenFile_BIN_Routine(p, m_image, 0).error, ImageFileError::CannotRead);
    }
    // A file far larger than any object file for the image is refused before it is read.
    QFile huge(path("huge.hex"));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    ASSERT_TRUE(huge.resize(MaxObjectFileSize + 1)); // sparse, costs no disk
    huge.close();
    const ImageFileResult r = ExeOpenFile_HEX_RoutAndRT(path("huge.hex"), m_image);
    EXPECT_EQ(r.error, ImageFileError::CannotRead);
    // CannotRead has several causes, so the text is what shows that the size was the reason.
    EXPECT_TRUE(r.message().contains("too large")) << r.message().toStdString();
}

// What is not a plain file is refused before it is opened: opening a FIFO would wait for a writer
// for ever, and a device may never end.
TEST_F(ImageFileIoTest, ReadersRefuseWhatIsNotAPlainFile) {
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("pipe.hex")), 0600), 0);
    QFile plain(path("plain.hex"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write(":0100000001FE\n:00000001FF\n");
    plain.close();
    // A symbolic link to a plain file counts as what it points to and must be accepted.
    ASSERT_TRUE(QFile::link(path("plain.hex"), path("link.hex")));
    const struct {
        QString path;
        const char* kind; // empty: a plain file, or missing, which the open itself reports
    } cases[] = {
        {path("pipe.hex"), "a FIFO"}, {m_dir.path(), "a folder"}, {"/dev/null", "a device"},
        {path("plain.hex"), ""},      {path("link.hex"), ""},     {path("missing.hex"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // An empty optional means no objection. A missing file gets none either, because the later
        // open reports it better.
        const std::optional<QString> refusal = NotARegularFile(c.path);
        if (*c.kind == '\0') {
            // The streamed text is evaluated only when the expectation fails, which is when
            // refusal holds a value, so the dereference is sound.
            EXPECT_FALSE(refusal.has_value()) << refusal->toStdString();
            continue;
        }
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(*refusal, QStringLiteral("\"%1\" is %2, not a file of data").arg(c.path, c.kind));
        // All three readers run before the loop body is entered. If one of them opened the FIFO,
        // the test would hang here, because nothing ever writes to it.
        for (const ImageFileResult& r : {ExeOpenFile_HEX_RoutAndRT(c.path, m_image),
                                         ExeOpenFile_S19_RoutAndRT(c.path, m_image),
                                         DoOpenFile_BIN_Routine(c.path, m_image, 0)}) {
            EXPECT_EQ(r.error, ImageFileError::CannotRead);
            EXPECT_TRUE(r.message().contains(c.kind)) << r.message().toStdString();
        }
    }
}

TEST_F(ImageFileIoTest, FilesReadInChunksParseAsTheSameTextInMemory) {
    // Well over one read chunk, CRLF lines, so that lines and line ends straddle chunk edges; a
    // fault far into the file carries the same line number either way.
    QByteArray hex = IntelLinear(0x0001);
    QByteArray srec;
    // 0x3000 records of 16 bytes, 45 characters a line in both formats once the HEX lines end in
    // CRLF: 552,960 characters each.
    for (unsigned i = 0; i < 0x3000; ++i) {
        Bytes data(16);
        for (unsigned j = 0; j < 16; ++j)
            data[j] = std::uint8_t(i * 16 + j);
        // The 16-bit offset comes round every 0x1000 records, so the HEX text writes 0x10000 to
        // 0x1FFFF three times. That is no conflict, because the data depends only on the low 8
        // bits of the address. The S2 records have 24-bit addresses and run on to 0x3FFFF.
        hex += IntelData((i * 16) & 0xFFFF, data);
        srec += SRecord(2, 0x10000 + i * 16, 3, data);
    }
    hex.replace("\n", "\r\n");
    // trimmed() takes the line end away, so the file stops in the middle of a line. Address
    // 0x1F000 already holds 0x00, so the 1 is a conflict, and the fault proves that this last line
    // is not dropped.
    const QByteArray unterminated = IntelData(0xF000, {1}).trimmed();
    // The flag is true for Intel HEX. Besides the two complete files there are faults at the very
    // end: an unterminated line, records with bytes missing, and one line of 200,000 characters
    // that the file reader has to piece together.
    const std::vector<std::pair<QByteArray, bool>> texts = {
        {hex + IntelEof(), true},
        {hex + unterminated, true},
        {hex + ":0100000001\r\n", true},
        {hex + QByteArray(200000, 'A') + "\n", true},
        {srec + SRecord(8, 0, 3, {}), false},
        {srec + "S2050000FF\n", false},
    };
    for (const auto& [text, intel] : texts) {
        // Only the tail, where the texts differ; the whole would bury the report.
        SCOPED_TRACE(text.right(12).toStdString());
        // Makes sure the texts stay large, should someone shorten the loop above; a small file
        // could be read in one go and prove nothing.
        ASSERT_GT(text.size(), 512 * 1024);
        ASSERT_TRUE(WriteFile(path("big.obj"), text));
        std::vector<std::uint8_t> fromText(FullImage, 0xFF);
        std::vector<std::uint8_t> fromFile(FullImage, 0xFF);
        const ImageFileResult a =
            intel ? ParseIntelHex(Text(text), fromText) : ParseSRecord(Text(text), fromText);
        const ImageFileResult b = intel ? ExeOpenFile_HEX_RoutAndRT(path("big.obj"), fromFile)
                                        : ExeOpenFile_S19_RoutAndRT(path("big.obj"), fromFile);
        EXPECT_EQ(a.error, b.error);
        EXPECT_EQ(a.line, b.line);
        EXPECT_EQ(a.message(), b.message());
        EXPECT_EQ(a.startAddress, b.startAddress);
        EXPECT_EQ(a.endAddress, b.endAddress);
        // Compared after a fault too, so both ways must also agree on what was written before it.
        EXPECT_TRUE(fromText == fromFile);
    }
}

TEST_F(ImageFileIoTest, FileReadersParseTheirFiles) {
    ASSERT_TRUE(WriteFile(path("a.hex"), IntelData(0x20, {1, 2}) + IntelEof()));
    ASSERT_TRUE(WriteFile(path("a.s19"), SRecord(1, 0x30, 2, {3}) + SRecord(9, 0, 2, {})));
    ImageFileResult r = ExeOpenFile_HEX_RoutAndRT(path("a.hex"), m_image);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.endAddress, 0x21u);
    r = ExeOpenFile_S19_RoutAndRT(path("a.s19"), m_image);
    ASSERT_TRUE(r.ok());
    // Both files went into the same image, so this also shows that the second reader left the
    // bytes of the first in place.
    ExpectImage(m_image, Merge({BytesAt(0x20, {1, 2}), BytesAt(0x30, {3})}));
}

TEST_F(ImageFileIoTest, BinaryReaderPlacesTheFileOrRefusesWhatDoesNotFit) {
    // The explicit length keeps the terminating zero of the literal out of the data.
    const QByteArray data("\x01\x02\x03\x04\x05", 5);
    ASSERT_TRUE(WriteFile(path("f.bin"), data));
    ASSERT_TRUE(WriteFile(path("empty.bin"), {}));

    ImageFileResult r = DoOpenFile_BIN_Routine(path("f.bin"), m_image, 0x1000);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.startAddress, 0x1000u);
    EXPECT_EQ(r.endAddress, 0x1004u);
    ExpectImage(m_image, BytesAt(0x1000, {1, 2, 3, 4, 5}));

    // Exactly to the last byte fits; one byte further does not, and nothing is written.
    std::vector<std::uint8_t> fresh(FullImage, 0xFF);
    // 0x2FFFFB plus five bytes ends at 0x2FFFFF, the last address there is.
    EXPECT_TRUE(DoOpenFile_BIN_Routine(path("f.bin"), fresh, FullImage - 5).ok());
    std::vector<std::uint8_t> untouched(FullImage, 0xFF);
    // One byte too many, a start just past the image, and a start near the top of the 32-bit
    // range.
    for (std::uint32_t at :
         {std::uint32_t(FullImage - 4), std::uint32_t(FullImage), std::uint32_t(0xFFFFFFF0)}) {
        r = DoOpenFile_BIN_Routine(path("f.bin"), untouched, at);
        EXPECT_EQ(r.error, ImageFileError::OutsideImage) << at;
    }
    // An empty map means 0xFF everywhere: none of the three refusals may have written the part
    // that would have fitted.
    ExpectImage(untouched, {});
    // An empty file would fit at any address, yet it is an error, so that a load that brought
    // nothing does not pass for a success.
    EXPECT_EQ(DoOpenFile_BIN_Routine(path("empty.bin"), untouched, 0).error,
              ImageFileError::NoData);
}

TEST_F(ImageFileIoTest, SaveWritesExactlyTheRangeAndReplacesAFile) {
    for (std::size_t i = 0; i < 0x100; ++i)
        m_image[i] = static_cast<std::uint8_t>(i);
    // Far longer than what is saved over it, so a tail left by writing into the old file would
    // show in the size.
    ASSERT_TRUE(WriteFile(path("out.bin"), QByteArray(100000, 'x')));
    // Both ends are saved: 0x10 to 0x1F is 16 bytes.
    const ImageFileResult r = DoSaveToBinaryFile(path("out.bin"), m_image, 0x10, 0x1F);
    ASSERT_TRUE(r.ok()) << r.message().toStdString();
    const QByteArray saved = ReadFile(path("out.bin"));
    // An assertion, because the loop below indexes 16 bytes.
    ASSERT_EQ(saved.size(), 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(std::uint8_t(saved[i]), 0x10 + i);

    // And the saved file loads back through the binary reader.
    std::vector<std::uint8_t> back(FullImage, 0xFF);
    ASSERT_TRUE(DoOpenFile_BIN_Routine(path("out.bin"), back, 0x10).ok());
    EXPECT_TRUE(std::equal(back.begin() + 0x10, back.begin() + 0x20, m_image.begin() + 0x10));
}

TEST_F(ImageFileIoTest, SaveReportsWhatWentWrong) {
    EXPECT_EQ(DoSaveToBinaryFile(path("no/such/folder/out.bin"), m_image, 0, 15).error,
              ImageFileError::CannotWrite);
    EXPECT_EQ(DoSaveToBinaryFile(m_dir.path(), m_image, 0, 15).error, ImageFileError::CannotWrite);
    // FullImage as the last address is one past the image, since the range includes its end.
    EXPECT_EQ(DoSaveToBinaryFile(path("range.bin"), m_image, 0, FullImage).error,
              ImageFileError::CannotWrite);
    EXPECT_EQ(DoSaveToBinaryFile(path("range.bin"), m_image, 5, 4).error,
              ImageFileError::CannotWrite);
    // A bad range must be noticed before the target is created, or an empty file would be left
    // behind.
    EXPECT_FALSE(QFile::exists(path("range.bin")));
}

// A FIFO (or a device: root may replace /dev/null) named as the file to save is refused and
// stays what it is, instead of being replaced by a plain file.
TEST_F(ImageFileIoTest, SaveLeavesFifosAndDevicesInPlace) {
    // The FIFO is there in every run; the device node joins it only where the system lets the test
    // make one.
    std::vector<QString> targets{path("pipe.bin")};
    ASSERT_EQ(::mkfifo(QFile::encodeName(targets[0]), 0600), 0);
    // Only root may make a device node; a copy of /dev/null's in the test's own folder.
    if (::mknod(QFile::encodeName(path("null.bin")), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
        targets.push_back(path("null.bin"));
    for (const QString& target : targets) {
        SCOPED_TRACE(target.toStdString());
        const ImageFileResult r = DoSaveToBinaryFile(target, m_image, 0, 15);
        EXPECT_EQ(r.error, ImageFileError::CannotWrite);
        EXPECT_TRUE(r.message().contains(QStringLiteral("not a file of data")))
            << r.message().toStdString();
        // Looks at the target again after the refusal: an error code alone would not show that the
        // node is still what it was.
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
        EXPECT_FALSE(S_ISREG(info.st_mode));
    }
}

TEST_F(ImageFileIoTest, SaveThatRunsOutOfSpaceKeepsTheOldFile) {
    // A file-size limit makes the write fail part-way, as a full disk would.
    ASSERT_TRUE(WriteFile(path("keep.bin"), QByteArray("old contents")));
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, whose default action ends the process. Ignored, it lets
    // the write fail with an error that the save can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old;
    // Only the soft limit is lowered, so that an ordinary user may raise it again afterwards.
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // 65,536 bytes against a limit of 4,096, so the failure comes after part of the data could be
    // written.
    const ImageFileResult r = DoSaveToBinaryFile(path("keep.bin"), m_image, 0, 0xFFFF);
    // Limit and signal handler hold for the whole process, so both are put back before any result
    // is checked; otherwise later tests, and output sent to a file, would suffer.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(r.error, ImageFileError::CannotWrite);
    EXPECT_EQ(ReadFile(path("keep.bin")), QByteArray("old contents"));
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files).size(), 1); // no temporary left over
}

// Runs the attempt as a user to whom permissions apply: in this process, or, when the tests run
// as root (who may write anywhere), in a child process that has given up root for the user
// "nobody". Returns the attempt's result (0 to 99), or nullopt when root could not be given up.
std::optional<int> AsUnprivileged(const std::function<int()>& attempt) {
    // An ordinary user is already bound by permissions, so no child is needed.
    if (geteuid() != 0)
        return attempt();
    constexpr uid_t FallbackNobody = 65534;
    // The entry lives in storage owned by the C library, so its two ids are copied out straight
    // away.
    const passwd* nobody = getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : FallbackNobody;
    const gid_t gid = nobody ? nobody->pw_gid : FallbackNobody;
    // Outside the 0 to 99 an attempt may return, so the parent can tell a failed drop from a
    // result.
    constexpr int CannotDrop = 100;
    // Giving up root cannot be undone, so a child does it and the tests that follow keep their
    // rights.
    const pid_t child = fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        // The order matters: once setuid() has succeeded, the process may no longer change its
        // groups. The last test catches a "nobody" that is itself user 0.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || geteuid() == 0)
            _exit(CannotDrop);
        // _exit() ends the child on the spot. Returning would carry on with a second copy of the
        // test run, which would also remove the shared temporary folder.
        _exit(attempt());
    }
    int status = 0;
    // A child killed by a signal has no exit status, so it too counts as no answer.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == CannotDrop)
        return std::nullopt;
    return WEXITSTATUS(status);
}

TEST_F(ImageFileIoTest, SaveIntoAFolderWithoutPermission) {
    // Folders anyone may enter, one of them writable by anyone: the save fails for want of the
    // permission and for nothing else.
    const QFile::Permissions enter = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                     QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    const QFile::Permissions writeAll = QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("locked"));
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("open"));
    // The folder above must let others pass as well, or the child would reach neither subfolder
    // and both saves would fail for the wrong reason.
    ASSERT_TRUE(QFile::setPermissions(m_dir.path(), enter | QFile::WriteOwner));
    // Without write permission even for the owner, so that the save is refused too when the tests
    // run as an ordinary user who owns the folder.
    ASSERT_TRUE(QFile::setPermissions(path("locked"), enter));
    ASSERT_TRUE(QFile::setPermissions(path("open"), enter | writeAll));

    // The error code travels as a small number, because an exit status is all that comes back from
    // a child process.
    const auto save = [this](const QString& file) {
        return AsUnprivileged(
            [&] { return static_cast<int>(DoSaveToBinaryFile(path(file), m_image, 0, 15).error); });
    };
    // The control: it must succeed, which shows that the user can reach the folders and that the
    // other failure is about the permission.
    const std::optional<int> open = save(QStringLiteral("open/out.bin"));
    const std::optional<int> locked = save(QStringLiteral("locked/out.bin"));
    // Given back before anything can end the test, so that the temporary folder can be removed.
    QFile::setPermissions(path("locked"), enter | QFile::WriteOwner);
    if (!open || !locked)
        GTEST_SKIP() << "running as root, and root could not be given up for \"nobody\"";
    EXPECT_EQ(*open, static_cast<int>(ImageFileError::None));
    EXPECT_EQ(*locked, static_cast<int>(ImageFileError::CannotWrite));
    EXPECT_FALSE(QFile::exists(path("locked/out.bin")));
    EXPECT_EQ(QDir(path("locked")).entryList(QDir::Files | QDir::Hidden).size(), 0)
        << "no temporary left over";
}
