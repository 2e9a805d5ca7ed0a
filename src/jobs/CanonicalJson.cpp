/*
 * Turns a JSON value into one fixed byte sequence by walking it recursively and adding to a single
 * output buffer. The recursive step picks the form by value type, sends strings and member names
 * through the escaper, and takes numbers through the same whole-number test that callers can use
 * on their own. The first number that fails the test ends the whole walk, and the bytes gathered
 * so far are dropped.
 */
#include "CanonicalJson.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace corvex {

namespace {

constexpr char HexDigitsLower[] = "0123456789abcdef";
constexpr char16_t FirstPrintable = 0x20;

void AppendString(QByteArray& out, const QString& text) {
    out += '"';
    QString plain;
    // Plain text waits in a buffer, so it has to go out before each escape and once more after the
    // loop; otherwise characters would change order or the tail after the last escape would be
    // lost.
    const auto flush = [&] {
        out += plain.toUtf8();
        plain.clear();
    };
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const char* shortForm = nullptr;
        switch (u) {
        case u'"':
            shortForm = "\\\"";
            break;
        case u'\\':
            shortForm = "\\\\";
            break;
        case u'\b':
            shortForm = "\\b";
            break;
        case u'\t':
            shortForm = "\\t";
            break;
        case u'\n':
            shortForm = "\\n";
            break;
        case u'\f':
            shortForm = "\\f";
            break;
        case u'\r':
            shortForm = "\\r";
            break;
        default:
            break;
        }
        if (shortForm) {
            flush();
            out += shortForm;
        } else if (u < FirstPrintable) {
            flush();
            out += "\\u00";
            out += HexDigitsLower[u >> 4];
            out += HexDigitsLower[u & 0xF];
        } else {
            // Kept as UTF-16 until the next escape so that surrogate pairs convert as one.
            plain += c;
        }
    }
    flush();
    out += '"';
}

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
        const std::optional<qint64> number = WholeNumber(value);
        if (!number)
            return false;
        // The integer form has no exponent or fraction: 1e3 is written as 1000 and -0.0 as 0.
        out += QByteArray::number(*number);
        return true;
    }
    case QJsonValue::String:
        AppendString(out, value.toString());
        return true;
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
        QStringList keys = object.keys();
        // QString orders by UTF-16 code units, as the canonical form asks.
        std::sort(keys.begin(), keys.end());
        out += '{';
        bool first = true;
        for (const QString& key : keys) {
            if (!first)
                out += ',';
            first = false;
            AppendString(out, key);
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

} // namespace

std::optional<QByteArray> CanonicalJson(const QJsonValue& value) {
    QByteArray out;
    if (!Append(out, value))
        return std::nullopt;
    return out;
}

std::optional<qint64> WholeNumber(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // 2^53 - 1 passes and 2^53 is refused. The range test has to come before the cast, because
    // converting a double outside the range of qint64 is undefined.
    if (!std::isfinite(d) || std::trunc(d) != d ||
        std::fabs(d) > static_cast<double>(CanonicalIntegerLimit))
        return std::nullopt;
    return static_cast<qint64>(d);
}

} // namespace corvex
