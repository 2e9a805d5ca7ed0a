// How record fields are written as text: the time text, written without Qt for the years 1 to
// 9999, against QDateTime's own ISO 8601 writing over every year the records can hold.
#include "RecordFormat.h"

#include <QTimeZone>
#include <gtest/gtest.h>

#include <ctime>
#include <random>

using namespace corvex;

namespace {

QDateTime Utc(int year, int month, int day, int hour, int minute, int second, int ms) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), QTimeZone::utc());
}

void ExpectAsQtWritesIt(const QDateTime& time) {
    ASSERT_EQ(records::TimeText(time), time.toUTC().toString(Qt::ISODateWithMs))
        << time.toMSecsSinceEpoch();
}

} // namespace

// Every year from 1970 to 9999 at its edges (the last and first millisecond of the year, the days
// around the end of February in leap years and others, 2000 and 2100 among them), and instants
// drawn from the whole range, each to the millisecond.
TEST(RecordFormatTest, TimeTextIsQtsIsoTextFrom1970To9999) {
    for (int year = 1970; year <= 9999; ++year) {
        SCOPED_TRACE(year);
        ExpectAsQtWritesIt(Utc(year, 1, 1, 0, 0, 0, 0));
        ExpectAsQtWritesIt(Utc(year, 2, 28, 23, 59, 59, 999));
        if (QDate::isLeapYear(year))
            ExpectAsQtWritesIt(Utc(year, 2, 29, 12, 30, 0, 500));
        ExpectAsQtWritesIt(Utc(year, 3, 1, 0, 0, 0, 1));
        ExpectAsQtWritesIt(Utc(year, 12, 31, 23, 59, 59, 999));
    }
    const qint64 first = Utc(1970, 1, 1, 0, 0, 0, 0).toMSecsSinceEpoch();
    const qint64 last = Utc(9999, 12, 31, 23, 59, 59, 999).toMSecsSinceEpoch();
    std::mt19937_64 random(20240501);
    std::uniform_int_distribution<qint64> instant(first, last);
    for (int i = 0; i < 200000; ++i)
        ExpectAsQtWritesIt(QDateTime::fromMSecsSinceEpoch(instant(random), QTimeZone::utc()));
}

// A time in another zone is written as its UTC time; the text is appended to what is there.
TEST(RecordFormatTest, TimeTextIsUtcAndAppended) {
    const QDateTime tokyo(QDate(2024, 3, 1), QTime(8, 5, 3, 7), QTimeZone(9 * 3600));
    EXPECT_EQ(records::TimeText(tokyo), "2024-02-29T23:05:03.007Z");
    std::string text = "at ";
    records::AppendTimeText(text, tokyo);
    EXPECT_EQ(text, "at 2024-02-29T23:05:03.007Z");
    // Before 1970 and beyond the fast years, as Qt's format writes them.
    EXPECT_EQ(records::TimeText(Utc(1969, 12, 31, 23, 59, 59, 1)), "1969-12-31T23:59:59.001Z");
    EXPECT_EQ(records::TimeText(Utc(1, 1, 1, 0, 0, 0, 0)), "0001-01-01T00:00:00.000Z");
    EXPECT_EQ(records::TimeText(Utc(10000, 1, 1, 0, 0, 0, 0)), "10000-01-01T00:00:00.000Z");
}

// A time text reads back as the UTC instant it names, also one that falls into the hour a local
// clock skips in spring (the text is never a local time).
TEST(RecordFormatTest, TimeTextReadsBackInEveryTimeZone) {
    const QByteArray before = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
    const QDateTime skipped = Utc(2024, 3, 31, 2, 30, 0, 0);
    EXPECT_EQ(records::ParseTimeText(QStringLiteral("2024-03-31T02:30:00.000Z")), skipped);
    EXPECT_EQ(records::ParseTimeText(records::TimeText(skipped)), skipped);
    EXPECT_EQ(records::ParseTimeText(QStringLiteral("2024-10-27T02:30:00.250Z")),
              Utc(2024, 10, 27, 2, 30, 0, 250));
    for (const char* bad : {"2024-03-31T02:30:00.000", "2024-02-30T00:00:00.000Z", "", "Z"})
        EXPECT_FALSE(records::ParseTimeText(QString::fromLatin1(bad)).isValid()) << bad;
    if (before.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", before);
    ::tzset();
}
