/*
 * Canonical bytes come from one recursive pass over a parsed JSON value; a separate pass over the
 * raw text finds what those bytes would hide. Append() sends texts and member names through
 * AppendString() and numbers through WholeNumber(), and gives up at the first thing it cannot
 * spell. AmbiguityScanner reads the text itself, because repeated members and spellings such as
 * 1.0 can no longer be seen in a QJsonValue. It moves one cursor forward, keeps the path to the
 * current value and stops at the first problem. Equal canonical bytes therefore do not prove that
 * a text was unambiguous; that takes both passes.
 */
#include "CanonicalJson.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace corvex {

namespace {

constexpr char HexDigitsLower[] = "0123456789abcdef";
constexpr char16_t FirstPrintable = 0x20;

// Writes one code point as one to four UTF-8 bytes, the lead byte giving the length and each later
// byte carrying six bits. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C,
// so E2 82 AC. Surrogates are not checked for here; the caller has to pair or replace them first.
template <typename Bytes> void AppendUtf8(Bytes& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// AppendJsonString into either kind of bytes: the station service writes std::string, the
// canonical form QByteArray.
template <typename Bytes> void AppendStringTo(Bytes& out, QStringView text) {
    out += '"';
    const char16_t* p = text.utf16();
    const char16_t* const end = p + text.size();
    for (; p != end; ++p) {
        // Most texts are plain ASCII: a run of it goes in at once.
        const char16_t* plain = p;
        // The run ends at the first unit that needs an escape or more than one byte. 0x7F ends it
        // too, but needs no escape: it falls through to AppendUtf8() and goes out as a single
        // byte.
        while (plain != end && *plain >= FirstPrintable && *plain < 0x7F && *plain != u'"' &&
               *plain != u'\\')
            ++plain;
        if (plain != p) {
            // The old size is kept as an index because resize() may move the buffer. Each unit of
            // the run is below 0x7F, so narrowing it to one byte in the copy loses nothing.
            const auto at = out.size();
            out.resize(at + (plain - p));
            std::copy(p, plain, out.data() + at);
            p = plain;
            if (p == end)
                break;
        }
        const char16_t c = *p;
        // The continue in each case belongs to the for loop, so a short escape skips the code
        // after the switch. Anything without a short form breaks out and is dealt with there.
        switch (c) {
        case u'"':
            out += "\\\"";
            continue;
        case u'\\':
            out += "\\\\";
            continue;
        case u'\b':
            out += "\\b";
            continue;
        case u'\t':
            out += "\\t";
            continue;
        case u'\n':
            out += "\\n";
            continue;
        case u'\f':
            out += "\\f";
            continue;
        case u'\r':
            out += "\\r";
            continue;
        default:
            break;
        }
        if (c < FirstPrintable) {
            out += "\\u00";
            out += HexDigitsLower[c >> 4];
            out += HexDigitsLower[c & 0xF];
        } else if (QChar::isHighSurrogate(c) && p + 1 != end && QChar::isLowSurrogate(p[1])) {
            // The two halves make one code point and one four-byte sequence: D83D DE00 is U+1F600,
            // written F0 9F 98 80. The extra step over p[1] keeps the low half from being taken
            // for a lone one in the next round.
            AppendUtf8(out, QChar::surrogateToUcs4(c, p[1]));
            ++p;
        } else if (QChar::isSurrogate(c)) {
            // Reached through the public AppendJsonString() only. On the canonical path
            // AppendString() has already refused a text with a lone half.
            AppendUtf8(out, QChar::ReplacementCharacter);
        } else {
            AppendUtf8(out, c);
        }
    }
    out += '"';
}

// Only a text whose surrogates all pair has a UTF-8 form, and so canonical bytes (QString::toUtf8
// writes a lone half as "?", so three different texts would give the same bytes).
bool AppendString(QByteArray& out, const QString& text) {
    // The whole text is tested before a byte is written, so a refused text leaves out as it was.
    // Member names come through here as well as values.
    if (!text.isValidUtf16())
        return false;
    AppendJsonString(out, text);
    return true;
}

// Recursive over arrays and objects. On false, out keeps whatever was written up to that point, so
// the caller must throw it away, as CanonicalJson() does.
bool Append(QByteArray& out, const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        return true;
    case QJsonValue::Bool:
        out += value.toBool() ? "true" : "false";
        return true;
    case QJsonValue::Double: {
        // The number is spelled from its value and not from its text: 1e3 in the source comes out
        // as 1000, and minus zero as 0.
        const std::optional<qint64> number = WholeNumber(value);
        if (!number)
            return false;
        out += QByteArray::number(*number);
        return true;
    }
    case QJsonValue::String:
        return AppendString(out, value.toString());
    case QJsonValue::Array: {
        out += '[';
        bool first = true;
        for (const QJsonValue& item : value.toArray()) {
            if (!first)
                out += ',';
            first = false;
            if (!Append(out, item))
                return false;
        }
        out += ']';
        return true;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        // The order differs from code-point order above the surrogates: U+1F600 starts with the
        // unit 0xD83D and so sorts before U+FF5E. Sorting by UTF-8 bytes would reverse the two and
        // give another digest.
        QStringList keys = object.keys();
        // QString orders by UTF-16 code units, as the canonical form asks.
        std::sort(keys.begin(), keys.end());
        out += '{';
        bool first = true;
        for (const QString& key : keys) {
            if (!first)
                out += ',';
            first = false;
            if (!AppendString(out, key))
                return false;
            out += ':';
            if (!Append(out, object.value(key)))
                return false;
        }
        out += '}';
        return true;
    }
    }
    return false;
}

// Walks a JSON text as it stands, in the grammar QJsonDocument reads, and keeps the place of the
// value it is in, so that what the canonical form would hide can be named.
class AmbiguityScanner {
public:
    // Keeps pointers into text and no copy, so text must outlive the scanner.
    explicit AmbiguityScanner(const QByteArray& text)
        : m_begin(text.constData()), m_end(text.constData() + text.size()), m_at(m_begin) {}

    // The bool results of the walk just tell it to stop; what was found travels in m_problem,
    // which stays empty for an unambiguous text.
    std::optional<QString> run() {
        // QJsonDocument passes over a byte order mark; it is no part of the content.
        static constexpr char Bom[] = "\xEF\xBB\xBF";
        if (m_end - m_at >= 3 && std::memcmp(m_at, Bom, 3) == 0)
            m_at += 3;
        skipSpace();
        if (value(0))
            skipSpace();
        return m_problem;
    }

private:
    // Deeper than QJsonDocument reads; keeps the walk's stack bounded whatever it is given.
    static constexpr int MaxDepth = 2048;
    static constexpr int SurrogateEscapeBytes = 6; // \uXXXX

    // One step of a place: a member name, or a list index when index >= 0.
    struct Step {
        QString name;
        qsizetype index = -1;
    };

    // Joins the steps into one path: image, ranges, index 1 and end give image.ranges[1].end. A
    // dot goes before a name when something already precedes it, and an index is attached
    // directly.
    QString place() const {
        QString where;
        for (const Step& step : m_place) {
            if (step.index >= 0)
                where += QStringLiteral("[%1]").arg(step.index);
            else
                where += (where.isEmpty() ? QString() : QStringLiteral(".")) + step.name;
        }
        return where;
    }

    // Keeps the first problem and returns false in every case, so a caller can end its own step
    // with return fail(...).
    bool fail(const QString& problem) {
        if (!m_problem)
            m_problem = problem;
        return false;
    }
    bool failAtPlace(const QString& what) {
        // Both texts go into one arg() call, which fills the places in a single pass. A member
        // name containing %2 is therefore not taken for a placeholder.
        return fail(QStringLiteral("\"%1\" %2").arg(place(), what));
    }
    // Not expected after QJsonDocument read the text; said rather than walked past.
    bool unreadable() {
        return fail(
            QStringLiteral("its JSON text cannot be followed at byte %1").arg(m_at - m_begin));
    }

    void skipSpace() {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r'))
            ++m_at;
    }
    // Steps over c only when it is the next character after white space. Otherwise the cursor
    // rests on the character found, so a caller can try ',' and then the closing bracket.
    bool take(char c) {
        skipSpace();
        if (m_at == m_end || *m_at != c)
            return false;
        ++m_at;
        return true;
    }

    bool value(int depth) {
        // Each nested object or array adds one to depth. Checking before going down ends the
        // recursion with a message instead of running out of stack.
        if (depth > MaxDepth)
            return fail(QStringLiteral("its JSON text nests deeper than %1 levels").arg(MaxDepth));
        skipSpace();
        if (m_at == m_end)
            return unreadable();
        switch (*m_at) {
        case '{':
            return object(depth);
        case '[':
            return array(depth);
        case '"': {
            std::optional<char16_t> half;
            // A value is checked without being decoded, hence the nullptr. When string() fails
            // without setting half, it has already recorded the problem itself, so plain false is
            // enough.
            if (!string(nullptr, &half))
                return half ? failAtPlace(QStringLiteral("holds %1").arg(HalfPair(*half))) : false;
            return true;
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    bool literal(const char* word) {
        const auto length = static_cast<qsizetype>(std::strlen(word));
        if (m_end - m_at < length || std::memcmp(m_at, word, static_cast<std::size_t>(length)) != 0)
            return unreadable();
        m_at += length;
        return true;
    }

    bool object(int depth) {
        ++m_at; // {
        // The empty object is handled before the loop, whose body insists on a member. That also
        // makes a comma directly before the closing brace unreadable.
        if (take('}'))
            return true;
        QSet<QString> names;
        do {
            skipSpace();
            QString name;
            std::optional<char16_t> half;
            if (m_at == m_end || *m_at != '"')
                return unreadable();
            if (!string(&name, &half)) {
                if (!half)
                    return false;
                // The bad name has not been added to the path yet, so this place is the object
                // around it, empty at the top level.
                const QString where = place();
                return fail(where.isEmpty()
                                ? QStringLiteral("a member name holds %1").arg(HalfPair(*half))
                                : QStringLiteral("a member name in \"%1\" holds %2")
                                      .arg(where, HalfPair(*half)));
            }
            // Pushed before the duplicate test so that the message names the repeated member
            // itself. A failure leaves the step on the path, which does no harm because the walk
            // ends there.
            m_place.push_back({name, -1});
            if (names.contains(name))
                return failAtPlace(QStringLiteral("appears twice"));
            names.insert(name);
            if (!take(':'))
                return unreadable();
            if (!value(depth + 1))
                return false;
            m_place.pop_back();
        } while (take(','));
        return take('}') || unreadable();
    }

    bool array(int depth) {
        ++m_at; // [
        if (take(']'))
            return true;
        // One step serves the whole array. Its index is raised after each value, so it is 1 while
        // the second item is being read.
        m_place.push_back({QString(), 0});
        do {
            if (!value(depth + 1))
                return false;
            ++m_place.back().index;
        } while (take(','));
        m_place.pop_back();
        return take(']') || unreadable();
    }

    static QString HalfPair(char16_t unit) {
        return QStringLiteral("\\u%1, half of a surrogate pair")
            .arg(static_cast<uint>(unit), 4, 16, QLatin1Char('0'));
    }

    static int HexValue(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // The code unit of a \uXXXX escape at at; nullopt when there is none.
    std::optional<char16_t> escapedUnit(const char* at) const {
        // The length is tested first, so the six bytes can be read. This matters after a high
        // half, where the cursor may already be at the end of the text.
        if (m_end - at < SurrogateEscapeBytes || at[0] != '\\' || at[1] != 'u')
            return std::nullopt;
        char16_t unit = 0;
        for (int i = 2; i < SurrogateEscapeBytes; ++i) {
            const int digit = HexValue(at[i]);
            if (digit < 0)
                return std::nullopt;
            // Each digit shifts the earlier ones up by four bits: 00e9 runs through 0, 0, 14 and
            // 14 * 16 + 9 = 233, which is U+00E9.
            unit = static_cast<char16_t>(unit * 16 + digit);
        }
        return unit;
    }

    static QChar Unescaped(char escaped) {
        switch (escaped) {
        case 'b':
            return u'\b';
        case 'f':
            return u'\f';
        case 'n':
            return u'\n';
        case 'r':
            return u'\r';
        case 't':
            return u'\t';
        default:
            return QChar::fromLatin1(escaped); // " \ /
        }
    }

    // A string from its opening quote on. With decoded it is decoded as QJsonDocument decodes
    // it; false with half set at an escaped surrogate that has no other half.
    bool string(QString* decoded, std::optional<char16_t>* half) {
        ++m_at; // "
        // Start of the raw bytes not yet decoded. A run ends at a backslash or a quote, bytes that
        // never occur inside a multi-byte UTF-8 sequence, so fromUtf8() does not get half a
        // character.
        const char* run = m_at;
        const auto flush = [&](const char* until) {
            if (decoded && until > run)
                *decoded += QString::fromUtf8(run, until - run);
        };
        while (m_at < m_end && *m_at != '"') {
            if (*m_at != '\\') {
                ++m_at;
                continue;
            }
            flush(m_at);
            if (m_end - m_at < 2)
                return unreadable();
            const char escaped = m_at[1];
            if (escaped != 'u') {
                if (decoded)
                    *decoded += Unescaped(escaped);
                // Both bytes are skipped together, so an escaped quote does not end the string.
                m_at += 2;
                run = m_at;
                continue;
            }
            const std::optional<char16_t> unit = escapedUnit(m_at);
            if (!unit)
                return unreadable();
            m_at += SurrogateEscapeBytes;
            // A low half met here has no partner, since a high half before it would have consumed
            // it below.
            if (QChar::isLowSurrogate(*unit)) {
                *half = *unit;
                return false;
            }
            if (QChar::isHighSurrogate(*unit)) {
                const std::optional<char16_t> low = escapedUnit(m_at);
                if (!low || !QChar::isLowSurrogate(*low)) {
                    *half = *unit;
                    return false;
                }
                m_at += SurrogateEscapeBytes;
                if (decoded) {
                    *decoded += QChar(*unit);
                    *decoded += QChar(*low);
                }
            } else if (decoded) {
                *decoded += QChar(*unit);
            }
            run = m_at;
        }
        if (m_at == m_end)
            return unreadable();
        flush(m_at);
        ++m_at; // "
        return true;
    }

    // JSON readers differ on what 1.0, 1e0 or -0 is (a whole number, a fraction, minus zero), and
    // the canonical form writes each as 1 or 0: only plain whole digits are one-to-one with it.
    bool number() {
        const char* start = m_at;
        // Takes in whatever characters a number may contain and leaves its form to the test below.
        // The '\0' test is needed because strchr() also finds the terminating zero of its list.
        while (m_at < m_end && *m_at != '\0' && std::strchr("+-0123456789.eE", *m_at))
            ++m_at;
        if (m_at == start)
            return unreadable();
        const QByteArray token(start, m_at - start);
        const bool negative = token.startsWith('-');
        const QByteArray digits = negative ? token.mid(1) : token;
        // 0, 7 and -12 pass. -0 fails on its sign, 007 on its leading zero, and 1.0 and 1e0 on a
        // character that is no digit.
        const bool plain = !digits.isEmpty() &&
                           std::all_of(digits.begin(), digits.end(),
                                       [](char c) { return c >= '0' && c <= '9'; }) &&
                           (digits == "0" ? !negative : !digits.startsWith('0'));
        if (!plain)
            return failAtPlace(
                QStringLiteral("is written %1, which is not a whole number in plain decimal digits")
                    .arg(QString::fromLatin1(token)));
        constexpr qsizetype LimitDigits = 16; // 9007199254740991
        // The length is tested first because toLongLong() returns 0 for a number too large for it,
        // which would then pass the limit. Sixteen digits always fit. The sign is left out, as the
        // limit is the same both ways.
        if (digits.size() > LimitDigits || digits.toLongLong() > CanonicalIntegerLimit)
            return failAtPlace(QStringLiteral("is %1, beyond the whole numbers from -%2 to %2")
                                   .arg(QString::fromLatin1(token))
                                   .arg(CanonicalIntegerLimit));
        return true;
    }

    // Kept for the byte offsets in messages; they count from the start of the text, including a
    // byte order mark.
    const char* m_begin;
    const char* m_end;
    const char* m_at;
    std::vector<Step> m_place;
    std::optional<QString> m_problem;
};

} // namespace

void AppendJsonString(std::string& out, QStringView text) {
    AppendStringTo(out, text);
}

void AppendJsonString(QByteArray& out, QStringView text) {
    AppendStringTo(out, text);
}

std::optional<QByteArray> CanonicalJson(const QJsonValue& value) {
    QByteArray out;
    // A failed Append() leaves partial bytes behind; they are dropped here, so no caller sees half
    // a canonical form.
    if (!Append(out, value))
        return std::nullopt;
    return out;
}

std::optional<qint64> WholeNumber(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // Infinity equals its own trunc(), so it needs the isfinite() test. 2^53 itself is refused
    // because 2^53 + 1 rounds to the same double. Within the limit the cast below is exact.
    if (!std::isfinite(d) || std::trunc(d) != d ||
        std::fabs(d) > static_cast<double>(CanonicalIntegerLimit))
        return std::nullopt;
    return static_cast<qint64>(d);
}

std::optional<QString> AmbiguousJson(const QByteArray& text) {
    return AmbiguityScanner(text).run();
}

} // namespace corvex
