// Message-log line formats, log file names and saving; the spool that holds the log of a run,
// the files copied from it, and what becomes of a spool left behind or one that cannot be written.
#include "MessageLog.h"
#include "LogFileWriter.h"
#include "LogPath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "EventLoopWait.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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

// ---- The spool ----------------------------------------------------------------------------------

namespace {

QByteArray Bytes(const QStringList& lines) {
    QByteArray bytes;
    for (const QString& line : lines)
        bytes += line.toUtf8() + '\n';
    return bytes;
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One turn of the event loop: the log writes the lines that wait for its spool.
void TurnLoop() {
    test::EnsureCoreApp();
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
}

QStringList SpoolsIn(const QString& folder) {
    return QDir(folder).entryList({"*.spool"}, QDir::Files);
}

// Lines with what a log line may hold: Chinese text, a blank line, trailing blanks.
QStringList SampleLines(int count, const QString& stem = "line") {
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines << (i % 5 == 3 ? QString() : QStringLiteral("%1 %2 联机计数 ").arg(stem).arg(i));
    return lines;
}

} // namespace

TEST(MessageLogSpoolTest, SpoolHoldsEveryLineAsWrittenWhileMemoryKeepsTheNewest) {
    test::EnsureCoreApp();
    QTemporaryDir dir;
    MessageLog log;
    log.setViewLimit(3);
    const QStringList before = SampleLines(2, "early");
    for (const QString& line : before)
        log.PlainLine(line);
    ASSERT_TRUE(log.OpenSpool(dir.filePath("spool")));
    // Lines from before the spool are in it at once.
    EXPECT_EQ(ReadAll(log.spoolPath()), Bytes(before));
    const QStringList after = SampleLines(10);
    for (const QString& line : after)
        log.PlainLine(line);
    const QStringList all = before + after;
    EXPECT_EQ(log.lineCount(), 12);
    EXPECT_EQ(log.recentLines(), all.mid(9));
    // A file asked for within the same event has the lines that wait for the spool too.
    const QString saved = dir.filePath("saved.log");
    ASSERT_TRUE(log.SaveToFile(saved));
    EXPECT_EQ(ReadAll(saved), Bytes(all));
    EXPECT_EQ(log.lines(), all);
    // The lines of one event are written together when the event loop turns again.
    TurnLoop();
    EXPECT_EQ(ReadAll(log.spoolPath()), Bytes(all));
    EXPECT_EQ(log.lines(), all);
}

TEST(MessageLogSpoolTest, BackgroundCopyHoldsTheLogAsItStoodWhenAskedFor) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("spool");
    MessageLog log;
    ASSERT_TRUE(log.OpenSpool(folder));
    const QStringList first = SampleLines(2000);
    for (const QString& line : first)
        log.PlainLine(line);
    const QString copy = dir.filePath("RuzUDi_copy.log");
    QString error;
    ASSERT_TRUE(log.SaveToFileInBackground(copy, &error, {})) << error.toStdString();
    // The log goes on, and is even cleared, while the copy runs.
    for (const QString& line : SampleLines(500, "later"))
        log.PlainLine(line);
    log.Clear();
    EXPECT_EQ(log.lineCount(), 0);
    EXPECT_TRUE(log.lines().isEmpty());
    log.PlainLine("after clearing");
    TurnLoop();
    log.WaitForFiles();
    EXPECT_EQ(ReadAll(copy), Bytes(first));

    // The cleared log has a new spool; the old one is gone.
    EXPECT_EQ(SpoolsIn(folder), QStringList{QFileInfo(log.spoolPath()).fileName()});
    EXPECT_EQ(ReadAll(log.spoolPath()), QByteArray("after clearing\n"));

    // A file that cannot be created is known at once.
    EXPECT_FALSE(log.SaveToFileInBackground(dir.filePath("missing/x.log"), &error, {}));
    EXPECT_FALSE(error.isEmpty());
}

// A file of the lines since a mark, wherever those lines are: in the spool, still waiting for
// it, or (without a spool) in memory; a mark from before a clear stands for the start.
TEST(MessageLogSpoolTest, ASnapshotSinceAMarkHoldsTheLinesWrittenAfterIt) {
    test::EnsureCoreApp();
    QTemporaryDir dir;
    auto since = [](const MessageLog& log, const LogMark& mark) {
        QByteArray bytes;
        EXPECT_TRUE(log.SnapshotSince(mark).ReadAll(bytes));
        return bytes;
    };
    for (const bool spool : {true, false}) {
        SCOPED_TRACE(spool);
        MessageLog log;
        log.setViewLimit(4);
        if (spool) {
            ASSERT_TRUE(log.OpenSpool(dir.filePath("spool")));
        }
        for (const QString& line : SampleLines(10, "a"))
            log.PlainLine(line);
        TurnLoop();
        const LogMark afterA = log.Mark();
        const QStringList b = SampleLines(3, "b");
        for (const QString& line : b)
            log.PlainLine(line);
        // Taken while b's lines still wait for the spool.
        const LogMark afterB = log.Mark();
        const QStringList c = SampleLines(2, "c");
        for (const QString& line : c)
            log.PlainLine(line);

        for (int turned = 0; turned < 2; ++turned) {
            SCOPED_TRACE(turned);
            // Without a spool memory has the newest four lines only.
            EXPECT_EQ(since(log, afterA), Bytes(spool ? b + c : (b + c).mid(1)));
            EXPECT_EQ(since(log, afterB), Bytes(c));
            EXPECT_TRUE(since(log, log.Mark()).isEmpty());
            TurnLoop();
        }
        log.Clear();
        log.PlainLine("after clearing");
        EXPECT_EQ(since(log, afterB), QByteArray("after clearing\n"));
    }
}

TEST(MessageLogSpoolTest, RunsSharingAFolderKeepTheirOwnSpools) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("spool");
    MessageLog a;
    MessageLog b;
    ASSERT_TRUE(a.OpenSpool(folder));
    ASSERT_TRUE(b.OpenSpool(folder));
    EXPECT_NE(a.spoolPath(), b.spoolPath());
    for (const QString& line : SampleLines(10, "a"))
        a.PlainLine(line);
    for (const QString& line : SampleLines(10, "b"))
        b.PlainLine(line);

    // A third program starting meanwhile takes neither.
    MessageLog c;
    ASSERT_TRUE(c.OpenSpool(folder));
    EXPECT_TRUE(c.RecoverSpools(dir.path()).isEmpty());
    EXPECT_EQ(SpoolsIn(folder).size(), 3);
    EXPECT_EQ(a.lines(), SampleLines(10, "a"));
    EXPECT_EQ(b.lines(), SampleLines(10, "b"));

    // A run that closed with its log saved leaves no spool.
    const QString path = a.spoolPath();
    {
        MessageLog closed;
        ASSERT_TRUE(closed.OpenSpool(folder));
        closed.PlainLine("saved at close");
        closed.RetireSpool();
    }
    EXPECT_EQ(SpoolsIn(folder).size(), 3);
    EXPECT_TRUE(QFile::exists(path));
}

TEST(MessageLogSpoolTest, SpoolsLeftBehindBecomeMessageLogFilesAtTheNextStart) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("spool");
    const QString startup = dir.filePath("startup");
    ASSERT_TRUE(QDir().mkpath(startup));
    const QLocale locale(QLocale::English, QLocale::SouthAfrica); // yyyy/MM/dd, HH:mm:ss

    // Runs that ended without closing: their logs are destroyed without being retired.
    struct Run {
        QStringList lines;
        QTime lastWritten;
        QString expectedName; // empty: no file
    };
    const Run runs[] = {
        {SampleLines(40, "first"), QTime(14, 5, 33), "TRS_2021_03_03_14_05_33.log"},
        // Six lines or fewer leave no file, as at close.
        {SampleLines(6, "short"), QTime(15, 0, 0), {}},
        // The same second as a file already there: a name of its own.
        {SampleLines(7, "second"), QTime(16, 40, 7), "TRS_2021_03_03_16_40_07_2.log"},
    };
    const QByteArray existing("a log of another day\n");
    {
        QFile taken(startup + "/TRS_2021_03_03_16_40_07.log");
        ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
        taken.write(existing);
    }
    for (const Run& run : runs) {
        QString spool;
        {
            MessageLog crashed;
            ASSERT_TRUE(crashed.OpenSpool(folder));
            for (const QString& line : run.lines)
                crashed.PlainLine(line);
            spool = crashed.spoolPath();
        }
        QFile file(spool);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime(QDate(2021, 3, 3), run.lastWritten),
                                     QFileDevice::FileModificationTime));
    }
    ASSERT_EQ(SpoolsIn(folder).size(), 3);

    MessageLog next;
    next.setLocale(locale);
    next.setClock([] { return QDateTime(QDate(2021, 3, 4), QTime(8, 0, 0)); });
    ASSERT_TRUE(next.OpenSpool(folder));
    next.InfoMsg("Hello Corvex718TRS User!------");
    const QStringList written = next.RecoverSpools(startup);

    QStringList expectedFiles;
    for (const Run& run : runs) {
        if (run.expectedName.isEmpty())
            continue;
        SCOPED_TRACE(run.expectedName.toStdString());
        const QString path = QDir(startup).filePath(run.expectedName);
        expectedFiles << QDir::toNativeSeparators(path);
        EXPECT_EQ(ReadAll(path), Bytes(run.lines));
    }
    QStringList sortedWritten = written;
    sortedWritten.sort();
    expectedFiles.sort();
    EXPECT_EQ(sortedWritten, expectedFiles);
    EXPECT_EQ(ReadAll(startup + "/TRS_2021_03_03_16_40_07.log"), existing);
    // One line for each file written, naming it, after the greeting.
    const QStringList lines = next.lines();
    ASSERT_EQ(lines.size(), 3);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(lines[i + 1].startsWith("> 08:00:00 ")) << lines[i + 1].toStdString();
        EXPECT_TRUE(lines[i + 1].endsWith(written[i])) << lines[i + 1].toStdString();
    }
    // Only the running program's own spool is left.
    EXPECT_EQ(SpoolsIn(folder), QStringList{QFileInfo(next.spoolPath()).fileName()});
}

TEST(MessageLogSpoolTest, ASpoolThatCannotBeWrittenIsReportedOnceAndTheLogGoesOnInMemory) {
    QTemporaryDir dir;
    // A folder below a plain file cannot exist, whoever runs the test.
    QFile blocker(dir.filePath("plain"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    MessageLog log;
    log.PlainLine("before");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(log.OpenSpool(dir.filePath("plain/spool")));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("plain/spool"), std::string::npos) << err;
    const QStringList all = log.lines() + SampleLines(20);
    for (const QString& line : SampleLines(20))
        log.PlainLine(line);
    EXPECT_EQ(log.lines(), all);
    EXPECT_EQ(log.lines().filter("cannot be written").size(), 1);
    ASSERT_TRUE(log.SaveToFile(dir.filePath("saved.log")));
    EXPECT_EQ(ReadAll(dir.filePath("saved.log")), Bytes(all));
}

TEST(MessageLogSpoolTest, ASpoolThatFillsUpKeepsWholeLinesAndTheRestStaysInMemory) {
    QTemporaryDir dir;
    MessageLog log;
    ASSERT_TRUE(log.OpenSpool(dir.filePath("spool")));
    const QStringList lines = SampleLines(40);
    // A disk that is full after about 300 bytes: the process may write no further.
    constexpr rlim_t FullAt = 300;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit full = old;
    full.rlim_cur = FullAt;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    testing::internal::CaptureStderr();
    constexpr int MarkAt = 5;
    LogMark mark;
    for (const QString& line : lines) {
        if (log.lineCount() == MarkAt)
            mark = log.Mark();
        log.PlainLine(line);
        TurnLoop();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(log.spoolWritable());
    // Said once, on standard error and in the log.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    const QStringList reports = log.lines().filter("cannot be written");
    ASSERT_EQ(reports.size(), 1);
    // The spool ends with a whole line; the log still has every line, the report among them.
    const QByteArray spool = ReadAll(log.spoolPath());
    EXPECT_LE(spool.size(), qsizetype(FullAt));
    EXPECT_TRUE(Bytes(lines).startsWith(spool));
    EXPECT_TRUE(spool.endsWith('\n'));
    QStringList expected = log.lines();
    expected.removeAll(reports.first());
    EXPECT_EQ(expected, lines);
    ASSERT_TRUE(log.SaveToFile(dir.filePath("saved.log")));
    EXPECT_EQ(ReadAll(dir.filePath("saved.log")), Bytes(log.lines()));
    // A file of the lines since a mark taken before the spool filled up takes them from where
    // they are: the spool's, then memory's.
    QByteArray sinceMark;
    ASSERT_TRUE(log.SnapshotSince(mark).ReadAll(sinceMark));
    EXPECT_EQ(sinceMark, Bytes(log.lines().mid(MarkAt)));
}

// A log file is the spool's bytes and the in-memory tail, byte for byte, however the copy
// goes: large logs in whole blocks around the page cache and their last partial block, small
// ones by the kernel's copy, and a file that already holds something (an offset that is not a
// whole block) the usual way.
TEST(LogSnapshotTest, CopiesEveryByteWhateverTheSizeAndOffset) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    constexpr qint64 Block = 4096;
    constexpr qint64 Mega = 1 << 20;
    const struct {
        qint64 spoolBytes;
        qint64 snapshotBytes;
        const char* tail;
        const char* before;
        // The snapshot's first byte in the spool (the lines since a production log).
        qint64 from = 0;
    } cases[] = {
        {0, 0, "", ""},
        {5, 5, "tail\n", ""},
        {Mega - 1, Mega - 1, "", ""},
        {Mega + 3 * Block, Mega + 3 * Block, "", ""},
        {3 * Mega + 123, 3 * Mega + 123, "last line\n", ""},
        // The spool went on after the snapshot was taken.
        {20 * Mega + 77, 17 * Mega + Block + 1, "", ""},
        {2 * Mega, 2 * Mega, "", "already there\n"},
        // From a whole block on: the blocks after it around the page cache; from any other
        // byte, or with nothing left, the usual way.
        {5 * Mega + 9, 5 * Mega + 9, "tail\n", "", 2 * Mega},
        {3 * Mega, 3 * Mega - 5, "", "", 12345},
        {Mega, Mega, "only the tail\n", "", Mega},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.snapshotBytes);
        QByteArray spoolBytes(c.spoolBytes, '\0');
        for (qint64 i = 0; i < c.spoolBytes; ++i)
            spoolBytes[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
        const QString spoolPath = dir.filePath(QStringLiteral("spool%1").arg(index));
        const QString outPath = dir.filePath(QStringLiteral("out%1.log").arg(index));
        ++index;
        {
            QFile spool(spoolPath);
            ASSERT_TRUE(spool.open(QIODevice::WriteOnly));
            ASSERT_EQ(spool.write(spoolBytes), c.spoolBytes);
        }
        const int in = ::open(QFile::encodeName(spoolPath).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        const corvex::LogSnapshot snapshot(in, c.from, c.snapshotBytes, QByteArray(c.tail));
        EXPECT_EQ(snapshot.size(), c.snapshotBytes - c.from + qint64(qstrlen(c.tail)));
        const int out = ::open(QFile::encodeName(outPath).constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        const QByteArray before(c.before);
        ASSERT_EQ(::write(out, before.constData(), static_cast<size_t>(before.size())),
                  before.size());
        QString error;
        EXPECT_TRUE(snapshot.CopyTo(out, &error)) << error.toStdString();
        ::close(out);

        QFile written(outPath);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        const QByteArray expected =
            before + spoolBytes.mid(c.from, c.snapshotBytes - c.from) + QByteArray(c.tail);
        const QByteArray got = written.readAll();
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}
