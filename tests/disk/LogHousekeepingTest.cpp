// Old logs in folders of files dated back: production logs and message log files past the age are
// compressed in the background into ".gz" files that give the log back byte for byte and keep its
// time; logs still being written, young logs and other files are left alone; logs are deleted only
// when a deletion age is set, and then only the program's own.
#include "LogHousekeeping.h"
#include "LogFileWriter.h"
#include "MessageLog.h"

#include "EventLoopWait.h"
#include "TestFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <zlib.h>

using namespace corvex;

namespace {

// Lines as a production log holds them, many alike, as gzip finds them.
QByteArray LogBytes(int lines, int seed) {
    QByteArray bytes;
    for (int i = 0; i < lines; ++i)
        bytes += QStringLiteral("> 14:05:%1 Chip %2 : Progrmming Completed : Successed!\n"
                                ">---------- Total OK Number is : %3, NG is %4 ----------\n")
                     .arg(i % 60, 2, 10, QChar('0'))
                     .arg(i % 4 + 1)
                     .arg(i * 7 + seed)
                     .arg(i / 13)
                     .toUtf8();
    return bytes;
}

// Writes the file and dates its last change back by the days.
bool WriteOld(const QString& path, const QByteArray& bytes, double days) {
    if (!test::WriteFile(path, bytes))
        return false;
    QFile file(path);
    const QDateTime then =
        QDateTime::currentDateTime().addSecs(-static_cast<qint64>(days * 24 * 3600));
    return file.open(QIODevice::ReadWrite) &&
           file.setFileTime(then, QFileDevice::FileModificationTime);
}

QByteArray Gunzip(const QString& path) {
    gzFile in = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!in)
        return {};
    QByteArray out;
    char buffer[4096];
    int n = 0;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0)
        out.append(buffer, n);
    gzclose(in);
    return n < 0 ? QByteArray() : out;
}

} // namespace

TEST(LogHousekeepingTest, OldLogsAreCompressedInTheBackgroundAndNothingElseIsTouched) {
    test::EnsureCoreApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString old1 = dir.filePath("RuzUDi_2021_03_01_10_00_00.log");
    const QString old2 = dir.filePath("TRS_2021_03_01_18_00_00_2.log");
    const QByteArray bytes1 = LogBytes(20000, 1);
    const QByteArray bytes2 = LogBytes(300, 2);
    ASSERT_TRUE(WriteOld(old1, bytes1, 10));
    ASSERT_TRUE(WriteOld(old2, bytes2, 7.1));
    const QDateTime time1 = QFileInfo(old1).lastModified();
    // Left alone: a young log, files of other names, the empty file that holds a new log's name,
    // and an old name a writer is filling now.
    const QStringList untouched = {"RuzUDi_2021_03_08_10_00_00.log", "notes.log",
                                   "RuzUDi_2021_03_01_10_00_00.txt",
                                   "RuzUDi_2021_02_01_09_00_00.log", "TRS_2021_02_01_09_00_00.log"};
    ASSERT_TRUE(WriteOld(dir.filePath(untouched[0]), LogBytes(10, 3), 6.9));
    ASSERT_TRUE(WriteOld(dir.filePath(untouched[1]), LogBytes(10, 4), 30));
    ASSERT_TRUE(WriteOld(dir.filePath(untouched[2]), LogBytes(10, 5), 30));
    ASSERT_TRUE(WriteOld(dir.filePath(untouched[3]), QByteArray(), 30));
    ASSERT_TRUE(WriteOld(dir.filePath(untouched[4]), LogBytes(10, 6), 30));
    LogFileWriter writing;
    ASSERT_TRUE(writing.Create(dir.filePath(untouched[4])));

    MessageLog log;
    LogHousekeeping housekeeping(log);
    housekeeping.setKeeping(LogKeeping{});
    housekeeping.setFolder(dir.path());
    int passes = 0;
    QObject::connect(&housekeeping, &LogHousekeeping::passFinished, [&passes] { ++passes; });
    housekeeping.RunNow();
    ASSERT_TRUE(test::WaitFor([&] { return passes == 1; }));

    EXPECT_FALSE(QFile::exists(old1));
    EXPECT_FALSE(QFile::exists(old2));
    EXPECT_EQ(Gunzip(old1 + ".gz"), bytes1);
    EXPECT_EQ(Gunzip(old2 + ".gz"), bytes2);
    EXPECT_EQ(QFileInfo(old1 + ".gz").lastModified(), time1);
    EXPECT_LT(QFileInfo(old1 + ".gz").size(), bytes1.size() / 5);
    for (const QString& name : untouched)
        EXPECT_TRUE(QFile::exists(dir.filePath(name))) << name.toStdString();
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("Compressed 2 log files older than 7 days in %1 (")
                                      .arg(QDir::toNativeSeparators(dir.path()))))
        << lines[0].toStdString();

    // Once the writer is done with it, the old name is a finished log like the others; the
    // compressed files are not compressed again.
    ASSERT_TRUE(writing.Fill(LogSnapshot(-1, 0, LogBytes(5, 7))) && writing.Commit());
    ASSERT_TRUE(WriteOld(dir.filePath(untouched[4]), LogBytes(5, 7), 30));
    housekeeping.RunNow();
    ASSERT_TRUE(test::WaitFor([&] { return passes == 2; }));
    EXPECT_EQ(Gunzip(dir.filePath(untouched[4]) + ".gz"), LogBytes(5, 7));
    EXPECT_EQ(Gunzip(old1 + ".gz"), bytes1);
    EXPECT_FALSE(QFile::exists(old1 + ".gz.gz"));
    EXPECT_EQ(log.lines().size(), 2);
}

TEST(LogHousekeepingTest, LogsAreDeletedOnlyWhenADeletionAgeIsSet) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QStringList old = {"RuzUDi_2021_01_01_10_00_00.log.gz", "TRS_2021_01_01_10_00_00.log",
                             "RuzUDi_2021_01_02_10_00_00.log"};
    const QStringList kept = {"RuzUDi_2021_02_01_10_00_00.log.gz", "records.sqlite",
                              "TRS_2021_01_01_10_00_00.log.gz.bak"};
    auto make = [&] {
        for (const QString& name : old)
            ASSERT_TRUE(WriteOld(dir.filePath(name), LogBytes(3, 1), 40));
        ASSERT_TRUE(WriteOld(dir.filePath(kept[0]), LogBytes(3, 1), 20));
        ASSERT_TRUE(WriteOld(dir.filePath(kept[1]), LogBytes(3, 1), 400));
        ASSERT_TRUE(WriteOld(dir.filePath(kept[2]), LogBytes(3, 1), 400));
    };
    make();
    LogKeeping keeping;
    HousekeepingResult result =
        LogHousekeeping::Pass(dir.path(), keeping, QDateTime::currentDateTime());
    EXPECT_EQ(result.deleted, 0);
    EXPECT_EQ(result.compressed, 2);
    EXPECT_TRUE(result.failures.isEmpty());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 6);

    make();
    keeping.deleteAfterDays = 30;
    result = LogHousekeeping::Pass(dir.path(), keeping, QDateTime::currentDateTime());
    // The three old logs, and the two compressed in the pass before.
    EXPECT_EQ(result.deleted, 5);
    EXPECT_EQ(result.compressed, 0);
    QStringList left = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    QStringList expected = kept;
    expected.sort();
    EXPECT_EQ(left, expected);
}
