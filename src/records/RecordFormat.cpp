#include "RecordFormat.h"

namespace corvex::records {

namespace {

const QString TimeFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz");
constexpr std::uint64_t LowWordLimit = 0x1'0000'0000ull;

QString Hex(std::uint64_t value, int digits) {
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(digits, u'0');
}

} // namespace

QString TimeText(const QDateTime& time) {
    return time.toUTC().toString(TimeFormat) + u'Z';
}

QDateTime ParseTimeText(const QString& text) {
    if (!text.endsWith(u'Z'))
        return {};
    const QDateTime local = QDateTime::fromString(text.chopped(1), TimeFormat);
    if (!local.isValid())
        return {};
    return QDateTime(local.date(), local.time(), Qt::UTC);
}

QString SerialText(std::uint64_t serial) {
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
    return ok ? QStringLiteral("OK") : QStringLiteral("NG");
}

QString EndStateText(EndState state) {
    return state == EndState::Aborted ? QStringLiteral("aborted") : QStringLiteral("completed");
}

} // namespace corvex::records
