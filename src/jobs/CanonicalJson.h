// The canonical form of a JSON value that a job's digest is computed over: object members sorted
// by their names (UTF-16 code units), no whitespace at all, strings in UTF-8 with only the
// escapes JSON requires (", \, and control characters; \b \t \n \f \r in their short forms, the
// others as \u00xx with lower-case digits), numbers as whole decimal numbers. It is the JSON
// Canonicalization Scheme (RFC 8785) for documents whose numbers are all whole, so that the
// digest can be checked with any JSON library that can sort keys and write compact JSON.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <optional>

namespace corvex {

// Whole numbers beyond this are refused: JSON readers that keep numbers as doubles could not
// carry them exactly.
inline constexpr qint64 CanonicalIntegerLimit = (qint64{1} << 53) - 1;

// The canonical bytes of value; nullopt when it holds a number that is not a whole number
// within ±CanonicalIntegerLimit.
std::optional<QByteArray> CanonicalJson(const QJsonValue& value);

// The number value holds; nullopt when it is not a number, not a whole number or beyond
// ±CanonicalIntegerLimit (the numbers the canonical form can carry).
std::optional<qint64> WholeNumber(const QJsonValue& value);

} // namespace corvex
