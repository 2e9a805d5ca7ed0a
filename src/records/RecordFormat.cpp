#include "RecordFormat.h"

#include <charconv>

namespace corvex::records {

namespace {

const QString TimeFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz");
constexpr std::uint64_t LowWordLimit = 0x1'0000'0000ull;
constexpr qint64 MsPerDay = 24 * 3600 * 1000;
// The years the time text is written for without Qt; the others (and an invalid time) as Qt
// writes them.
constexpr std::int64_t FirstFastYear = 1;
constexpr std::int64_t LastFastYear = 9999;

QString Hex(std::uint64_t value, int digits) {
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(digits, u'0');
}

void AppendDigits(std::string& out, std::int64_t value, int width) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    for (int pad = width - static_cast<int>(end - digits); pad > 0; --pad)
        out += '0';
    out.append(digits, end);
}

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<int>(days - era * 146097);
    const int yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

QString QtTimeText(const QDateTime& time) {
    return time.toUTC().toString(TimeFormat) + u'Z';
}

} // namespace

QString TimeText(const QDateTime& time) {
    std::string text;
    AppendTimeText(text, time);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

void AppendTimeText(std::string& out, const QDateTime& time) {
    const qint64 ms = time.isValid() ? time.toMSecsSinceEpoch() : 0;
    const qint64 days = ms >= 0 ? ms / MsPerDay : -((-ms + MsPerDay - 1) / MsPerDay);
    const qint64 inDay = ms - days * MsPerDay;
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days, year, month, day);
    if (!time.isValid() || year < FirstFastYear || year > LastFastYear) {
        out += QtTimeText(time).toStdString();
        return;
    }
    AppendDigits(out, year, 4);
    out += '-';
    AppendDigits(out, month, 2);
    out += '-';
    AppendDigits(out, day, 2);
    out += 'T';
    AppendDigits(out, inDay / 3600000, 2);
    out += ':';
    AppendDigits(out, inDay / 60000 % 60, 2);
    out += ':';
    AppendDigits(out, inDay / 1000 % 60, 2);
    out += '.';
    AppendDigits(out, inDay % 1000, 3);
    out += 'Z';
}

QDateTime ParseTimeText(const QString& text) {
    if (!text.endsWith(u'Z'))
        return {};
    // Date and time apart: read as one local date and time, an instant in the hour a local clock
    // skips in spring would not exist.
    const qsizetype t = text.indexOf(u'T');
    if (t < 0)
        return {};
    const QDate date = QDate::fromString(text.left(t), QStringLiteral("yyyy-MM-dd"));
    const QTime time =
        QTime::fromString(text.mid(t + 1).chopped(1), QStringLiteral("HH:mm:ss.zzz"));
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time, Qt::UTC);
}

QString SerialText(std::uint64_t serial) {
    // 0xFFFFFFFF still gets 8 digits; 0x100000000 becomes 0x0000000100000000.
    return Hex(serial, serial < LowWordLimit ? 8 : 16);
}

QString HexWord(std::uint16_t value) {
    return Hex(value, 4);
}

QString HexByte(std::uint8_t value) {
    return Hex(value, 2);
}

QString ModeText(ChipMode mode) {
    switch (mode) {
    case ChipMode::OnLine:
        return QStringLiteral("on-line");
    case ChipMode::StandAlone:
        return QStringLiteral("stand-alone");
    }
    return {};
}

QString ResultText(bool ok) {
    // The forwarder matches stored results against this word, so changing it would stop older rows
    // from claiming serials.
    return ok ? QStringLiteral("OK") : QStringLiteral("NG");
}

QString EndStateText(EndState state) {
    return state == EndState::Aborted ? QStringLiteral("aborted") : QStringLiteral("completed");
}

} // namespace corvex::records
