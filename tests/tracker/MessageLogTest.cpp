// Message-log line formats, log file names and saving.
#include "MessageLog.h"
#include "LogPath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// A log name another run already holds is never taken again: the suffix goes before ".log".
TEST(LogPathTest, ClaimsTheFirstFreeNameAndNeverAnExistingOne) {
    const struct {
        const char* name;
        QStringList existing; // files (or, with "->", links) already in the folder
        QString wanted;
        QString claimed;
    } cases[] = {
        {"free", {}, "TRS_1.log", "TRS_1.log"},
        {"taken once", {"TRS_1.log"}, "TRS_1.log", "TRS_1_2.log"},
        {"taken twice", {"TRS_1.log", "TRS_1_2.log"}, "TRS_1.log", "TRS_1_3.log"},
        {"a gap is used", {"TRS_1.log", "TRS_1_3.log"}, "TRS_1.log", "TRS_1_2.log"},
        {"a dangling link holds its name",
         {"TRS_1.log", "TRS_1_2.log->gone"},
         "TRS_1.log",
         "TRS_1_3.log"},
        {"a folder holds its name", {"RuzUDi_1.log/"}, "RuzUDi_1.log", "RuzUDi_1_2.log"},
        {"upper-case suffix", {"TRS_1.LOG"}, "TRS_1.LOG", "TRS_1_2.LOG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        for (const QString& entry : c.existing) {
            if (entry.endsWith('/')) {
                ASSERT_TRUE(QDir(dir.path()).mkdir(entry.chopped(1)));
            } else if (entry.contains("->")) {
                const QStringList parts = entry.split("->");
                ASSERT_TRUE(QFile::link(dir.filePath(parts[1]), dir.filePath(parts[0])));
            } else {
                QFile file(dir.filePath(entry));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                file.write("another run\n");
            }
        }
        QString error;
        const std::optional<QString> claimed = ClaimLogPath(dir.filePath(c.wanted), &error);
        ASSERT_TRUE(claimed.has_value()) << error.toStdString();
        EXPECT_EQ(*claimed, dir.filePath(c.claimed));
        EXPECT_EQ(QFileInfo(*claimed).size(), 0);
        // What was there before is untouched.
        for (const QString& entry : c.existing) {
            if (entry.endsWith('/') || entry.contains("->"))
                continue;
            QFile file(dir.filePath(entry));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), "another run\n");
        }
    }

    // Each claim takes a name of its own, so that two logs of one second never meet.
    QTemporaryDir dir;
    QStringList claims;
    for (int i = 0; i < 4; ++i)
        claims << ClaimLogPath(dir.filePath("TRS_1.log")).value_or(QString());
    EXPECT_EQ(claims, QStringList({dir.filePath("TRS_1.log"), dir.filePath("TRS_1_2.log"),
                                   dir.filePath("TRS_1_3.log"), dir.filePath("TRS_1_4.log")}));

    QString error;
    EXPECT_FALSE(ClaimLogPath(dir.filePath("missing/TRS_1.log"), &error).has_value());
    EXPECT_FALSE(error.isEmpty());
}
