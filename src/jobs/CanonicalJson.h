// The canonical form of a JSON value that a job's digest is computed over: object members sorted
// by their names (UTF-16 code units), no whitespace at all, strings in UTF-8 with only the
// escapes JSON requires (", \, and control characters; \b \t \n \f \r in their short forms, the
// others as \u00xx with lower-case digits), numbers as whole decimal numbers. It is the JSON
// Canonicalization Scheme (RFC 8785) for documents whose numbers are all whole, so that the
// digest can be checked with any JSON library that can sort keys and write compact JSON.
//
// The form is one-to-one only for texts that spell every value one way: a reader keeps one of two
// members of the same name, drops half a surrogate pair and reads 1.0 and 1 alike, so the digest
// would cover something other than what the text says. AmbiguousJson finds such texts.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QStringView>
#include <optional>
#include <string>

namespace corvex {

// Whole numbers beyond this are refused: JSON readers that keep numbers as doubles could not
// carry them exactly.
inline constexpr qint64 CanonicalIntegerLimit = (qint64{1} << 53) - 1;

// The canonical bytes of value; nullopt when it holds a number that is not a whole number
// within ±CanonicalIntegerLimit or a text with half a surrogate pair (which has no UTF-8 form).
std::optional<QByteArray> CanonicalJson(const QJsonValue& value);

// text as a JSON string in UTF-8, appended to out: quoted, with the canonical form's escapes
// (so every control character is escaped and the string is always one line) and nothing else
// escaped. Half a surrogate pair, which has no UTF-8 form, is written as U+FFFD; CanonicalJson
// refuses such a text instead.
void AppendJsonString(std::string& out, QStringView text);
void AppendJsonString(QByteArray& out, QStringView text);

// The first thing in a JSON text (one QJsonDocument has read) that its canonical form would hide,
// named by its place in the document ("settings.SNEdit", "image.ranges[1].end"): a member name
// twice in one object (compared after unescaping), an escaped half of a surrogate pair, a number
// not written in plain whole digits (1.0, 1e0, -0) or beyond ±CanonicalIntegerLimit. nullopt when
// the text is one-to-one with its canonical form.
std::optional<QString> AmbiguousJson(const QByteArray& text);

// The number value holds; nullopt when it is not a number, not a whole number or beyond
// ±CanonicalIntegerLimit (the numbers the canonical form can carry).
std::optional<qint64> WholeNumber(const QJsonValue& value);

} // namespace corvex
