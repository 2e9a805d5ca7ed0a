// The message log the operator reads: time-stamped lines with or without a channel prefix and
// plain lines, kept in order. The window mirrors it in its read-only memo; shutdown and the
// production counters save it to text files.
#pragma once

#include "TimeFormat.h"

#include <QObject>
#include <QStringList>

namespace corvex {

class MessageLog : public QObject {
    Q_OBJECT
public:
    explicit MessageLog(QObject* parent = nullptr);

    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setLocale(const QLocale& locale) { m_locale = locale; }
    QDateTime now() const { return m_clock(); }
    const QLocale& locale() const { return m_locale; }

    // "> " + time + " " + text.
    void InfoMsg(const QString& text);
    // "> " + time + " Chip n : " + text.
    void ChannelMsg(int channel, const QString& text);
    // The text as it stands, without time.
    void PlainLine(const QString& text);
    void Clear();

    const QStringList& lines() const { return m_lines; }
    int lineCount() const { return static_cast<int>(m_lines.size()); }

    // Writes every line to a text file, replacing it. Returns false (with the reason) when the
    // file cannot be written completely.
    bool SaveToFile(const QString& path, QString* error = nullptr) const;

signals:
    void lineAppended(const QString& line);
    // A channel line, as its text without time and prefix (for listeners that follow what each
    // channel last showed, such as the production records).
    void channelLineAppended(int channel, const QString& text);
    void cleared();

private:
    QString timeText() const;

    QStringList m_lines;
    Clock m_clock;
    QLocale m_locale = QLocale::system();
};

} // namespace corvex
