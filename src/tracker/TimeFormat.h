// Dates and times as the operator's system writes them: the locale's short date format and its
// long time format without the time-zone field, so that "13:36:12" or "1:36:11 PM" appear.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <functional>

namespace corvex {

// The long time format of a locale with every unquoted time-zone field ('t') removed.
QString LongTimeFormat(const QLocale& locale);
QString ShortDate(const QDate& date, const QLocale& locale = QLocale::system());
QString LongTime(const QTime& time, const QLocale& locale = QLocale::system());

// Where the current local time comes from; tests put a fixed one in.
using Clock = std::function<QDateTime()>;
Clock SystemClock();

// "<prefix><short date>_<long time>.log" with every "-", "/" and ":" from the seventh character
// of the name on replaced by "_". The name starts with a folder separator.
QString LogFileName(const QString& prefix, const QDateTime& when,
                    const QLocale& locale = QLocale::system());

} // namespace corvex
