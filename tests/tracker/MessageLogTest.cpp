// Message-log line formats, log file names and saving.
#include "MessageLog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace corvex;

namespace {

// Newer CLDR data puts a narrow no-break space (U+202F) before AM/PM where older data has a
// plain blank; either is the locale's own format.
QString PlainBlanks(QString text) {
    return text.replace(QChar(0x202F), u' ');
}

} // namespace

TEST(MessageLogTest, LineFormats) {
    MessageLog log;
    log.setClock([] { return QDateTime(QDate(2021, 3, 3), QTime(13, 36, 12)); });
    log.setLocale(QLocale(QLocale::German, QLocale::Germany));
    log.InfoMsg("Hello Corvex718TRS User!------");
    log.ChannelMsg(4, "Download Success!");
    log.PlainLine(">--------------------------------------------");
    ASSERT_EQ(log.lineCount(), 3);
    EXPECT_EQ(log.lines()[0], "> 13:36:12 Hello Corvex718TRS User!------");
    EXPECT_EQ(log.lines()[1], "> 13:36:12 Chip 4 : Download Success!");
    EXPECT_EQ(log.lines()[2], ">--------------------------------------------");
    log.Clear();
    EXPECT_EQ(log.lineCount(), 0);
}

TEST(MessageLogTest, LongTimeFormatDropsTheTimeZone) {
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    EXPECT_FALSE(LongTimeFormat(us).contains(u't'));
    EXPECT_EQ(PlainBlanks(LongTime(QTime(13, 36, 11), us)), "1:36:11 PM");
    EXPECT_EQ(LongTime(QTime(13, 36, 12), QLocale(QLocale::German, QLocale::Germany)), "13:36:12");
}

TEST(MessageLogTest, LogFileNamesReplaceSeparatorsFromTheSeventhCharacter) {
    const QDateTime when(QDate(2021, 3, 3), QTime(14, 5, 9));
    // Short date with "/" and a 12-hour time with a designator: the blank before it stays.
    const QString us = LogFileName("/TRS_", when, QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(PlainBlanks(us), "/TRS_3_3_21_2_05_09 PM.log");
    const QString de = LogFileName("/RuzUDi_", when, QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(de, "/RuzUDi_03.03.21_14_05_09.log");
    const QString iso = LogFileName("/TRS_", when, QLocale(QLocale::Swedish, QLocale::Sweden));
    EXPECT_EQ(iso, "/TRS_2021_03_03_14_05_09.log");
}

TEST(MessageLogTest, SavesEveryLineAndReportsAnUnwritablePath) {
    QTemporaryDir dir;
    MessageLog log;
    for (int i = 0; i < 7; ++i)
        log.PlainLine(QStringLiteral("line %1 联机").arg(i));
    const QString path = dir.filePath("out.log");
    ASSERT_TRUE(log.SaveToFile(path));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines, log.lines());

    QString error;
    EXPECT_FALSE(log.SaveToFile(dir.filePath("missing/folder/out.log"), &error));
    EXPECT_FALSE(error.isEmpty());
}
