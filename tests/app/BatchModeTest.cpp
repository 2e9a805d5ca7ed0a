// The demo and batch modes as a new user meets them: the corvex-programmer binary is started with
// its command-line options (in-process simulated programmers, or corvex-sim on pseudo-terminals),
// each run in a fresh working directory, and judged by its exit code, its standard output (the
// message log), its standard error (message boxes and usage errors) and the files it leaves.
#include "JobFile.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Generous bounds: a demo Auto takes about a second, but a loaded CI machine may be slow.
constexpr int RunBoundMs = 120000;
constexpr int SimStartBoundMs = 10000;
constexpr int ChannelCount = 4;

QString EnvPath(const char* name) {
    return QString::fromLocal8Bit(qgetenv(name));
}

QString ProgrammerBinary() {
    return EnvPath("CORVEX_BINARY_DIR") + QStringLiteral("/src/app/corvex-programmer");
}

QString SimBinary() {
    return EnvPath("CORVEX_BINARY_DIR") + QStringLiteral("/src/sim/corvex-sim");
}

QString Example(const QString& name) {
    return EnvPath("CORVEX_SOURCE_DIR") + QStringLiteral("/examples/") + name;
}

// How the child finds a display: told to use the offscreen platform, or given no display at all
// (as on a server), so that it must choose offscreen by itself.
enum class Display { Offscreen, None };

struct Outcome {
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;

    // Lines of standard output that end with text.
    int CountLinesEndingWith(const QString& text) const {
        int count = 0;
        for (const QString& line : out.split(u'\n')) {
            if (line.endsWith(text))
                ++count;
        }
        return count;
    }
    bool HasLine(const QString& text) const { return CountLinesEndingWith(text) > 0; }
};

Outcome RunProgrammer(const QStringList& arguments, const QString& workDir,
                      Display display = Display::Offscreen, int boundMs = RunBoundMs) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    switch (display) {
    case Display::Offscreen:
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        break;
    case Display::None:
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        break;
    }
    // The program keeps its records and settings in the user's folders: a home of its own in the
    // run's folder keeps the real user's untouched.
    const QString home = workDir + QStringLiteral("/.home");
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workDir);
    process.start(ProgrammerBinary(), arguments);
    Outcome outcome;
    if (!process.waitForStarted(SimStartBoundMs)) {
        outcome.err = process.errorString();
        return outcome;
    }
    outcome.finished = process.waitForFinished(boundMs);
    if (!outcome.finished) {
        process.kill();
        process.waitForFinished(SimStartBoundMs);
    }
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    outcome.err = QString::fromLocal8Bit(process.readAllStandardError());
    return outcome;
}

std::string Show(const Outcome& o) {
    return ("exit " + QString::number(o.exitCode) + "\n--- stdout\n" + o.out + "--- stderr\n" +
            o.err)
        .toStdString();
}

QString ChipLine(int n, const QString& text) {
    return QStringLiteral(" Chip %1 : %2").arg(n).arg(text);
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool PtysUsable() {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0)
        return false;
    const bool usable = ::grantpt(fd) == 0 && ::unlockpt(fd) == 0 && ::ptsname(fd) != nullptr;
    ::close(fd);
    return usable;
}

// corvex-sim for the length of a test; stopped when it goes out of scope.
class SimProcess {
public:
    // Starts it and reads one device path per unit; fewer paths when it could not start.
    QStringList Start(const QStringList& arguments, int units) {
        m_process.start(SimBinary(), arguments);
        if (!m_process.waitForStarted(SimStartBoundMs))
            return {};
        QStringList paths;
        while (paths.size() < units) {
            if (!m_process.canReadLine() && !m_process.waitForReadyRead(SimStartBoundMs))
                break;
            while (m_process.canReadLine() && paths.size() < units)
                paths << QString::fromLocal8Bit(m_process.readLine()).trimmed();
        }
        return paths;
    }
    void Stop() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(SimStartBoundMs)) {
            m_process.kill();
            m_process.waitForFinished(SimStartBoundMs);
        }
    }
    QString errors() { return QString::fromLocal8Bit(m_process.readAllStandardError()); }
    ~SimProcess() { Stop(); }

private:
    QProcess m_process;
};

// The channel (1-based) whose port is the path of `unit` (1-based, in the order corvex-sim printed
// the paths): the program's port list sorts names as text, ignoring case.
int ChannelOfUnit(const QStringList& paths, int unit) {
    QStringList sorted = paths;
    std::stable_sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    return static_cast<int>(sorted.indexOf(paths[unit - 1])) + 1;
}

class BatchModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("CORVEX_BINARY_DIR"))
            << "CORVEX_BINARY_DIR is not set: run this test through ctest";
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("CORVEX_SOURCE_DIR"))
            << "CORVEX_SOURCE_DIR is not set: run this test through ctest";
        ASSERT_TRUE(QFile::exists(ProgrammerBinary())) << ProgrammerBinary().toStdString();
        ASSERT_TRUE(m_work.isValid());
    }

    Outcome Run(const QStringList& arguments, Display display = Display::Offscreen) {
        return RunProgrammer(arguments, m_work.path(), display);
    }
    QString WorkFile(const QString& name) const { return m_work.filePath(name); }
    QStringList MessageLogFiles() const {
        return QDir(m_work.path()).entryList({QStringLiteral("TRS_*.log")}, QDir::Files);
    }

    QTemporaryDir m_work;
};

TEST_F(BatchModeTest, DemoDownloadOnFourUnitsSucceedsAndLeavesTheMessageLogInTheStartUpDir) {
    const Outcome o =
        Run({"--demo", "4", "--load", Example("demo.hex"), "--run", "download", "--quit"});
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    for (int n = 1; n <= ChannelCount; ++n)
        EXPECT_EQ(o.CountLinesEndingWith(ChipLine(n, "Download Success!")), 1) << n << Show(o);
    // The demo ports are named after the simulator.
    EXPECT_TRUE(o.HasLine("Checking Device 4 In SIM4............")) << Show(o);

    // The message log file is written at close, in the directory the program started in, and
    // holds the same lines that were printed.
    const QStringList logs = MessageLogFiles();
    ASSERT_EQ(logs.size(), 1) << Show(o);
    const QString written = QString::fromLocal8Bit(ReadAll(WorkFile(logs.first())));
    EXPECT_EQ(written.split(u'\n', Qt::SkipEmptyParts), o.out.split(u'\n', Qt::SkipEmptyParts));
}

TEST_F(BatchModeTest, WithoutAnyDisplayQuitRunsOffscreenByItself) {
    const Outcome o = Run({"--demo", "4", "--load", Example("demo.hex"), "--run", "auto", "--quit"},
                          Display::None);
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    for (int n = 1; n <= ChannelCount; ++n) {
        EXPECT_TRUE(o.HasLine(ChipLine(n, "Start Auto-Programming, do chip blank checking......")))
            << n << Show(o);
        EXPECT_TRUE(o.HasLine(ChipLine(n, "Main Data verify success!"))) << n << Show(o);
    }
    EXPECT_EQ(MessageLogFiles().size(), 1);
}

TEST_F(BatchModeTest, AutoAgainstCorvexSimFailsVerifyOnTheFaultyUnitsChannelOnly) {
    if (!PtysUsable())
        GTEST_SKIP() << "no usable pseudo-terminals (/dev/ptmx) on this system";
    ASSERT_TRUE(QFile::exists(SimBinary())) << SimBinary().toStdString();

    // The faulty unit's channel follows from the paths corvex-sim prints.
    constexpr int FaultUnit = 2;
    SimProcess sim;
    const QStringList paths =
        sim.Start({"--timing", "instant", "--fault-unit", QString::number(FaultUnit), "--status",
                   "chipop/9=52", QString::number(ChannelCount)},
                  ChannelCount);
    ASSERT_EQ(paths.size(), ChannelCount) << sim.errors().toStdString();
    const int faultChannel = ChannelOfUnit(paths, FaultUnit);

    QStringList arguments;
    for (const QString& path : paths)
        arguments << "--port" << path;
    arguments << "--load" << Example("demo.hex") << "--run"
              << "auto"
              << "--quit"
              << "--timeout"
              << "60";
    const Outcome o = Run(arguments);
    sim.Stop();

    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 1) << Show(o);
    for (int n = 1; n <= ChannelCount; ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(o.HasLine(ChipLine(n, "Start Auto-Programming, do chip blank checking......")))
            << Show(o);
        const bool faulty = n == faultChannel;
        EXPECT_EQ(o.HasLine(ChipLine(n, "Chip checksum error!")), faulty) << Show(o);
        EXPECT_EQ(o.HasLine(ChipLine(n, "Main Data verify success!")), !faulty) << Show(o);
    }
}

TEST_F(BatchModeTest, UsageErrorsExitTwoWithAMessageAndRunNothing) {
    struct Case {
        QStringList arguments;
        QString message; // a part of the standard error text
    };
    const Case cases[] = {
        {{"--set", "NoSuchControl=1"}, "NoSuchControl"},
        {{"--set", "ChkBoxEep=7"}, "ChkBoxEep"},
        {{"--set", "ComBoxProt=No Such Item"}, "ComBoxProt"},
        {{"--set", "ChkBoxEep"}, "NAME=VALUE"},
        {{"--run", "frobnicate"}, "frobnicate"},
        {{"--run", "save"}, "save=FILE"},
        {{"--run", "wait=soon"}, "wait"},
        {{"--demo", "9"}, "--demo"},
        {{"--demo", "0"}, "--demo"},
        {{"--timeout", "0"}, "--timeout"},
        {{"--timeout", "nan"}, "--timeout"},
        {{"--no-such-option"}, "no-such-option"},
        {{"--records", "postgresql://prog:pw@127.0.0.1/line"}, "PGPASSWORD"},
        {{"--run", "export-records"}, "export-records=FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        // Anything the run would do comes after the faulty option is caught: no download starts.
        const Outcome o = Run(QStringList{"--demo", "1", "--load", Example("demo.hex")} +
                              c.arguments + QStringList{"--run", "download", "--quit"});
        ASSERT_TRUE(o.finished) << Show(o);
        EXPECT_EQ(o.exitCode, 2) << Show(o);
        EXPECT_TRUE(o.err.contains(c.message)) << Show(o);
        EXPECT_FALSE(o.out.contains("Start to download data")) << Show(o);
    }
}

TEST_F(BatchModeTest, TimeoutEndsTheRunWithExitThreeAndStillPrintsTheLog) {
    // What the log holds when the second is up depends on how fast the machine is; only the
    // greeting, written before anything else, is sure to be there.
    const Outcome o = Run({"--demo", "1", "--run", "wait=30", "--quit", "--timeout", "1"});
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 3) << Show(o);
    EXPECT_TRUE(o.HasLine("Hello Corvex718TRS User!------")) << Show(o);
}

TEST_F(BatchModeTest, QuitWithoutCommandsWaitsForDiscovery) {
    const Outcome o = Run({"--demo", "2", "--quit"});
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    for (int n = 1; n <= 2; ++n)
        EXPECT_TRUE(
            o.HasLine(ChipLine(n, QStringLiteral("Found Device %1 : Corvex718KLT V1.4!").arg(n))))
            << n << Show(o);
}

// The program takes its protocol keys from the user's settings file, here the one in the run's
// own configuration folder. The demo's units follow them; corvex-sim, which keeps the built-in
// keys, refuses the scrambled setup block, which shows that the keys were read at all.
TEST_F(BatchModeTest, DemoUnitsFollowTheKeysOfTheSettingsFile) {
    const QString folder = WorkFile(QStringLiteral(".home/config/corvex"));
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        QFile file(folder + QStringLiteral("/corvex-programmer.ini"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Protocol]\nGuardValue=4142434480\nScrambleWord=1234\n");
    }

    const Outcome demo =
        Run({"--demo", "2", "--load", Example("demo.hex"), "--run", "download", "--quit"});
    ASSERT_TRUE(demo.finished) << Show(demo);
    EXPECT_EQ(demo.exitCode, 0) << Show(demo);
    for (int n = 1; n <= 2; ++n)
        EXPECT_TRUE(demo.HasLine(ChipLine(n, "Download Success!"))) << n << Show(demo);

    if (!PtysUsable())
        GTEST_SKIP() << "no usable pseudo-terminals (/dev/ptmx) for the corvex-sim half";
    SimProcess sim;
    const QStringList paths = sim.Start({"--timing", "instant", "1"}, 1);
    ASSERT_EQ(paths.size(), 1) << sim.errors().toStdString();
    const Outcome pty = Run({"--port", paths[0], "--load", Example("demo.hex"), "--run", "download",
                             "--quit", "--timeout", "60"});
    ASSERT_TRUE(pty.finished) << Show(pty);
    EXPECT_EQ(pty.exitCode, 1) << Show(pty);
    EXPECT_TRUE(pty.HasLine(ChipLine(1, "Data error!"))) << Show(pty);
}

TEST_F(BatchModeTest, SetComesAfterLoadSoProgramEepStaysTicked) {
    // Loading a HEX file refreshes the EEP view, which unticks "Program EEP Data" for an EEP
    // image of 0xFF; the --set value given after it must win.
    const Outcome plain =
        Run({"--demo", "2", "--load", Example("demo.hex"), "--run", "download", "--quit"});
    ASSERT_TRUE(plain.finished) << Show(plain);
    EXPECT_EQ(plain.exitCode, 0) << Show(plain);
    EXPECT_FALSE(plain.out.contains("Download EEP Data")) << Show(plain);

    const Outcome withEep = Run({"--demo", "2", "--load", Example("demo.hex"), "--set",
                                 "ChkBoxEep=1", "--run", "download", "--quit"});
    ASSERT_TRUE(withEep.finished) << Show(withEep);
    EXPECT_EQ(withEep.exitCode, 0) << Show(withEep);
    for (int n = 1; n <= 2; ++n)
        EXPECT_TRUE(withEep.HasLine(ChipLine(n, "Download EEP Data Success!")))
            << n << Show(withEep);
}

TEST_F(BatchModeTest, SaveWritesTheChipRangeAndEepFilesRoundTrip) {
    const QByteArray eepFile = ReadAll(Example("demo-eep.bin"));
    ASSERT_FALSE(eepFile.isEmpty());

    // Relative names land in the working directory.
    const Outcome o =
        Run({"--load", Example("demo.hex"), "--run", "save=main.bin", "--run",
             "load-eep=" + Example("demo-eep.bin"), "--run", "save-eep=eep.bin", "--quit"});
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 0) << Show(o);

    const QByteArray main = ReadAll(WorkFile("main.bin"));
    ASSERT_EQ(main.size(), 65536);
    EXPECT_EQ(main.mid(0x6000, 28), QByteArray("Corvex718KLT demo image V1.4"));
    EXPECT_EQ(main.mid(0x7400), QByteArray(65536 - 0x7400, '\xFF'));

    // A saved EEP file holds the whole EEP: the short file's bytes, then the untouched 0xFF.
    const QByteArray eep = ReadAll(WorkFile("eep.bin"));
    ASSERT_EQ(eep.size(), 8192);
    EXPECT_EQ(eep.left(eepFile.size()), eepFile);
    EXPECT_EQ(eep.mid(eepFile.size()), QByteArray(8192 - eepFile.size(), '\xFF'));

    const Outcome again =
        Run({"--run", "load-eep=eep.bin", "--run", "save-eep=eep2.bin", "--quit"});
    ASSERT_TRUE(again.finished) << Show(again);
    EXPECT_EQ(again.exitCode, 0) << Show(again);
    EXPECT_EQ(ReadAll(WorkFile("eep2.bin")), eep);
}

TEST_F(BatchModeTest, LaterLoadsAddAndRawBinaryGoesToTheBinOffset) {
    const QByteArray eepFile = ReadAll(Example("demo-eep.bin"));
    const Outcome o = Run({"--load", Example("demo.hex"), "--load", Example("demo-eep.bin"),
                           "--bin-offset", "0x8000", "--run", "save=main.bin", "--quit"});
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    const QByteArray main = ReadAll(WorkFile("main.bin"));
    ASSERT_EQ(main.size(), 65536);
    EXPECT_EQ(main.mid(0x6000, 28), QByteArray("Corvex718KLT demo image V1.4"));
    EXPECT_EQ(main.mid(0x8000, eepFile.size()), eepFile);
}

TEST_F(BatchModeTest, WhatCannotStartOrCompleteMeansFailure) {
    // Each run is well-formed, so the program runs it to the end and exits 1, not 2.
    struct Case {
        const char* what;
        QStringList arguments;
        QString stdoutLine; // a message log line, or empty
        QString stderrText; // a part of a message box's text, or empty
    };
    const Case cases[] = {
        // No --demo and no --port: no programmers, as the test's discovery root is empty (a
        // programmer plugged into the test machine is never found).
        {"no programmers",
         {"--load", Example("demo.hex"), "--run", "auto"},
         "Please connect the device first!",
         {}},
        {"no image", {"--demo", "1", "--run", "download"}, {}, "Please load object file!"},
        {"unreadable object file",
         {"--demo", "1", "--load", WorkFile("missing.hex")},
         {},
         "missing.hex"},
        {"unwritable save",
         {"--load", Example("demo.hex"), "--run", "save=" + WorkFile("no-dir/main.bin")},
         {},
         "main.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = Run(c.arguments + QStringList{"--quit"}, Display::None);
        ASSERT_TRUE(o.finished) << Show(o);
        EXPECT_EQ(o.exitCode, 1) << Show(o);
        if (!c.stdoutLine.isEmpty()) {
            EXPECT_TRUE(o.HasLine(c.stdoutLine)) << Show(o);
        }
        if (!c.stderrText.isEmpty()) {
            EXPECT_TRUE(o.err.contains(c.stderrText)) << Show(o);
        }
    }
}

TEST_F(BatchModeTest, RecordsGoToTheUsersDataFolderAndExportAsCsv) {
    // By default every chip goes into the records file in the user's data folder.
    Outcome o = Run({"--demo", "2", "--load", Example("demo.hex"), "--run", "auto", "--run",
                     "export-records=all.csv", "--quit"});
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    EXPECT_TRUE(QFile::exists(WorkFile(".home/data/corvex-programmer/records.sqlite"))) << Show(o);
    EXPECT_TRUE(o.HasLine("Records exported to all.csv: 2 records.")) << Show(o);
    QStringList lines = QString::fromUtf8(ReadAll(WorkFile("all.csv"))).split("\r\n");
    ASSERT_EQ(lines.size(), 4) << Show(o);
    EXPECT_TRUE(lines[0].startsWith("station,seq,time_utc,channel,port,programmer,mode,command,"));
    EXPECT_TRUE(lines[1].contains(",1,SIM1,Corvex718KLT V1.4,on-line,auto,OK,"))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[2].contains(",2,SIM2,Corvex718KLT V1.4,on-line,auto,OK,"))
        << lines[2].toStdString();

    // A file and a station of the operator's choosing; the next run goes on counting.
    for (int run = 1; run <= 2; ++run) {
        o = Run({"--demo", "1", "--load", Example("demo.hex"), "--records", "line.sqlite",
                 "--station", "bench 7", "--run", "blank", "--run", "export-records=line.csv",
                 "--quit"});
        ASSERT_TRUE(o.finished) << Show(o);
        lines = QString::fromUtf8(ReadAll(WorkFile("line.csv"))).split("\r\n");
        ASSERT_EQ(lines.size(), 2 + run) << Show(o);
        EXPECT_TRUE(lines[run].startsWith(QStringLiteral("bench 7,%1,").arg(run)))
            << lines[run].toStdString();
    }

    // Records off: nothing to export, and the run says so.
    o = Run({"--demo", "1", "--records", "off", "--run", "export-records=none.csv", "--quit"});
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 1) << Show(o);
    EXPECT_TRUE(o.HasLine("Records could not be exported to none.csv: records are off."))
        << Show(o);
    EXPECT_FALSE(QFile::exists(WorkFile("none.csv")));
}

TEST_F(BatchModeTest, HelpListsEveryOptionWithoutADisplay) {
    const Outcome o = Run({"--help"}, Display::None);
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    for (const char* option :
         {"--demo <N>", "--port <PATH>", "--load <FILE>", "--bin-offset <TEXT>",
          "--set <NAME=VALUE>", "--run <COMMAND>", "--quit", "--timeout <SECONDS>",
          "--records <off|PATH|URL>", "--station <NAME>"})
        EXPECT_TRUE(o.out.contains(option)) << option << Show(o);
    for (const char* command :
         {"download", "auto", "blank", "erase", "prog", "verify", "eep-write", "eep-verify",
          "read-eep", "read-info", "protect", "standalone", "save=FILE", "save-eep=FILE",
          "load-eep=FILE", "export-records=FILE", "wait=SECONDS"})
        EXPECT_TRUE(o.out.contains(command)) << command << Show(o);
}

// ---- Jobs --------------------------------------------------------------------------------------

class JobBatchTest : public BatchModeTest {
protected:
    // A job saved by the batch mode itself from the demo image and a few settings.
    QString SaveJob(const QString& name, const QStringList& sets = {}) {
        QStringList arguments = {"--load", Example("demo.hex"), "--set", "ChkBoxAuDT=1",
                                 "--set",  "SpinEditPwr=300"};
        for (const QString& set : sets)
            arguments << "--set" << set;
        const Outcome o = Run(arguments + QStringList{"--run", "save-job=" + name, "--quit"});
        EXPECT_EQ(o.exitCode, 0) << Show(o);
        EXPECT_TRUE(o.out.contains(QStringLiteral("Job \"%1\" saved to \"%2\", digest ")
                                       .arg(QFileInfo(name).completeBaseName(), name)))
            << Show(o);
        return WorkFile(name);
    }

    // The same job as the engineer's Save Job Locked (and the confirmation flag) would write it.
    QString Reseal(const QString& path, const QString& name, bool locked, bool confirm) {
        corvex::JobReadResult read = corvex::ReadJobFile(path);
        EXPECT_TRUE(read.ok()) << read.message(path).toStdString();
        if (locked)
            read.job.lock = corvex::PasswordHash::Make(QStringLiteral("engineer"), 1000);
        read.job.confirmDigest = confirm;
        const corvex::SerializedJob sealed = corvex::SerializeJob(read.job);
        QFile file(WorkFile(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(sealed.text) > 0);
        m_digest = sealed.digest;
        return WorkFile(name);
    }

    QString m_digest;
};

TEST_F(JobBatchTest, SavedJobOpensBeforeTheRunAndSetsEverything) {
    const QString job = SaveJob("line.cvxjob");
    const QString digest = corvex::ReadJobFile(job).digest;
    ASSERT_EQ(digest.size(), 64);
    const Outcome o = Run({"--demo", "2", "--job", job, "--run", "download", "--quit"});
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    EXPECT_TRUE(o.HasLine(QStringLiteral("Load object file of \"%1\".").arg(job))) << Show(o);
    EXPECT_TRUE(o.HasLine("Auto-Chip Detection is used!")) << Show(o);
    EXPECT_TRUE(o.HasLine(QStringLiteral("Job \"line\" opened, digest %1.").arg(digest.left(16))))
        << Show(o);
    for (int n = 1; n <= 2; ++n)
        EXPECT_TRUE(o.HasLine(ChipLine(n, "Download Success!"))) << n << Show(o);

    // An unlocked job may be changed from the command line; a file that is no job stops the run.
    const Outcome changed = Run({"--job", job, "--set", "SpinEditPwr=500", "--quit"});
    EXPECT_EQ(changed.exitCode, 0) << Show(changed);
    EXPECT_TRUE(changed.HasLine("Job \"line\" changed: the image and settings are no longer those "
                                "of its file."))
        << Show(changed);
    const Outcome notAJob =
        Run({"--demo", "1", "--job", Example("demo.hex"), "--run", "download", "--quit"});
    EXPECT_EQ(notAJob.exitCode, 1) << Show(notAJob);
    EXPECT_TRUE(notAJob.err.contains("is not a job file")) << Show(notAJob);
    EXPECT_FALSE(notAJob.out.contains("Start to download data")) << Show(notAJob);
}

TEST_F(JobBatchTest, LockedJobRefusesLoadAndSetButRunsChipCommands) {
    const QString job = Reseal(SaveJob("plain.cvxjob"), "locked.cvxjob", true, false);
    const struct {
        QStringList arguments;
        QString refused;
    } cases[] = {
        {{"--set", "SpinEditPwr=10"}, "--set"},
        {{"--load", Example("demo.hex")}, "--load"},
        {{"--run", "load-eep=" + Example("demo-eep.bin")}, "--run load-eep"},
        {{"--run", "save-job=copy.cvxjob"}, "--run save-job"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused.toStdString());
        const Outcome o = Run(QStringList{"--demo", "1", "--job", job} + c.arguments +
                              QStringList{"--run", "download", "--quit"});
        ASSERT_TRUE(o.finished) << Show(o);
        EXPECT_EQ(o.exitCode, 2) << Show(o);
        EXPECT_TRUE(o.err.contains(
            QStringLiteral("job \"plain\" is locked: %1 cannot change it").arg(c.refused)))
            << Show(o);
        EXPECT_FALSE(o.out.contains("Start to download data")) << Show(o);
    }
    const Outcome o =
        Run({"--demo", "1", "--job", job, "--run", "download", "--run", "save=main.bin", "--quit"});
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    EXPECT_TRUE(o.out.contains("opened in operator mode")) << Show(o);
    EXPECT_TRUE(o.HasLine(ChipLine(1, "Download Success!"))) << Show(o);
    EXPECT_EQ(ReadAll(WorkFile("main.bin")).size(), 65536);
}

TEST_F(JobBatchTest, DigestConfirmationAndChipPasswordOnTheCommandLine) {
    const QString job =
        Reseal(SaveJob("plain.cvxjob", {"EditPSW=Chip-Pw1"}), "confirm.cvxjob", false, true);
    {
        QFile pw(WorkFile("pw.txt"));
        ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
        pw.write("Chip-Pw1\n");
    }
    const QStringList withPassword = {"--demo",          "1", "--job", job, "--chip-password-file",
                                      WorkFile("pw.txt")};
    const QStringList download = {"--run", "download", "--quit"};

    // Without the chip password the job does not open.
    const Outcome noPassword = Run({"--demo", "1", "--job", job, "--job-confirm", m_digest.left(8),
                                    "--run", "download", "--quit"});
    EXPECT_EQ(noPassword.exitCode, 1) << Show(noPassword);
    EXPECT_TRUE(noPassword.err.contains("the password was not given")) << Show(noPassword);

    // Without the confirmation the chip commands say so and start nothing.
    const Outcome unconfirmed = Run(withPassword + download);
    EXPECT_EQ(unconfirmed.exitCode, 1) << Show(unconfirmed);
    EXPECT_TRUE(unconfirmed.out.contains("its digest is not confirmed")) << Show(unconfirmed);
    EXPECT_FALSE(unconfirmed.out.contains("Start to download data")) << Show(unconfirmed);

    const Outcome wrong = Run(withPassword + QStringList{"--job-confirm", "0123abcd"} + download);
    EXPECT_EQ(wrong.exitCode, 2) << Show(wrong);
    EXPECT_TRUE(wrong.err.contains("--job-confirm 0123abcd is not the start of the digest"))
        << Show(wrong);
    EXPECT_FALSE(wrong.out.contains("Start to download data")) << Show(wrong);

    const Outcome right =
        Run(withPassword + QStringList{"--job-confirm", m_digest.left(8).toUpper()} + download);
    EXPECT_EQ(right.exitCode, 0) << Show(right);
    EXPECT_TRUE(
        right.HasLine(QStringLiteral("Job \"plain\": digest %1 confirmed.").arg(m_digest.left(8))))
        << Show(right);
    EXPECT_TRUE(right.HasLine(ChipLine(1, "Download Success!"))) << Show(right);

    const Outcome alone = Run({"--job-confirm", "12345678", "--quit"});
    EXPECT_EQ(alone.exitCode, 2) << Show(alone);
    EXPECT_TRUE(alone.err.contains("need --job")) << Show(alone);
}

} // namespace

// QProcess wants an application object for its notifications.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return corvex::test::RunAllTests();
}
