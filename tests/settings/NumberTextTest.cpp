// The typed-number conversion: prefixes, signs, blanks, range limits and the widened decimal
// range of the serial-number edits.
#include "NumberText.h"

#include <gtest/gtest.h>

using namespace corvex;

namespace {

// Runs a table of typed texts through StrToInt, each with a range and the expected number, or no
// value where the text must be rejected. Further tests check the reduction to 32 bits, the error
// message and the eight-digit hexadecimal text.
struct Case {
    const char* text;
    IntRange range;
    std::optional<std::int64_t> expected;
};

// googletest finds this overload through the namespace of Case and uses it to show the failing
// text; without it the parameter would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << c.text << "\" range " << static_cast<int>(c.range);
}

class StrToIntTest : public ::testing::TestWithParam<Case> {};

// The range limits decimals and hexadecimals differently. Integer stops decimals at 2147483647 but
// takes 0xFFFFFFFF as 4294967295, not -1. Unsigned32 raises only the upper decimal limit, and
// Int64 reads sixteen hexadecimal digits as a bit pattern, so all F gives -1.
constexpr auto I = IntRange::Integer;
constexpr auto U = IntRange::Unsigned32;
constexpr auto L = IntRange::Int64;
constexpr std::nullopt_t Bad = std::nullopt;

// Leading spaces are skipped, but a tab, a trailing space or a space after the sign makes the text
// invalid. A sign goes before the prefix, and leading zeros do not count towards the hexadecimal
// limit.
const Case Cases[] = {
    // Decimal, blanks and signs.
    {"0", I, 0},
    {"31", I, 31},
    {"   4096", I, 4096},
    {"+17", I, 17},
    {"-17", I, -17},
    {" -0", I, 0},
    {"2147483647", I, 2147483647},
    {"2147483648", I, Bad},
    {"-2147483648", I, -2147483648LL},
    {"-2147483649", I, Bad},
    {"007", I, 7},
    // Hexadecimal after every prefix, either case of digits.
    {"$1F", I, 31},
    {"x1f", I, 31},
    {"X1F", I, 31},
    {"0x1F", I, 31},
    {"0X1f", I, 31},
    {"  0x0000FFF0", I, 0xFFF0},
    {"-$10", I, -16},
    {"+0x10", I, 16},
    {"0x80000000", I, 0x80000000LL},
    {"0xFFFFFFFF", I, 0xFFFFFFFFLL},
    {"0x100000000", I, Bad},
    {"0x000000001", I, 1},
    // Texts that are not numbers.
    {"", I, Bad},
    {"   ", I, Bad},
    {"-", I, Bad},
    {"+", I, Bad},
    {"0x", I, Bad},
    {"$", I, Bad},
    {"x", I, Bad},
    {"- 5", I, Bad},
    {"12 ", I, Bad},
    {"1e3", I, Bad},
    {"0x1G", I, Bad},
    {"1F", I, Bad},
    {"0x-1", I, Bad},
    {"\t5", I, Bad},
    {"１２", I, Bad}, // full-width digits are not digits here
    {"99999999999999999999999", I, Bad},
    // Serial-number edits: decimal up to the 32-bit maximum, hexadecimal unchanged.
    {"2147483648", U, 2147483648LL},
    {"4294967295", U, 4294967295LL},
    {"4294967296", U, Bad},
    {"-2147483648", U, -2147483648LL},
    {"-2147483649", U, Bad},
    {"0xFFFFFFFF", U, 0xFFFFFFFFLL},
    {"0x", U, Bad},
    // The 64-bit reading of "S/N Decimal Display".
    {"9223372036854775807", L, 9223372036854775807LL},
    {"9223372036854775808", L, Bad},
    {"-9223372036854775808", L, std::numeric_limits<std::int64_t>::min()},
    {"0xFFFFFFFFFFFFFFFF", L, -1},
    {"0x10000000000000000", L, Bad},
    {"0x123456789", L, 0x123456789LL},
};

// Without a name function the tests are numbered by row, so inserting a row renumbers those after
// it.
INSTANTIATE_TEST_SUITE_P(Table, StrToIntTest, ::testing::ValuesIn(Cases));

} // namespace

TEST_P(StrToIntTest, ConvertsOrRejects) {
    const Case& c = GetParam();
    EXPECT_EQ(StrToInt(QString::fromUtf8(c.text), c.range), c.expected);
}

TEST(NumberTextTest, Low32KeepsTheBitPattern) {
    EXPECT_EQ(StrToUInt32("-1"), 0xFFFFFFFFu);
    EXPECT_EQ(StrToUInt32("0x80000000"), 0x80000000u);
    EXPECT_EQ(StrToUInt32("2147483648", IntRange::Unsigned32), 0x80000000u);
    // The default range is the narrow one: the same text passes only when Unsigned32 is asked for.
    EXPECT_FALSE(StrToUInt32("2147483648").has_value());
    EXPECT_EQ(Low32(0x123456789LL), 0x23456789u);
}

TEST(NumberTextTest, MessagesAndHexText) {
    EXPECT_EQ(InvalidIntegerMessage("0x"), "'0x' is not a valid integer value");
    EXPECT_EQ(InvalidIntegerMessage(""), "'' is not a valid integer value");
    EXPECT_EQ(Hex8Text(0x1F), "0x0000001F");
    EXPECT_EQ(Hex8Text(0xABCDEF12u), "0xABCDEF12");
}
