#include "MessageLog.h"

#include <QSaveFile>
#include <QTextStream>

namespace corvex {

MessageLog::MessageLog(QObject* parent) : QObject(parent), m_clock(SystemClock()) {}

QString MessageLog::timeText() const {
    return LongTime(m_clock().time(), m_locale);
}

void MessageLog::InfoMsg(const QString& text) {
    PlainLine(QStringLiteral("> ") + timeText() + u' ' + text);
}

void MessageLog::ChannelMsg(int channel, const QString& text) {
    PlainLine(QStringLiteral("> ") + timeText() + QStringLiteral(" Chip %1 : ").arg(channel) +
              text);
    emit channelLineAppended(channel, text);
}

void MessageLog::PlainLine(const QString& text) {
    m_lines.append(text);
    emit lineAppended(text);
}

void MessageLog::Clear() {
    m_lines.clear();
    emit cleared();
}

bool MessageLog::SaveToFile(const QString& path, QString* error) const {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    QTextStream out(&file);
    for (const QString& line : m_lines)
        out << line << '\n';
    out.flush();
    if (out.status() != QTextStream::Ok || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace corvex
