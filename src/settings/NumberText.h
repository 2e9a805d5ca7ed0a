// The integer conversion behind every number the operator types (serial-number edits, gain,
// address, BIN offset): leading blanks, an optional sign, then decimal digits or hexadecimal
// digits after "$", "x", "X", "0x" or "0X". Every caller goes through this one family so that a
// text means the same number everywhere.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace corvex {

enum class IntRange {
    // Decimal -2,147,483,648..2,147,483,647; hexadecimal any 32-bit value.
    Integer,
    // As Integer, but positive decimal up to 4,294,967,295: the serial-number and address edits
    // show their 32-bit values in unsigned decimal ("S/N Decimal Display"), and every text they
    // show must read back as the same number.
    Unsigned32,
    // Decimal the full signed 64-bit range; hexadecimal any 64-bit value.
    Int64,
};

// The number in text, or nullopt when the text is not a valid integer in the range. A
// hexadecimal text gives the unsigned value of its digits (0xFFFFFFFF is 4,294,967,295 in the
// 32-bit ranges); in the 64-bit range values above the signed maximum wrap to negative, as the
// caller keeps only the low bits anyway. A sign applies to either form.
std::optional<std::int64_t> StrToInt(const QString& text, IntRange range = IntRange::Integer);

// The low 32 bits of a converted number, the way the setup values keep it.
inline std::uint32_t Low32(std::int64_t value) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
}

// StrToInt, keeping the low 32 bits.
std::optional<std::uint32_t> StrToUInt32(const QString& text, IntRange range = IntRange::Integer);

// The conversion-error text the operator sees: "'%s' is not a valid integer value".
QString InvalidIntegerMessage(const QString& text);

// The "%0.Nx" format of the log lines and views: upper-case hexadecimal digits, zero-padded to
// at least `digits`.
QString HexDigits(std::uint64_t value, int digits);

// "0x" and HexDigits: how the program writes addresses and checksums everywhere.
QString HexNumber(std::uint64_t value, int digits);

// "0x%0.8x": "0x" and at least eight upper-case hexadecimal digits.
QString Hex8Text(std::uint32_t value);

} // namespace corvex
