// The integer conversion of typed numbers. Overflow is checked on the magnitude while the digits
// are read, so no text, however long, can wrap silently.
#include "NumberText.h"

#include <limits>

namespace corvex {

namespace {

constexpr std::uint64_t Max32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t MaxInt32 = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t MaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t Max64 = std::numeric_limits<std::uint64_t>::max();

int HexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// Largest magnitude a positive decimal text may have in the range; negative decimals may go one
// further (the two's-complement minimum).
std::uint64_t DecimalLimit(IntRange range) {
    switch (range) {
    case IntRange::Integer:
        return MaxInt32;
    case IntRange::Unsigned32:
        return Max32;
    case IntRange::Int64:
        return MaxInt64;
    }
    return MaxInt32;
}

std::uint64_t NegativeDecimalLimit(IntRange range) {
    switch (range) {
    case IntRange::Integer:
    case IntRange::Unsigned32:
        return MaxInt32 + 1;
    case IntRange::Int64:
        return MaxInt64 + 1;
    }
    return MaxInt32 + 1;
}

std::uint64_t HexLimit(IntRange range) {
    return range == IntRange::Int64 ? Max64 : Max32;
}

} // namespace

std::optional<std::int64_t> StrToInt(const QString& text, IntRange range) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    bool hex = false;
    if (i < n && text[i] == u'$') {
        hex = true;
        ++i;
    } else if (i < n && (text[i] == u'x' || text[i] == u'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    if (i >= n)
        return std::nullopt; // nothing, a bare sign or a prefix without digits

    const unsigned base = hex ? 16 : 10;
    const std::uint64_t limit =
        hex ? HexLimit(range) : (negative ? NegativeDecimalLimit(range) : DecimalLimit(range));
    std::uint64_t magnitude = 0;
    for (; i < n; ++i) {
        const int d = HexDigit(text[i]);
        if (d < 0 || static_cast<unsigned>(d) >= base)
            return std::nullopt;
        if (magnitude > (limit - static_cast<std::uint64_t>(d)) / base)
            return std::nullopt;
        magnitude = magnitude * base + static_cast<std::uint64_t>(d);
    }
    // Two's complement on the unsigned magnitude: exact for every value the limits let through,
    // and the wrap the 64-bit hexadecimal form asks for.
    const std::uint64_t bits = negative ? (~magnitude + 1) : magnitude;
    return static_cast<std::int64_t>(bits);
}

std::optional<std::uint32_t> StrToUInt32(const QString& text, IntRange range) {
    const auto value = StrToInt(text, range);
    if (!value)
        return std::nullopt;
    return Low32(*value);
}

QString InvalidIntegerMessage(const QString& text) {
    return QStringLiteral("'%1' is not a valid integer value").arg(text);
}

QString HexDigits(std::uint64_t value, int digits) {
    return QString::number(value, 16).toUpper().rightJustified(digits, u'0');
}

QString HexNumber(std::uint64_t value, int digits) {
    return QStringLiteral("0x") + HexDigits(value, digits);
}

QString Hex8Text(std::uint32_t value) {
    return HexNumber(value, 8);
}

} // namespace corvex
