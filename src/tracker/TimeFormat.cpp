#include "TimeFormat.h"

namespace corvex {

QString LongTimeFormat(const QLocale& locale) {
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString out;
    bool quoted = false;
    for (QChar c : format) {
        if (c == u'\'')
            quoted = !quoted;
        if (!quoted && c == u't')
            continue;
        out += c;
    }
    return out.trimmed();
}

QString ShortDate(const QDate& date, const QLocale& locale) {
    return locale.toString(date, locale.dateFormat(QLocale::ShortFormat));
}

QString LongTime(const QTime& time, const QLocale& locale) {
    return locale.toString(time, LongTimeFormat(locale));
}

Clock SystemClock() {
    return [] { return QDateTime::currentDateTime(); };
}

QString LogFileName(const QString& prefix, const QDateTime& when, const QLocale& locale) {
    QString name = prefix + ShortDate(when.date(), locale) + u'_' + LongTime(when.time(), locale);
    // The prefix (a separator and five letters) is never rewritten; from the seventh character
    // on every date and time separator becomes an underscore.
    for (qsizetype i = 6; i < name.size(); ++i) {
        if (name[i] == u'-' || name[i] == u'/' || name[i] == u':')
            name[i] = u'_';
    }
    return name + QStringLiteral(".log");
}

} // namespace corvex
