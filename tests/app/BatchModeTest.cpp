// The demo and batch modes as a new user meets them: the corvex-programmer binary is started with
// its command-line options (in-process simulated programmers, or corvex-sim on pseudo-terminals),
// each run in a fresh working directory, and judged by its exit code, its standard output (the
// message log), its standard error (message boxes and usage errors) and the files it leaves.
#include "JobFile.h"
#include "JobSignature.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "WireReference.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <tuple>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Generous bounds: a demo Auto takes about a second, but a loaded CI machine may be slow.
constexpr int RunBoundMs = 120000;
constexpr int SimStartBoundMs = 60000;
// How often a test looks at files a running program writes.
constexpr int PollMs = 50;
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

// How the child finds a display: told to use the offscreen platform, given no display at all
// (as on a server), so that it must choose offscreen by itself, or given an X display that no
// server serves (a stale DISPLAY of an ssh session).
enum class Display { Offscreen, None, Unreachable };
// No X server listens on a display number this high: Xvfb and desktops take the lowest free.
const QString UnreachableDisplay = QStringLiteral(":1987");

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

// Waits for the started program to end (killing it past the bound) and takes what it wrote;
// errSoFar and outSoFar are what was read of its standard error and output already.
Outcome Collect(QProcess& process, int boundMs, const QString& errSoFar = {},
                const QString& outSoFar = {}) {
    Outcome outcome;
    outcome.finished = process.waitForFinished(boundMs);
    if (!outcome.finished) {
        process.kill();
        process.waitForFinished(SimStartBoundMs);
    }
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = outSoFar + QString::fromLocal8Bit(process.readAllStandardOutput());
    outcome.err = errSoFar + QString::fromLocal8Bit(process.readAllStandardError());
    return outcome;
}

// The program's environment for a run in workDir: its display as asked, and a home of its own.
QProcessEnvironment ProgramEnvironment(const QString& workDir, Display display) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    switch (display) {
    case Display::Offscreen:
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        break;
    case Display::None:
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // As on a server or under a supervisor: no runtime folder either. The program's own
        // runtime folder then goes below the run's working folder.
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.insert(QStringLiteral("TMPDIR"), workDir);
        break;
    case Display::Unreachable:
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("DISPLAY"), UnreachableDisplay);
        break;
    }
    // The program keeps its records and settings in the user's folders: a home of its own in the
    // run's folder keeps the real user's untouched.
    const QString home = workDir + QStringLiteral("/.home");
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    return env;
}

// Where a program run with ProgramEnvironment keeps the spools of its message log.
QString SpoolFolder(const QString& workDir) {
    return workDir + QStringLiteral("/.home/cache/corvex-programmer/message-spool");
}

Outcome RunProgrammer(const QStringList& arguments, const QString& workDir,
                      Display display = Display::Offscreen, int boundMs = RunBoundMs,
                      const QProcessEnvironment& extra = {}) {
    QProcessEnvironment env = ProgramEnvironment(workDir, display);
    env.insert(extra);
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workDir);
    process.start(ProgrammerBinary(), arguments);
    if (!process.waitForStarted(SimStartBoundMs)) {
        Outcome outcome;
        outcome.err = process.errorString();
        return outcome;
    }
    return Collect(process, boundMs);
}

std::string Show(const Outcome& o) {
    return ("exit " + QString::number(o.exitCode) + "\n--- stdout\n" + o.out + "--- stderr\n" +
            o.err)
        .toStdString();
}

QString ChipLine(int n, const QString& text) {
    return QStringLiteral(" Chip %1 : %2").arg(n).arg(text);
}

using corvex::test::ReadFile;
using corvex::test::WriteFile;

// Whether the unit behind the pseudo-terminal answers an identity query within the bound: once
// it has, its simulator serves the line, and a program started next finds it however late the
// loaded machine lets the simulator run. What is left on the line afterwards is dropped.
bool AnswersProbe(const QString& path, int boundMs) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    constexpr std::uint8_t Probe = 61;
    const corvex::test::Bytes frame = corvex::test::RefFrame(corvex::test::RefPacket(Probe, {}));
    bool answered = ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    corvex::test::Bytes seen;
    QElapsedTimer clock;
    clock.start();
    while (answered && corvex::test::RefDeframe(seen).empty()) {
        const qint64 left = boundMs - clock.elapsed();
        pollfd readable{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) {
            answered = false;
            break;
        }
        std::uint8_t buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            seen.insert(seen.end(), buffer, buffer + n);
    }
    ::tcflush(fd, TCIOFLUSH);
    ::close(fd);
    return answered;
}

// corvex-sim for the length of a test; stopped when it goes out of scope.
class SimProcess {
public:
    // Starts it, reads one device path per unit and waits until each unit answers; fewer paths
    // when it could not start or a unit does not answer.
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
        QStringList answering;
        for (const QString& path : paths) {
            if (!AnswersProbe(path, SimStartBoundMs))
                break;
            answering << path;
        }
        return answering;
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
    const QString written = QString::fromLocal8Bit(ReadFile(WorkFile(logs.first())));
    EXPECT_EQ(written.split(u'\n', Qt::SkipEmptyParts), o.out.split(u'\n', Qt::SkipEmptyParts));
}

TEST_F(BatchModeTest, WithoutAnyDisplayQuitRunsOffscreenByItself) {
    const Outcome o = Run({"--demo", "4", "--load", Example("demo.hex"), "--run", "auto", "--quit"},
                          Display::None);
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    // Without a runtime folder the program takes a private one, quietly.
    EXPECT_FALSE(o.err.contains("XDG_RUNTIME_DIR")) << Show(o);
    for (int n = 1; n <= ChannelCount; ++n) {
        EXPECT_TRUE(o.HasLine(ChipLine(n, "Start Auto-Programming, do chip blank checking......")))
            << n << Show(o);
        EXPECT_TRUE(o.HasLine(ChipLine(n, "Main Data verify success!"))) << n << Show(o);
    }
    EXPECT_EQ(MessageLogFiles().size(), 1);
}

TEST_F(BatchModeTest, AutoAgainstCorvexSimFailsVerifyOnTheFaultyUnitsChannelOnly) {
    if (!corvex::test::PseudoTerminalsUsable())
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
        // The run's last word on each channel, on standard error.
        EXPECT_TRUE(
            o.err.contains(faulty ? QStringLiteral("Channel %1: NG, Chip checksum error!\n").arg(n)
                                  : QStringLiteral("Channel %1: OK\n").arg(n)))
            << Show(o);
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
        {{"--bin-offset", "-16"}, "--bin-offset takes an address from 0 on"},
        {{"--bin-offset", "0x1G"}, "--bin-offset takes an address from 0 on"},
        {{"--run", "results=0"}, "results=N"},
        {{"--run", "results=many"}, "results=N"},
        {{"--since", "last week"}, "--since takes YYYY-MM-DD"},
        {{"--until", "2024-02-30"}, "--until takes YYYY-MM-DD"},
        {{"--records", "mysql://prog@db.line/production"},
         "--records does not know the scheme \"mysql://\""},
        {{"--set", "CheckBoxSN=1", "--set", "SNEdit=ZZZ"},
         "'SNEdit' cannot take the value 'ZZZ': expected a number"},
        {{"--set", "CheckBoxSN=1", "--set", "GainEdit=0x"}, "'GainEdit' cannot take the value"},
        {{"--job", "line.cvxjob", "--job-confirm", "0123abc"},
         "--job-confirm 0123abc is too short: it takes the first 8 (or more) digits"},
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
    // The database URL did not become the name of a records file.
    EXPECT_FALSE(QFileInfo::exists(WorkFile("mysql:")));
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

    if (!corvex::test::PseudoTerminalsUsable())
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
    const QByteArray eepFile = ReadFile(Example("demo-eep.bin"));
    ASSERT_FALSE(eepFile.isEmpty());

    // Relative names land in the working directory.
    const Outcome o =
        Run({"--load", Example("demo.hex"), "--run", "save=main.bin", "--run",
             "load-eep=" + Example("demo-eep.bin"), "--run", "save-eep=eep.bin", "--quit"});
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 0) << Show(o);

    const QByteArray main = ReadFile(WorkFile("main.bin"));
    ASSERT_EQ(main.size(), 65536);
    EXPECT_EQ(main.mid(0x6000, 28), QByteArray("Corvex718KLT demo image V1.4"));
    EXPECT_EQ(main.mid(0x7400), QByteArray(65536 - 0x7400, '\xFF'));

    // A saved EEP file holds the whole EEP: the short file's bytes, then the untouched 0xFF.
    const QByteArray eep = ReadFile(WorkFile("eep.bin"));
    ASSERT_EQ(eep.size(), 8192);
    EXPECT_EQ(eep.left(eepFile.size()), eepFile);
    EXPECT_EQ(eep.mid(eepFile.size()), QByteArray(8192 - eepFile.size(), '\xFF'));

    const Outcome again =
        Run({"--run", "load-eep=eep.bin", "--run", "save-eep=eep2.bin", "--quit"});
    ASSERT_TRUE(again.finished) << Show(again);
    EXPECT_EQ(again.exitCode, 0) << Show(again);
    EXPECT_EQ(ReadFile(WorkFile("eep2.bin")), eep);
}

TEST_F(BatchModeTest, LaterLoadsAddAndRawBinaryGoesToTheBinOffset) {
    const QByteArray eepFile = ReadFile(Example("demo-eep.bin"));
    const Outcome o = Run({"--load", Example("demo.hex"), "--load", Example("demo-eep.bin"),
                           "--bin-offset", "0x8000", "--run", "save=main.bin", "--quit"});
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    const QByteArray main = ReadFile(WorkFile("main.bin"));
    ASSERT_EQ(main.size(), 65536);
    EXPECT_EQ(main.mid(0x6000, 28), QByteArray("Corvex718KLT demo image V1.4"));
    EXPECT_EQ(main.mid(0x8000, eepFile.size()), eepFile);
}

TEST_F(BatchModeTest, WhatCannotStartOrCompleteMeansFailure) {
    // Files that load with a warning: the demo image cut before its end-of-file record, with a
    // byte beyond the chip, and a patch over its text; a file longer than the EEP.
    const QByteArray demo = ReadFile(Example("demo.hex"));
    const QByteArray eofRecord = ":00000001FF";
    ASSERT_TRUE(demo.trimmed().endsWith(eofRecord));
    const QByteArray records = demo.left(demo.lastIndexOf(eofRecord));
    ASSERT_TRUE(WriteFile(WorkFile("cut.hex"), records));
    ASSERT_TRUE(WriteFile(WorkFile("high.hex"),
                          records + ":020000040001F9\n:0100000055AA\n" + eofRecord + "\n"));
    ASSERT_TRUE(WriteFile(WorkFile("patch.hex"), ":04600000000000009C\n" + eofRecord + "\n"));
    ASSERT_TRUE(WriteFile(WorkFile("long.eep"), QByteArray(8193, '\x5A')));
    const QStringList allow = {"--allow-load-warnings"};
    {
        const Outcome saved = Run({"--load", WorkFile("high.hex"), "--allow-load-warnings", "--run",
                                   "save-job=high.cvxjob", "--quit"});
        ASSERT_EQ(saved.exitCode, 0) << Show(saved);
    }
    const QString outsideLine = "File data at 0x010000..0x010000 lies outside the chip range "
                                "0x000000..0x00FFFF: it is kept in the image but never programmed.";

    // Each run is well-formed, so the program runs it to the end and exits 1, not 2 (0 where
    // --allow-load-warnings takes what a file's warnings would refuse).
    struct Case {
        const char* what;
        QStringList arguments;
        QString stdoutLine; // a message log line, or empty
        QString stderrText; // a part of a message box's text, or empty
        int exitCode = 1;
        QString notOut = {}; // a text standard output must not hold, or empty
    };
    const QStringList eepAsHex = {"--demo", "1",
                                  "--load", Example("demo.hex"),
                                  "--run",  "load-eep=" + Example("demo.hex"),
                                  "--run",  "eep-write"};
    const QStringList cutEep = {
        "--demo", "1",        "--load", Example("demo.hex"), "--run", "load-eep=long.eep",
        "--run",  "eep-write"};
    const QStringList cutHex = {"--demo", "1", "--load", WorkFile("cut.hex"), "--run", "download"};
    const QStringList highHex = {"--demo", "1",       "--load", WorkFile("high.hex"),
                                 "--run",  "download"};
    const QStringList patched = {
        "--demo", "1",       "--load", Example("demo.hex"), "--load", WorkFile("patch.hex"),
        "--run",  "download"};
    const QStringList highJob = {"--demo", "1",       "--job", WorkFile("high.cvxjob"),
                                 "--run",  "download"};
    const QString eepLookAlike = "\"demo.hex\" looks like an Intel HEX file, but an EEP data file "
                                 "is read as raw bytes: its text goes into the EEP image as it "
                                 "stands.";
    const QString eepTooLong = "\"long.eep\" is longer than the 8192-byte EEP image: the bytes "
                               "past its end are left out.";
    const QString noEnd = "\"cut.hex\" has no end-of-file record: it may have been cut short.";
    const QString overwrite =
        "\"patch.hex\" changes 4 bytes that an earlier load set, the first at 0x006000.";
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
        // Load warnings: each fails its step, and the file changes nothing; the option takes it.
        {"an object file given as EEP data", eepAsHex, eepLookAlike, "EEP data not loaded", 1,
         "EEP Data write success!"},
        {"an object file given as EEP data, taken", eepAsHex + allow, eepLookAlike, {}, 0},
        {"EEP data longer than the EEP", cutEep, eepTooLong, "File is out of buffer!!!", 1,
         "EEP Data write success!"},
        {"EEP data longer than the EEP, taken", cutEep + allow, eepTooLong,
         "File is out of buffer!!!", 0},
        {"a HEX file without its end-of-file record", cutHex, noEnd, "Object file not loaded", 1,
         "Start to download data"},
        {"a HEX file without its end-of-file record, taken", cutHex + allow, noEnd, {}, 0},
        {"data outside the chip range", highHex, outsideLine, "Object file not loaded", 1,
         "Start to download data"},
        {"data outside the chip range, taken", highHex + allow, outsideLine, {}, 0},
        {"a Load More over loaded data", patched, overwrite, "--allow-load-warnings", 1,
         "Start to download data"},
        {"a Load More over loaded data, taken", patched + allow, overwrite, {}, 0},
        {"a job with data outside the chip range", highJob, outsideLine,
         "Job \"high\" not used: a batch run takes no file that gives a load warning unless "
         "--allow-load-warnings is given.",
         1, "Start to download data"},
        {"a job with data outside the chip range, taken", highJob + allow, outsideLine, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = Run(c.arguments + QStringList{"--quit"}, Display::None);
        ASSERT_TRUE(o.finished) << Show(o);
        EXPECT_EQ(o.exitCode, c.exitCode) << Show(o);
        if (!c.notOut.isEmpty()) {
            EXPECT_FALSE(o.out.contains(c.notOut)) << Show(o);
        }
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
    QStringList lines = QString::fromUtf8(ReadFile(WorkFile("all.csv"))).split("\r\n");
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
        lines = QString::fromUtf8(ReadFile(WorkFile("line.csv"))).split("\r\n");
        ASSERT_EQ(lines.size(), 2 + run) << Show(o);
        EXPECT_TRUE(lines[run].startsWith(QStringLiteral("bench 7,%1,").arg(run)))
            << lines[run].toStdString();
    }

    // The filters of the export: another station's records, or a range before any record.
    for (const QStringList& filter :
         {QStringList{"--export-station", "bench 8"}, QStringList{"--until", "2001-01-01"}}) {
        o = Run(QStringList{"--records", "line.sqlite", "--run", "export-records=some.csv"} +
                filter + QStringList{"--quit"});
        EXPECT_EQ(o.exitCode, 0) << Show(o);
        EXPECT_TRUE(o.HasLine("Records exported to some.csv: 0 records.")) << Show(o);
    }
    o = Run({"--records", "line.sqlite", "--run", "export-records=some.csv", "--export-station",
             "bench 7", "--since", "2001-01-01", "--quit"});
    EXPECT_TRUE(o.HasLine("Records exported to some.csv: 2 records.")) << Show(o);

    // Records off: nothing to export, and the run says so.
    o = Run({"--demo", "1", "--records", "off", "--run", "export-records=none.csv", "--quit"});
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 1) << Show(o);
    EXPECT_TRUE(o.HasLine("Records could not be exported to none.csv: records are off."))
        << Show(o);
    EXPECT_FALSE(QFile::exists(WorkFile("none.csv")));
}

// Records asked for (--records) that cannot be kept stop a batch run before its first step, with
// a line that says why; the default records file failing leaves the run going, recording
// nothing. As root the read-only file is met without the right to override file modes.
TEST_F(BatchModeTest, RecordsThatCannotBeKeptStopABatchRunBeforeItsFirstStep) {
    const QString defaultFile = WorkFile(".home/data/corvex-programmer/records.sqlite");
    const auto run = [&](const QStringList& records, bool withoutFileRights) {
        QProcess process;
        process.setProcessEnvironment(ProgramEnvironment(m_work.path(), Display::Offscreen));
        process.setWorkingDirectory(m_work.path());
        const QStringList arguments = QStringList{"--demo", "1", "--load", Example("demo.hex")} +
                                      records + QStringList{"--run", "download", "--quit"};
        if (withoutFileRights && ::geteuid() == 0)
            process.start("setpriv", QStringList{"--bounding-set=-dac_override,-dac_read_search",
                                                 "--", ProgrammerBinary()} +
                                         arguments);
        else
            process.start(ProgrammerBinary(), arguments);
        EXPECT_TRUE(process.waitForStarted(SimStartBoundMs)) << process.errorString().toStdString();
        return Collect(process, RunBoundMs);
    };
    const auto corrupt = [](const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    };

    // A records file of an earlier run, made read-only.
    Outcome o = Run({"--demo", "1", "--records", "ro.sqlite", "--quit"});
    ASSERT_EQ(o.exitCode, 0) << Show(o);
    ASSERT_TRUE(QFile::setPermissions(WorkFile("ro.sqlite"),
                                      QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    corrupt(WorkFile("corrupt.sqlite"));
    for (const auto& [file, reason] :
         {std::pair{QStringLiteral("ro.sqlite"), QStringLiteral("cannot be written")},
          std::pair{QStringLiteral("corrupt.sqlite"), QStringLiteral("not a database")}}) {
        SCOPED_TRACE(file.toStdString());
        o = run({"--records", file}, true);
        ASSERT_TRUE(o.finished) << Show(o);
        EXPECT_EQ(o.exitCode, 1) << Show(o);
        EXPECT_TRUE(o.out.contains(QStringLiteral("No chip command starts: production records "
                                                  "cannot be kept in %1")
                                       .arg(file)))
            << Show(o);
        EXPECT_TRUE(o.out.contains(reason)) << Show(o);
        EXPECT_FALSE(o.out.contains("Start to download data")) << Show(o);
    }

    // The default file, not asked for: the run goes on and says it records nothing.
    corrupt(defaultFile);
    o = run({}, false);
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    EXPECT_TRUE(o.out.contains("This run records nothing.")) << Show(o);
    EXPECT_TRUE(o.out.contains("Start to download data")) << Show(o);
}

TEST_F(BatchModeTest, HelpListsEveryOptionWithoutADisplay) {
    const Outcome o = Run({"--help"}, Display::None);
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    for (const char* option :
         {"--demo <N>", "--port <PATH>", "--load <FILE>", "--bin-offset <TEXT>",
          "--set <NAME=VALUE>", "--list-controls", "--run <COMMAND>", "--quit", "--keep-going",
          "--allow-load-warnings", "--timeout <SECONDS>", "--help-all", "--records <off|PATH|URL>",
          "--station <NAME>", "--job <FILE>", "--job-confirm <HEX>"})
        EXPECT_TRUE(o.out.contains(option)) << option << Show(o);
    for (const char* command :
         {"download", "auto", "blank", "erase", "prog", "verify", "eep-write", "eep-verify",
          "read-eep", "read-info", "protect", "standalone", "save=FILE", "save-eep=FILE",
          "load-eep=FILE", "save-job=FILE", "export-records=FILE", "wait=SECONDS", "results=N"})
        EXPECT_TRUE(o.out.contains(command)) << command << Show(o);
    // The four exit codes of a batch run, each on a line of its own.
    for (const char* code : {"0", "1", "2", "3"})
        EXPECT_TRUE(o.out.contains(QRegularExpression(QStringLiteral("\\n  %1 +\\S").arg(code))))
            << code << Show(o);
}

// What only prints needs no display; anything that opens the window says plainly that it
// cannot, instead of Qt's advice to reinstall.
TEST_F(BatchModeTest, PrintingOptionsRunWithoutADisplayAndTheWindowSaysWhyNot) {
    const Outcome all = Run({"--help-all"}, Display::None);
    ASSERT_TRUE(all.finished) << Show(all);
    EXPECT_EQ(all.exitCode, 0) << Show(all);
    EXPECT_TRUE(all.out.contains("-platform")) << Show(all); // one of Qt's own options
    EXPECT_TRUE(all.out.contains("--keep-going")) << Show(all);

    for (const QStringList& arguments :
         {QStringList{"--set", "help"}, QStringList{"--list-controls"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const Outcome list = Run(arguments, Display::None);
        ASSERT_TRUE(list.finished) << Show(list);
        EXPECT_EQ(list.exitCode, 0) << Show(list);
        EXPECT_TRUE(list.out.contains(QRegularExpression("\\n  ChkBoxEep +check box +0 or 1\\n")))
            << Show(list);
        EXPECT_TRUE(list.out.contains("(enabled by ChkBoxSNLen)")) << Show(list);
        EXPECT_FALSE(list.out.contains("Hello Corvex718TRS User!")) << Show(list); // nothing ran
    }

    const Outcome window = Run({"--demo", "1"}, Display::None);
    ASSERT_TRUE(window.finished) << Show(window);
    EXPECT_EQ(window.exitCode, 2) << Show(window);
    EXPECT_TRUE(window.err.startsWith("corvex-programmer: there is no display")) << Show(window);
    EXPECT_TRUE(window.err.contains("--quit")) << Show(window);
    EXPECT_TRUE(window.err.contains("QT_QPA_PLATFORM=offscreen")) << Show(window);
    EXPECT_FALSE(window.err.contains("reinstall", Qt::CaseInsensitive)) << Show(window);
    EXPECT_TRUE(MessageLogFiles().isEmpty());
}

// A mistake on the command line is named first, with or without a display to open the window
// on: the display only matters once the options are good.
TEST_F(BatchModeTest, AMistakenOptionIsNamedBeforeTheMissingDisplay) {
    const struct {
        QStringList arguments;
        const char* named;
    } cases[] = {
        {{"--bogus"}, "Unknown option 'bogus'"},
        {{"--demo", "9"}, "--demo takes a number from 1 to 4"},
        {{"--run", "frobnicate"}, "frobnicate"},
        {{"stray.hex"}, "unexpected argument \"stray.hex\""},
        {{"--demo"}, "--demo"},
    };
    for (const Display display : {Display::None, Display::Unreachable}) {
        for (const auto& c : cases) {
            SCOPED_TRACE((c.arguments.join(' ') +
                          (display == Display::None ? " (no display)" : " (unreachable)"))
                             .toStdString());
            const Outcome o = Run(c.arguments, display);
            ASSERT_TRUE(o.finished) << Show(o);
            EXPECT_EQ(o.exitCode, 2) << Show(o);
            // Qt itself may first warn that it cannot reach the X display.
            EXPECT_TRUE(o.err.contains(QStringLiteral("corvex-programmer: "))) << Show(o);
            EXPECT_TRUE(o.err.contains(QString::fromUtf8(c.named))) << Show(o);
            EXPECT_FALSE(o.err.contains("window cannot open")) << Show(o);
        }
    }
    EXPECT_TRUE(MessageLogFiles().isEmpty());
}

// A DISPLAY that names no X server: a batch run with --quit goes on headless, a window says
// plainly that it cannot open.
TEST_F(BatchModeTest, AnUnreachableDisplayRunsHeadlessOrSaysWhyNot) {
    const Outcome batch = Run({"--demo", "1", "--run", "blank", "--quit"}, Display::Unreachable);
    ASSERT_TRUE(batch.finished) << Show(batch);
    EXPECT_EQ(batch.exitCode, 0) << Show(batch);
    EXPECT_TRUE(batch.HasLine("Chip 1 : Current Chip is blank!")) << Show(batch);

    const Outcome window = Run({"--demo", "1"}, Display::Unreachable);
    ASSERT_TRUE(window.finished) << Show(window);
    EXPECT_EQ(window.exitCode, 2) << Show(window);
    EXPECT_TRUE(window.err.contains(
        QStringLiteral("corvex-programmer: the display \"%1\" cannot be reached")
            .arg(UnreachableDisplay)))
        << Show(window);
    EXPECT_TRUE(window.err.contains("--quit")) << Show(window);
    EXPECT_FALSE(window.err.contains("reinstall", Qt::CaseInsensitive)) << Show(window);
    EXPECT_FALSE(window.out.contains("Hello Corvex718TRS User!")) << Show(window); // nothing ran
}

// A FIFO or a folder named as a file is refused at once: the run ends long before its time-out
// with exit 1, not 3.
TEST_F(BatchModeTest, FilesThatAreNoFilesAreRefusedAtOnce) {
    ASSERT_EQ(::mkfifo(QFile::encodeName(WorkFile("pipe.hex")), 0600), 0);
    ASSERT_TRUE(QDir(m_work.path()).mkdir("folder.bin"));
    const struct {
        QStringList arguments;
        QString refusal; // in the message log
    } cases[] = {
        {{"--load", WorkFile("pipe.hex")}, "is a FIFO, not a file of data"},
        {{"--load", Example("demo.hex"), "--run", "load-eep=" + WorkFile("pipe.hex")},
         "Batch step \"--run load-eep=" + WorkFile("pipe.hex") + "\" failed"},
        {{"--load", WorkFile("folder.bin")}, "is a folder, not a file of data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const Outcome o = Run(QStringList{"--demo", "1"} + c.arguments +
                              QStringList{"--run", "auto", "--quit", "--timeout", "300"});
        ASSERT_TRUE(o.finished) << Show(o);
        EXPECT_EQ(o.exitCode, 1) << Show(o);
        EXPECT_TRUE(o.out.contains(c.refusal)) << Show(o);
        EXPECT_FALSE(o.out.contains("Start Auto-Programming")) << Show(o);
    }
}

// A run started in the background, stopped by a signal once it has reached a given point.
class BackgroundRun {
public:
    // Starts the program with packet tracing on standard error, which shows how far it got.
    void Start(const QStringList& arguments, const QString& workDir) {
        QProcessEnvironment env = ProgramEnvironment(workDir, Display::Offscreen);
        env.insert(QStringLiteral("QT_LOGGING_RULES"),
                   QStringLiteral("corvex.protocol.tx.debug=true"));
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(workDir);
        m_process.start(ProgrammerBinary(), arguments);
    }
    // Waits until standard error holds the text count times.
    bool WaitFor(const QString& text, int count) {
        QElapsedTimer clock;
        clock.start();
        while (m_err.count(text) < count) {
            if (clock.elapsed() > RunBoundMs || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
            m_err += QString::fromLocal8Bit(m_process.readAllStandardError());
        }
        return true;
    }
    // Waits until standard output holds the text, the program still running.
    bool WaitForOutput(const QString& text) {
        QElapsedTimer clock;
        clock.start();
        while (!m_out.contains(text)) {
            if (clock.elapsed() > RunBoundMs || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
            m_out += QString::fromLocal8Bit(m_process.readAllStandardOutput());
            m_err += QString::fromLocal8Bit(m_process.readAllStandardError());
        }
        return m_process.state() != QProcess::NotRunning;
    }
    void Signal(int signal) { ::kill(static_cast<pid_t>(m_process.processId()), signal); }
    Outcome Finish() { return Collect(m_process, RunBoundMs, m_err, m_out); }
    ~BackgroundRun() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(SimStartBoundMs);
        }
    }

private:
    QProcess m_process;
    QString m_err;
    QString m_out;
};

// The stand-alone command (0x8A) goes out after every download and again at the stand-alone
// step: from its second trace on, the run waits for chip results.
const QString StandAloneSent = QStringLiteral("sends command 8a");

// Ctrl+C or a supervisor's SIGTERM during stand-alone production: the program closes as its
// window does, the message log file is written and printed, and the exit code is the shell's.
TEST_F(BatchModeTest, SignalsDuringStandAloneProductionWriteTheMessageLog) {
    for (const auto& [signal, code, name] :
         {std::tuple{SIGINT, 130, "SIGINT"}, std::tuple{SIGTERM, 143, "SIGTERM"}}) {
        SCOPED_TRACE(name);
        QTemporaryDir work;
        BackgroundRun run;
        run.Start({"--demo", "1", "--load", Example("demo.hex"), "--run", "download", "--run",
                   "standalone", "--run", "results=1000", "--quit"},
                  work.path());
        ASSERT_TRUE(run.WaitFor(StandAloneSent, 2)) << Show(run.Finish());
        run.Signal(signal);
        const Outcome o = run.Finish();
        ASSERT_TRUE(o.finished) << Show(o);
        EXPECT_EQ(o.exitCode, code) << Show(o);
        EXPECT_TRUE(o.err.contains(QStringLiteral("corvex-programmer: Stopped by %1.").arg(name)))
            << Show(o);
        EXPECT_TRUE(o.out.trimmed().endsWith(QStringLiteral("Stopped by %1.").arg(name)))
            << Show(o);
        const QStringList logs =
            QDir(work.path()).entryList({QStringLiteral("TRS_*.log")}, QDir::Files);
        ASSERT_EQ(logs.size(), 1) << Show(o);
        EXPECT_EQ(QString::fromLocal8Bit(ReadFile(QDir(work.path()).filePath(logs.first())))
                      .split(u'\n', Qt::SkipEmptyParts),
                  o.out.split(u'\n', Qt::SkipEmptyParts));
    }
}

// SIGTERM while a chip is being programmed: the run exits as the shell's kill would, and the
// chip is not left without a trace: its line is printed and in the message log file, and its
// record (read back through the program's own export) says the operation was aborted.
TEST_F(BatchModeTest, ASignalDuringAnOperationRecordsTheChipAsAborted) {
    if (!corvex::test::PseudoTerminalsUsable())
        GTEST_SKIP() << "no usable pseudo-terminals (/dev/ptmx) on this system";
    SimProcess sim;
    // Every 4 KB block takes the unit 2 s: the Auto is programming when the signal comes.
    const QStringList paths = sim.Start({"--timing", "instant", "--program-ms", "2000", "1"}, 1);
    ASSERT_EQ(paths.size(), 1) << sim.errors().toStdString();
    BackgroundRun run;
    run.Start({"--port", paths[0], "--load", Example("demo.hex"), "--records", "records.sqlite",
               "--run", "auto", "--quit"},
              m_work.path());
    ASSERT_TRUE(run.WaitFor(QStringLiteral("sends command 95"), 1)) << Show(run.Finish());
    run.Signal(SIGTERM);
    const Outcome o = run.Finish();
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 143) << Show(o);
    const QString line = QStringLiteral("Operation aborted: stopped by SIGTERM.");
    EXPECT_EQ(o.CountLinesEndingWith(ChipLine(1, line)), 1) << Show(o);
    EXPECT_FALSE(o.HasLine(ChipLine(1, "Main Data verify success!"))) << Show(o);
    const QStringList logs = MessageLogFiles();
    ASSERT_EQ(logs.size(), 1) << Show(o);
    EXPECT_EQ(QString::fromLocal8Bit(ReadFile(WorkFile(logs.first()))), o.out);

    const Outcome exported =
        Run({"--records", "records.sqlite", "--run", "export-records=all.csv", "--quit"});
    ASSERT_EQ(exported.exitCode, 0) << Show(exported);
    const QStringList lines = QString::fromUtf8(ReadFile(WorkFile("all.csv"))).split("\r\n");
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    const QStringList header = lines[0].split(u',');
    const QStringList record = lines[1].split(u',');
    ASSERT_EQ(record.size(), header.size()) << lines[1].toStdString();
    const auto field = [&](const char* name) {
        return record.value(header.indexOf(QLatin1String(name)));
    };
    EXPECT_EQ(field("command"), "auto");
    EXPECT_EQ(field("result"), "NG");
    EXPECT_EQ(field("status"), "");
    EXPECT_EQ(field("message"), line);
    EXPECT_EQ(field("end_state"), "aborted");
    EXPECT_EQ(field("port"), paths[0]);
}

// The message log goes to standard output as it is written, not when the run is over: its lines
// are there while the run still waits. What was printed is the message log file, line for line,
// and standard error ends with a line for each channel that ran.
TEST_F(BatchModeTest, TheLogGoesOutAsItIsWrittenAndEachChannelIsSummedUp) {
    BackgroundRun run;
    run.Start({"--demo", "2", "--load", Example("demo.hex"), "--run", "download", "--run",
               "wait=600", "--quit"},
              m_work.path());
    ASSERT_TRUE(run.WaitForOutput(ChipLine(1, "Download Success!") + "\n") &&
                run.WaitForOutput(ChipLine(2, "Download Success!") + "\n"))
        << Show(run.Finish());
    run.Signal(SIGTERM);
    const Outcome o = run.Finish();
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 143) << Show(o);
    EXPECT_EQ(o.CountLinesEndingWith(ChipLine(1, "Download Success!")), 1) << Show(o);
    const QStringList logs = MessageLogFiles();
    ASSERT_EQ(logs.size(), 1) << Show(o);
    EXPECT_EQ(QString::fromUtf8(ReadFile(WorkFile(logs.first()))), o.out);

    // The demo units take chips on their own after the download: their results count too.
    const QStringList err = o.err.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_GE(err.size(), 2) << Show(o);
    for (int n = 1; n <= 2; ++n)
        EXPECT_TRUE(err[err.size() - 3 + n].contains(QRegularExpression(
            QStringLiteral("^corvex-programmer: Channel %1: OK( \\(\\d+ results\\))?$").arg(n))))
            << n << Show(o);
}

// Two stations started from one folder and stopped together end in the same second: neither
// message log replaces the other.
TEST_F(BatchModeTest, TwoRunsEndingTogetherKeepBothMessageLogs) {
    BackgroundRun first;
    BackgroundRun second;
    const QStringList arguments = {"--demo", "1",        "--load", Example("demo.hex"),
                                   "--run",  "download", "--run",  "wait=600",
                                   "--quit"};
    first.Start(arguments, m_work.path());
    second.Start(arguments, m_work.path());
    ASSERT_TRUE(first.WaitFor(StandAloneSent, 1)) << Show(first.Finish());
    ASSERT_TRUE(second.WaitFor(StandAloneSent, 1)) << Show(second.Finish());
    first.Signal(SIGTERM);
    second.Signal(SIGTERM);
    const Outcome a = first.Finish();
    const Outcome b = second.Finish();
    ASSERT_TRUE(a.finished && b.finished) << Show(a) << Show(b);
    EXPECT_EQ(a.exitCode, 143) << Show(a);
    EXPECT_EQ(b.exitCode, 143) << Show(b);

    const QStringList logs = MessageLogFiles();
    ASSERT_EQ(logs.size(), 2) << logs.join(' ').toStdString();
    QList<QStringList> written;
    for (const QString& log : logs)
        written << QString::fromLocal8Bit(ReadFile(WorkFile(log))).split(u'\n', Qt::SkipEmptyParts);
    const QStringList outA = a.out.split(u'\n', Qt::SkipEmptyParts);
    const QStringList outB = b.out.split(u'\n', Qt::SkipEmptyParts);
    EXPECT_TRUE((written[0] == outA && written[1] == outB) ||
                (written[0] == outB && written[1] == outA));
}

// ---- The message log over a long run ------------------------------------------------------------

// The message log file and the production logs of a stand-alone run hold exactly the lines the
// program printed (each with its "\n"), the production logs those up to the 2,000th result and
// those from there to the 4,000th.
TEST_F(BatchModeTest, StandAloneLogFilesHoldExactlyThePrintedLog) {
    if (!corvex::test::PseudoTerminalsUsable())
        GTEST_SKIP() << "no usable pseudo-terminals (/dev/ptmx) on this system";
    SimProcess sim;
    const QStringList paths =
        sim.Start({"--timing", "instant", "--standalone-interval-ms", "5", "4"}, ChannelCount);
    ASSERT_EQ(paths.size(), ChannelCount) << sim.errors().toStdString();
    QStringList arguments;
    for (const QString& path : paths)
        arguments << "--port" << path;
    arguments << "--load" << Example("demo.hex") << "--run"
              << "download"
              << "--run"
              << "standalone"
              << "--run"
              << "results=4000"
              << "--quit";
    const Outcome o = Run(arguments);
    sim.Stop();
    ASSERT_TRUE(o.finished) << Show(o).substr(0, 4000);
    ASSERT_EQ(o.exitCode, 0) << Show(o).substr(0, 4000);

    const QByteArray printed = o.out.toUtf8();
    const QStringList logs = MessageLogFiles();
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(ReadFile(WorkFile(logs.first())) == printed);

    // Where the printed totals reach each multiple of 2,000 results.
    const QRegularExpression totals(
        QStringLiteral("^>---------- Total OK Number is : (\\d+), NG is (\\d+) ----------$"));
    QList<qsizetype> saves;
    qsizetype at = 0;
    int results = 0;
    for (const QString& line : o.out.split(u'\n')) {
        at += line.toUtf8().size() + 1;
        const auto m = totals.match(line);
        if (!m.hasMatch())
            continue;
        // Every result is printed once, in order: no line lost or repeated on the way.
        const int total = m.captured(1).toInt() + m.captured(2).toInt();
        ASSERT_EQ(total, ++results) << line.toStdString();
        if (total % 2000 == 0)
            saves << at;
    }
    ASSERT_GE(results, 4000);
    ASSERT_GE(saves.size(), 2);
    // Each save holds the log since the save before (the first: since the start), so that
    // together they hold the printed log up to the last save, each line once. Names by the time
    // of saving need not sort in that order (two saves in one second), so each is found by what
    // it holds.
    const QStringList production =
        QDir(m_work.path()).entryList({QStringLiteral("RuzUDi_*.log")}, QDir::Files);
    ASSERT_EQ(production.size(), saves.size());
    QList<QByteArray> saved;
    for (const QString& name : production)
        saved << ReadFile(WorkFile(name));
    for (qsizetype i = 0; i < saves.size(); ++i) {
        SCOPED_TRACE(i);
        const qsizetype from = i == 0 ? 0 : saves[i - 1];
        EXPECT_EQ(saved.count(printed.mid(from, saves[i] - from)), 1);
    }
}

// A run killed without closing leaves its log in its spool; the next start saves it as a message
// log file and says so.
TEST_F(BatchModeTest, AKilledRunsMessageLogIsSavedAtTheNextStart) {
    // A run that has found its unit and loaded an image (more than six lines), then waits.
    QProcess killed;
    killed.setProcessEnvironment(ProgramEnvironment(m_work.path(), Display::Offscreen));
    killed.setWorkingDirectory(m_work.path());
    killed.start(ProgrammerBinary(),
                 {"--demo", "1", "--load", Example("demo.hex"), "--run", "wait=600", "--quit"});
    ASSERT_TRUE(killed.waitForStarted(SimStartBoundMs));
    const QByteArray found = ChipLine(1, "Found Device 1 : Corvex718KLT V1.4!").toUtf8();
    // A message log file is written only for a log of more than six lines.
    auto enough = [&found](const QByteArray& log) {
        return log.contains(found) && log.count('\n') > 6;
    };
    QString spool;
    QByteArray seen;
    QElapsedTimer clock;
    clock.start();
    while (!enough(seen) && clock.elapsed() < RunBoundMs && killed.state() == QProcess::Running) {
        killed.waitForFinished(PollMs);
        const QStringList spools =
            QDir(SpoolFolder(m_work.path())).entryList({"*.spool"}, QDir::Files);
        if (spools.size() == 1) {
            spool = SpoolFolder(m_work.path()) + u'/' + spools.first();
            seen = ReadFile(spool);
        }
    }
    ASSERT_TRUE(enough(seen))
        << QString::fromLocal8Bit(killed.readAllStandardError()).toStdString();
    killed.kill();
    ASSERT_TRUE(killed.waitForFinished(SimStartBoundMs));
    // Killed: no message log file; the spool is left behind with every line seen before.
    EXPECT_TRUE(MessageLogFiles().isEmpty());
    const QByteArray left = ReadFile(spool);
    ASSERT_TRUE(left.startsWith(seen));

    const Outcome next = Run({"--quit"});
    ASSERT_TRUE(next.finished) << Show(next);
    EXPECT_EQ(next.exitCode, 0) << Show(next);
    const QStringList logs = MessageLogFiles();
    ASSERT_EQ(logs.size(), 1) << Show(next);
    EXPECT_EQ(ReadFile(WorkFile(logs.first())), left);
    // One line names the file; the spool is gone.
    EXPECT_EQ(next.CountLinesEndingWith(u'/' + logs.first()), 1) << Show(next);
    EXPECT_FALSE(QFile::exists(spool));
    EXPECT_TRUE(QDir(SpoolFolder(m_work.path())).entryList({"*.spool"}, QDir::Files).isEmpty());
}

// A number handed out is in the records file before the chip is programmed: the program killed
// while that chip is being programmed never hands the number out again after its restart.
TEST_F(BatchModeTest, ANumberHandedOutBeforeAKillIsNeverHandedOutAgain) {
    const QString config = m_work.filePath(QStringLiteral(".home/config/corvex"));
    ASSERT_TRUE(QDir().mkpath(config));
    ASSERT_TRUE(corvex::test::WriteFile(config + QStringLiteral("/corvex-programmer.ini"),
                                        "[SerialPools]\nwidget-a=0x100-0x1FF\n"));
    const QStringList arguments = {"--demo",        "1",
                                   "--serials",     "station",
                                   "--serial-pool", "widget-a",
                                   "--load",        Example("demo.hex"),
                                   "--set",         "CheckBoxSN=1",
                                   "--set",         "ChkBoxPCSN=1",
                                   "--run",         "auto",
                                   "--quit"};
    QProcess killed;
    killed.setProcessEnvironment(ProgramEnvironment(m_work.path(), Display::Offscreen));
    killed.setWorkingDirectory(m_work.path());
    killed.start(ProgrammerBinary(), arguments);
    ASSERT_TRUE(killed.waitForStarted(SimStartBoundMs));
    const QByteArray handedOut = "Chip 1 : S/N 0x00000100 from pool \"widget-a\"";
    QByteArray seen;
    QElapsedTimer clock;
    clock.start();
    while (!seen.contains(handedOut) && clock.elapsed() < RunBoundMs &&
           killed.state() == QProcess::Running) {
        killed.waitForFinished(PollMs / 5);
        for (const QString& spool :
             QDir(SpoolFolder(m_work.path())).entryList({"*.spool"}, QDir::Files))
            seen = ReadFile(SpoolFolder(m_work.path()) + u'/' + spool);
    }
    ASSERT_TRUE(seen.contains(handedOut))
        << QString::fromLocal8Bit(killed.readAllStandardError()).toStdString();
    ::kill(static_cast<pid_t>(killed.processId()), SIGKILL);
    ASSERT_TRUE(killed.waitForFinished(SimStartBoundMs));
    // Killed while its first chip was still being programmed.
    EXPECT_FALSE(seen.contains("Main Data verify success!"));

    const Outcome next = Run(arguments);
    ASSERT_TRUE(next.finished) << Show(next);
    EXPECT_EQ(next.exitCode, 0) << Show(next);
    EXPECT_EQ(next.out.count("Chip 1 : S/N 0x00000101 from pool \"widget-a\""), 1) << Show(next);
    EXPECT_FALSE(next.out.contains("S/N 0x00000100")) << Show(next);
    EXPECT_EQ(next.CountLinesEndingWith("Chip 1 : Main Data verify success!"), 1) << Show(next);
}

TEST_F(BatchModeTest, AnUnwritableSpoolFolderIsReportedOnceAndTheRunGoesOn) {
    // The cache folder is a plain file, so no spool folder can be made in it.
    QFile blocker(WorkFile("cache"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QProcessEnvironment cache;
    cache.insert("XDG_CACHE_HOME", WorkFile("cache"));
    const Outcome o =
        RunProgrammer({"--demo", "1", "--load", Example("demo.hex"), "--run", "download", "--quit"},
                      m_work.path(), Display::Offscreen, RunBoundMs, cache);
    ASSERT_TRUE(o.finished) << Show(o);
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    EXPECT_EQ(o.err.count("The message log cannot be written"), 1) << Show(o);
    EXPECT_EQ(o.out.count("The message log cannot be written"), 1) << Show(o);
    EXPECT_TRUE(o.HasLine(ChipLine(1, "Download Success!"))) << Show(o);
    // The message log file holds what was printed.
    const QStringList logs = MessageLogFiles();
    ASSERT_EQ(logs.size(), 1) << Show(o);
    EXPECT_EQ(QString::fromUtf8(ReadFile(WorkFile(logs.first()))), o.out);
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
    EXPECT_EQ(ReadFile(WorkFile("main.bin")).size(), 65536);
}

TEST_F(JobBatchTest, DigestConfirmationAndChipPasswordOnTheCommandLine) {
    const QString job =
        Reseal(SaveJob("plain.cvxjob", {"EditPSW=Chip-Pw1"}), "confirm.cvxjob", false, true);
    QFile pw(WorkFile("pw.txt"));
    ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
    pw.write("Chip-Pw1\n");
    pw.close();
    const QStringList withPassword = {"--demo",          "1", "--job", job, "--chip-password-file",
                                      WorkFile("pw.txt")};
    const QStringList download = {"--run", "download", "--quit"};

    // A password file other users may read is not used, as the records password is not.
    for (const auto readable : {QFileDevice::ReadGroup, QFileDevice::ReadOther}) {
        ASSERT_TRUE(pw.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | readable));
        const Outcome shared =
            Run(withPassword + QStringList{"--job-confirm", m_digest.left(8)} + download);
        EXPECT_EQ(shared.exitCode, 1) << Show(shared);
        EXPECT_TRUE(shared.err.contains(QStringLiteral("the chip password in \"%1\" is not used: "
                                                       "other users may read that file (chmod 600 "
                                                       "it)")
                                            .arg(WorkFile("pw.txt"))))
            << Show(shared);
        EXPECT_FALSE(shared.out.contains("Start to download data")) << Show(shared);
    }
    ASSERT_TRUE(pw.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    // Without the chip password the job does not open.
    const Outcome noPassword = Run({"--demo", "1", "--job", job, "--job-confirm", m_digest.left(8),
                                    "--run", "download", "--quit"});
    EXPECT_EQ(noPassword.exitCode, 1) << Show(noPassword);
    EXPECT_TRUE(noPassword.err.contains("the password was not given")) << Show(noPassword);

    // Without the confirmation the chip commands say so and start nothing; the log does not
    // show the digits it waits for.
    const Outcome unconfirmed = Run(withPassword + download);
    EXPECT_EQ(unconfirmed.exitCode, 1) << Show(unconfirmed);
    EXPECT_TRUE(unconfirmed.out.contains("its digest is not confirmed")) << Show(unconfirmed);
    EXPECT_FALSE(unconfirmed.out.contains("Start to download data")) << Show(unconfirmed);
    EXPECT_TRUE(
        unconfirmed.HasLine("Job \"plain\" opened; the first chip command asks for its digest."))
        << Show(unconfirmed);
    EXPECT_FALSE(unconfirmed.out.contains(m_digest.left(8), Qt::CaseInsensitive))
        << Show(unconfirmed);

    const Outcome wrong = Run(withPassword + QStringList{"--job-confirm", "0123abcd"} + download);
    EXPECT_EQ(wrong.exitCode, 2) << Show(wrong);
    EXPECT_TRUE(wrong.err.contains("--job-confirm 0123abcd is not the start of the digest"))
        << Show(wrong);
    EXPECT_FALSE(wrong.out.contains("Start to download data")) << Show(wrong);

    const Outcome right =
        Run(withPassword + QStringList{"--job-confirm", m_digest.left(8).toUpper()} + download);
    EXPECT_EQ(right.exitCode, 0) << Show(right);
    EXPECT_TRUE(
        right.HasLine(QStringLiteral("Job \"plain\": digest %1 confirmed.").arg(m_digest.left(16))))
        << Show(right);
    EXPECT_TRUE(right.HasLine(ChipLine(1, "Download Success!"))) << Show(right);

    const Outcome alone = Run({"--job-confirm", "12345678", "--quit"});
    EXPECT_EQ(alone.exitCode, 2) << Show(alone);
    EXPECT_TRUE(alone.err.contains("need --job")) << Show(alone);
}

// ---- Releasing jobs: corvex-job and the station policy ----------------------------------------

QString JobToolBinary() {
    return EnvPath("CORVEX_BINARY_DIR") + QStringLiteral("/src/jobtool/corvex-job");
}

class ReleaseTest : public JobBatchTest {
protected:
    // corvex-job in the work folder.
    Outcome Tool(const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(ProgramEnvironment(m_work.path(), Display::Offscreen));
        process.setWorkingDirectory(m_work.path());
        process.start(JobToolBinary(), arguments);
        if (!process.waitForStarted(SimStartBoundMs))
            return Outcome{false, -1, {}, process.errorString()};
        return Collect(process, RunBoundMs);
    }

    // A key pair in the work folder: NAME.key and NAME.pub.
    void Keygen(const QString& name) {
        const Outcome o = Tool({"keygen", name});
        ASSERT_EQ(o.exitCode, 0) << Show(o);
        const QRegularExpressionMatch id =
            QRegularExpression(QStringLiteral("key id ([0-9a-f]{16}):")).match(o.out);
        ASSERT_TRUE(id.hasMatch()) << Show(o);
        m_keyIds[name] = id.captured(1);
    }
    void Sign(const QString& job, const QString& key) {
        const Outcome o = Tool({"sign", "--key", key + ".key", job});
        ASSERT_EQ(o.exitCode, 0) << Show(o);
    }

    // The policy as an administrator sets it up: policy/policy.ini and the public keys of these
    // key pairs in policy/keys, all root's, folders 0755 and files 0644.
    QString WritePolicy(const QByteArray& text, const QStringList& trusted) {
        const QString folder = WorkFile("policy");
        EXPECT_TRUE(QDir().mkpath(folder + "/keys"));
        constexpr auto Folder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                QFile::ExeOther;
        constexpr auto File =
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        EXPECT_TRUE(QFile::setPermissions(folder, Folder));
        EXPECT_TRUE(QFile::setPermissions(folder + "/keys", Folder));
        for (const QString& name : trusted) {
            const QString pub = folder + "/keys/" + name + ".pub";
            QFile::remove(pub);
            EXPECT_TRUE(QFile::copy(WorkFile(name + ".pub"), pub));
            EXPECT_TRUE(QFile::setPermissions(pub, File));
        }
        const QString file = folder + "/policy.ini";
        QFile::remove(file);
        EXPECT_TRUE(corvex::test::WriteFile(file, text));
        EXPECT_TRUE(QFile::setPermissions(file, File));
        return file;
    }
    Outcome RunWithPolicy(const QString& policy, const QStringList& arguments) {
        QProcessEnvironment env;
        env.insert(QStringLiteral("CORVEX_POLICY_FILE"), policy);
        return RunProgrammer(arguments, m_work.path(), Display::Offscreen, RunBoundMs, env);
    }
    // A station policy belongs to root: only root can make one.
    bool CanMakePolicies() const { return ::geteuid() == 0; }

    QMap<QString, QString> m_keyIds;
};

// The release tool as process engineering and QA use it: key pairs (the secret one readable by
// its owner only, never written over), a job signed in place by one key and then a second, the
// signatures checked against a folder of public keys and by OpenSSL's own command line over the
// canonical form the format describes, and what a job holds shown.
TEST_F(ReleaseTest, CorvexJobMakesKeysSignsVerifiesAndShowsJobs) {
    Keygen("engineering");
    Keygen("qa");
    struct stat secretMode {};
    ASSERT_EQ(::stat(QFile::encodeName(WorkFile("engineering.key")).constData(), &secretMode), 0);
    EXPECT_EQ(secretMode.st_mode & 0777, 0600u);
    EXPECT_TRUE(ReadFile(WorkFile("engineering.key")).startsWith("-----BEGIN PRIVATE KEY-----"));
    EXPECT_TRUE(ReadFile(WorkFile("engineering.pub")).startsWith("-----BEGIN PUBLIC KEY-----"));
    const QByteArray secret = ReadFile(WorkFile("qa.key"));
    const Outcome again = Tool({"keygen", "qa"});
    EXPECT_EQ(again.exitCode, 1) << Show(again);
    EXPECT_TRUE(again.err.contains("exists already")) << Show(again);
    EXPECT_EQ(ReadFile(WorkFile("qa.key")), secret);

    const QString job = SaveJob("line.cvxjob");
    const QString unsignedDigest = corvex::ReadJobFile(job).digest;
    Outcome o = Tool({"sign", "--key", "engineering.key", "line.cvxjob"});
    ASSERT_EQ(o.exitCode, 0) << Show(o);
    const corvex::JobReadResult first = corvex::ReadJobFile(job);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.version, 3);
    EXPECT_TRUE(o.out.contains("digest changed from " + unsignedDigest)) << Show(o);
    EXPECT_TRUE(o.out.contains("Digest: " + first.digest)) << Show(o);
    o = Tool({"sign", "--key=qa.key", "line.cvxjob"});
    ASSERT_EQ(o.exitCode, 0) << Show(o);
    EXPECT_TRUE(o.out.contains(
        QStringLiteral("signed with key %1 (qa): 2 signatures.").arg(m_keyIds["qa"])))
        << Show(o);
    EXPECT_FALSE(o.out.contains("digest changed")) << Show(o);
    EXPECT_EQ(corvex::ReadJobFile(job).digest, first.digest);
    o = Tool({"sign", "--key", "qa.key", "line.cvxjob"});
    EXPECT_EQ(o.exitCode, 1) << Show(o);
    EXPECT_TRUE(o.err.contains("signed by key " + m_keyIds["qa"] + " already")) << Show(o);
    ASSERT_TRUE(QFile::setPermissions(WorkFile("qa.key"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    o = Tool({"sign", "--key", "qa.key", "line.cvxjob"});
    EXPECT_EQ(o.exitCode, 1) << Show(o);
    EXPECT_TRUE(o.err.contains("may be read or written by others: it is not used")) << Show(o);

    // A folder of both public keys releases the job; one without QA's does not.
    ASSERT_TRUE(QDir().mkpath(WorkFile("trusted")));
    ASSERT_TRUE(QFile::copy(WorkFile("engineering.pub"), WorkFile("trusted/engineering.pub")));
    o = Tool({"verify", "--keys", "trusted", "line.cvxjob"});
    EXPECT_EQ(o.exitCode, 1) << Show(o);
    EXPECT_TRUE(o.out.contains("good:     engineering (key " + m_keyIds["engineering"] + ")"))
        << Show(o);
    EXPECT_TRUE(o.out.contains("not good: key " + m_keyIds["qa"] + " (not a trusted key)"))
        << Show(o);
    ASSERT_TRUE(QFile::copy(WorkFile("qa.pub"), WorkFile("trusted/qa.pub")));
    o = Tool({"verify", "--keys", "trusted", "line.cvxjob"});
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    EXPECT_TRUE(o.out.contains(QStringLiteral("line.cvxjob: released, signed by engineering (key "
                                              "%1), qa (key %2)")
                                   .arg(m_keyIds["engineering"], m_keyIds["qa"])))
        << Show(o);

    // OpenSSL's own command line checks the signature over the canonical form, made as the
    // format's documentation makes it in Python.
    QProcess python;
    python.setWorkingDirectory(m_work.path());
    python.start("python3", {"-c", "import json, hashlib\n"
                                   "job = json.load(open('line.cvxjob', encoding='utf-8'))\n"
                                   "stated = job.pop('digest')\n"
                                   "signatures = job.pop('signatures')\n"
                                   "canonical = json.dumps(job, sort_keys=True, separators=(',', "
                                   "':'), ensure_ascii=False).encode('utf-8')\n"
                                   "assert hashlib.sha256(canonical).hexdigest() == stated\n"
                                   "open('content.bin', 'wb').write(canonical)\n"
                                   "open('qa.sig', 'wb').write(bytes.fromhex(signatures[1]"
                                   "['signature']))\n"});
    ASSERT_TRUE(python.waitForFinished(RunBoundMs));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    QProcess openssl;
    openssl.setWorkingDirectory(m_work.path());
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start("openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", "qa.pub", "-rawin", "-in",
                              "content.bin", "-sigfile", "qa.sig"});
    ASSERT_TRUE(openssl.waitForFinished(RunBoundMs));
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAll().toStdString();

    // Changed after it was signed and sealed again: not released.
    QJsonObject changed = QJsonDocument::fromJson(ReadFile(job)).object();
    changed["description"] = "changed";
    changed["digest"] = corvex::ContentDigest(corvex::JobContent(changed).value());
    ASSERT_TRUE(
        corvex::test::WriteFile(WorkFile("changed.cvxjob"), QJsonDocument(changed).toJson()));
    o = Tool({"verify", "--keys", "trusted", "changed.cvxjob"});
    EXPECT_EQ(o.exitCode, 1) << Show(o);
    EXPECT_TRUE(o.out.contains("it was changed after it was signed")) << Show(o);
    o = Tool({"verify", "--keys", "trusted", job});
    EXPECT_EQ(o.exitCode, 0) << Show(o);

    o = Tool({"show", "line.cvxjob"});
    EXPECT_EQ(o.exitCode, 0) << Show(o);
    for (const QString& line :
         {QStringLiteral("Job:          line"), "Digest:       " + first.digest,
          "Signed by:    key " + m_keyIds["engineering"], "              key " + m_keyIds["qa"],
          QStringLiteral("Lock:         not locked"),
          QStringLiteral("Image:        demo.hex, CRC 0xDF72, sum 0x81E1 over 0x0000-0xFFFF (its "
                         "ranges give the same)"),
          QStringLiteral("  0x00000000-0x000023FF  9216 bytes  CRC "),
          QStringLiteral("  SpinEditPwr = 300"), QStringLiteral("  EditPSW = (none)")})
        EXPECT_TRUE(o.out.contains(line)) << line.toStdString() << Show(o);

    // Mistakes of the command line are usage errors; an unsigned job is not released.
    for (const QStringList& wrong :
         {QStringList{}, QStringList{"frobnicate"}, QStringList{"sign", "line.cvxjob"},
          QStringList{"verify", "--keys", "trusted"}, QStringList{"show", "a", "b"},
          QStringList{"keygen"}}) {
        o = Tool(wrong);
        EXPECT_EQ(o.exitCode, 2) << wrong.join(' ').toStdString() << Show(o);
    }
    o = Tool({"verify", "--keys", "trusted", SaveJob("plain.cvxjob")});
    EXPECT_EQ(o.exitCode, 1) << Show(o);
    EXPECT_TRUE(o.out.contains("it is not signed")) << Show(o);
    EXPECT_TRUE(Tool({"--help"}).out.contains("verify [--keys DIR] FILE.cvxjob"));
}

// A policy that exists and cannot be taken starts nothing, neither a batch run nor the window.
TEST_F(ReleaseTest, ABrokenPolicyStartsNothing) {
    if (!CanMakePolicies())
        GTEST_SKIP() << "a station policy belongs to root; making one takes root";
    const QString policy = WritePolicy("[Jobs]\nRequireSigned=false\n", {});
    ASSERT_TRUE(QFile::setPermissions(policy, QFile::permissions(policy) | QFile::WriteOther));
    for (const QStringList& arguments :
         {QStringList{"--demo", "1", "--load", Example("demo.hex"), "--run", "download", "--quit"},
          QStringList{"--demo", "1"}}) {
        const Outcome o = RunWithPolicy(policy, arguments);
        ASSERT_TRUE(o.finished) << Show(o);
        EXPECT_EQ(o.exitCode, 1) << Show(o);
        EXPECT_TRUE(
            o.err.contains(QStringLiteral("The station policy %1 cannot be taken: \"%1\" may "
                                          "be written by its group or by others (mode "
                                          "0646). Nothing starts until it is mended.")
                               .arg(policy)))
            << Show(o);
        EXPECT_FALSE(o.out.contains("Hello Corvex718TRS User!")) << Show(o);
    }
    const Outcome misspelt =
        RunWithPolicy(WritePolicy("[Jobs]\nRequireSinged=true\n", {}), {"--demo", "1", "--quit"});
    EXPECT_EQ(misspelt.exitCode, 1) << Show(misspelt);
    EXPECT_TRUE(misspelt.err.contains("RequireSinged is not a key")) << Show(misspelt);
    const Outcome relative =
        RunWithPolicy(WritePolicy("[Records]\nDatabase=records.sqlite\n", {}), {"--quit"});
    EXPECT_EQ(relative.exitCode, 1) << Show(relative);
    EXPECT_TRUE(relative.err.contains("[Records] Database names a records file by its full path"))
        << Show(relative);
}

// Under "signed required" a station runs only released jobs: an unsigned job and a station
// without a job program nothing, a released job runs and shows its signers; the records go where
// the policy says, whatever the user's settings file or --records say, and carry the keys.
TEST_F(ReleaseTest, APolicyRunsOnlyReleasedJobsAndFixesTheRecords) {
    if (!CanMakePolicies())
        GTEST_SKIP() << "a station policy belongs to root; making one takes root";
    Keygen("engineering");
    const QString plain = SaveJob("plain.cvxjob");
    ASSERT_TRUE(QFile::copy(plain, WorkFile("released.cvxjob")));
    Sign("released.cvxjob", "engineering");
    const QString records = WorkFile("line-records.sqlite");
    const QString policy =
        WritePolicy("[Jobs]\nRequireSigned=true\n[Records]\nDatabase=" + records.toUtf8() +
                        "\nStation=bench-3\n",
                    {"engineering"});
    const QString config = WorkFile(".home/config/corvex");
    ASSERT_TRUE(QDir().mkpath(config));
    ASSERT_TRUE(corvex::test::WriteFile(config + "/corvex-programmer.ini",
                                        "[Records]\nDatabase=off\nStation=my-bench\n"));

    Outcome o =
        RunWithPolicy(policy, {"--demo", "1", "--job", plain, "--run", "download", "--quit"});
    EXPECT_EQ(o.exitCode, 1) << Show(o);
    EXPECT_TRUE(o.err.contains(QStringLiteral("is refused by the station policy %1: it is not "
                                              "signed, and only signed jobs run here ([Jobs] "
                                              "RequireSigned=true).")
                                   .arg(policy)))
        << Show(o);
    EXPECT_FALSE(o.out.contains("Start to download data")) << Show(o);
    o = RunWithPolicy(
        policy, {"--demo", "1", "--load", Example("demo.hex"), "--run", "download", "--quit"});
    EXPECT_EQ(o.exitCode, 1) << Show(o);
    EXPECT_TRUE(o.HasLine(QStringLiteral("No chip command starts: the station policy %1 runs only "
                                         "signed jobs ([Jobs] RequireSigned=true), and no job is "
                                         "open.")
                              .arg(policy)))
        << Show(o);

    o = RunWithPolicy(policy, {"--demo", "1", "--job", WorkFile("released.cvxjob"), "--run",
                               "download", "--run", "export-records=out.csv", "--quit"});
    ASSERT_EQ(o.exitCode, 0) << Show(o);
    EXPECT_TRUE(o.out.contains(QStringLiteral("Station policy %1: only jobs with 1 good signature "
                                              "by its trusted keys (1 in ")
                                   .arg(policy)))
        << Show(o);
    EXPECT_TRUE(o.out.contains("[Records] Database in ")) << Show(o);
    EXPECT_TRUE(o.HasLine(QStringLiteral("Job \"plain\" is signed by engineering (key %1).")
                              .arg(m_keyIds["engineering"])))
        << Show(o);
    EXPECT_TRUE(o.HasLine(ChipLine(1, "Download Success!"))) << Show(o);
    EXPECT_TRUE(QFile::exists(records)) << Show(o);
    const QStringList csv = QString::fromUtf8(ReadFile(WorkFile("out.csv"))).split("\r\n");
    ASSERT_GE(csv.size(), 2) << Show(o);
    EXPECT_TRUE(csv[0].contains(",job_keys,")) << csv[0].toStdString();
    EXPECT_TRUE(csv[1].startsWith("bench-3,1,")) << csv[1].toStdString();
    EXPECT_TRUE(csv[1].contains(QStringLiteral(",completed,%1,").arg(m_keyIds["engineering"])))
        << csv[1].toStdString();

    // The command line cannot change what the policy fixes either.
    o = RunWithPolicy(policy, {"--records", "off", "--quit"});
    EXPECT_EQ(o.exitCode, 2) << Show(o);
    EXPECT_TRUE(o.err.contains("--records cannot change what the station policy")) << Show(o);
}

// A policy job: the station opens it without --job, in operator mode though the file has no
// lock, and --set and --load are refused (Unlock is, too: JobStationTest).
TEST_F(ReleaseTest, APolicyJobRunsInOperatorMode) {
    if (!CanMakePolicies())
        GTEST_SKIP() << "a station policy belongs to root; making one takes root";
    Keygen("engineering");
    Keygen("qa");
    const QString job = SaveJob("line3.cvxjob");
    Sign("line3.cvxjob", "engineering");
    Sign("line3.cvxjob", "qa");
    const QString policy = WritePolicy(
        "[Jobs]\nRequireSigned=true\nSignatures=2\n[Station]\nJob=" + job.toUtf8() + "\n",
        {"engineering", "qa"});
    Outcome o = RunWithPolicy(policy, {"--demo", "1", "--run", "download", "--quit"});
    ASSERT_EQ(o.exitCode, 0) << Show(o);
    EXPECT_TRUE(o.out.contains("Job \"line3\" opened in operator mode, digest ")) << Show(o);
    EXPECT_TRUE(o.HasLine(ChipLine(1, "Download Success!"))) << Show(o);
    for (const QStringList& changing :
         {QStringList{"--set", "SpinEditPwr=10"}, QStringList{"--load", Example("demo.hex")}}) {
        o = RunWithPolicy(policy, QStringList{"--demo", "1"} + changing +
                                      QStringList{"--run", "download", "--quit"});
        EXPECT_EQ(o.exitCode, 2) << Show(o);
        EXPECT_TRUE(o.err.contains("job \"line3\" is locked: " + changing[0] + " cannot change it"))
            << Show(o);
        EXPECT_FALSE(o.out.contains("Start to download data")) << Show(o);
    }
}

} // namespace

// QProcess wants an application object for its notifications.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return corvex::test::RunAllTests();
}
