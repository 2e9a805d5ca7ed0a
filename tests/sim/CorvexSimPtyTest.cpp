// corvex-sim end to end: the program opens pseudo-terminals and prints their paths, and the host
// side talks to them through the real serial stack (QSerialPort at the programmers' line
// settings, and the host's own terminal port). Skipped where the system gives no pseudo-terminals.
#include "PosixSerialPort.h"
#include "SimHostPackets.h"

#include "EventLoopWait.h"
#include "TestEnvironment.h"
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSerialPort>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <set>

using namespace simtest;

namespace {

using corvex::test::EnsureCoreApp;
using corvex::test::WaitFor;

// Generous: a loaded machine may be slow, and only a failing test waits this long.
constexpr int ExchangeBoundMs = 60000;

// The corvex-sim program for the length of a test.
class SimProcess {
public:
    // Starts it and reads one device path per unit; empty paths when it could not start.
    QStringList Start(const QStringList& arguments, int units) {
        // Waits in turns: it takes the lines already buffered first, because the program may print
        // several paths in one go and waitForReadyRead() would then wait for output that never
        // comes. It gives up when the program ends or stays quiet for the bound, so the list can
        // be shorter than `units`, and callers must check its size.
        m_process.setProgram(QStringLiteral(CORVEX_SIM_EXE));
        m_process.setArguments(arguments);
        m_process.start();
        if (!m_process.waitForStarted(ExchangeBoundMs))
            return {};
        QStringList paths;
        while (paths.size() < units) {
            if (!m_process.canReadLine() && !m_process.waitForReadyRead(ExchangeBoundMs))
                break;
            while (m_process.canReadLine() && paths.size() < units)
                paths << QString::fromLocal8Bit(m_process.readLine()).trimmed();
        }
        // The program's own message is kept only when paths are missing. After a failed start the
        // method has already returned, so error() stays empty then.
        if (paths.size() < units)
            m_error = QString::fromLocal8Bit(m_process.readAllStandardError());
        return paths;
    }
    QString error() const { return m_error; }
    // The program must be running, since processId() is 0 without one and kill() takes pid 0 to
    // mean the caller's whole process group.
    void Signal(int signal) { ::kill(static_cast<pid_t>(m_process.processId()), signal); }
    ~SimProcess() {
        // The program does not end by itself when a test is done, so it is asked to end first and
        // killed if it has not gone within 3 seconds.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000))
                m_process.kill();
        }
    }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QString m_error;
};

// A QSerialPort at 1,000,000 baud 8N2 without flow control. Settings a pseudo-terminal cannot
// take (modem lines) are not errors here.
bool OpenPort(QSerialPort& port, const QString& path) {
    port.setPortName(path);
    if (!port.open(QIODevice::ReadWrite))
        return false;
    // The line settings follow open(), so one that the terminal refuses leaves an error on the
    // port but does not make the open fail.
    port.setBaudRate(1000000);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::TwoStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    // Drops what the settings calls may have left behind, so that a later error on the port is
    // from the traffic itself.
    port.clearError();
    return true;
}

// Sends the packet and collects bytes until `count` packets have come back in all.
std::vector<Bytes> Exchange(QSerialPort& port, QByteArray& stream, const Bytes& packet,
                            std::size_t count, int timeoutMs = ExchangeBoundMs) {
    // `stream` belongs to the caller and grows over calls, and `count` is the total since it was
    // empty, not the answers to this packet. The third request on one stream therefore passes 3
    // and finds its answer at the back.
    port.write(Frame(packet));
    port.waitForBytesWritten(timeoutMs);
    QElapsedTimer clock;
    clock.start();
    // The whole stream is decoded again on each turn, so an answer split over several reads counts
    // once its last part is in. When time runs out the packets so far are returned, and the caller
    // has to compare the size.
    while (Decode(stream).size() < count && clock.elapsed() < timeoutMs) {
        if (port.waitForReadyRead(50))
            stream += port.readAll();
    }
    return Decode(stream);
}

// Reads the name from byte 28 up to its terminating zero, so it needs a whole identity answer.
// Check the answer before calling it.
std::string NameOf(const Bytes& identity) {
    return std::string(reinterpret_cast<const char*>(identity.data()) + 28);
}

// Each test gets its own fixture and so its own corvex-sim. Ports opened in a test body are closed
// before `sim` is destroyed, which means the host side goes first and the program after it.
class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application object has to exist before the process and the ports are used. A skip in
        // SetUp() keeps the test body from running, so no test starts the program in vain.
        EnsureCoreApp();
        if (!corvex::test::PseudoTerminalsUsable())
            GTEST_SKIP() << "no usable pseudo-terminals (/dev/ptmx) on this system";
    }
    QStringList StartSim(const QStringList& arguments, int units) {
        const QStringList paths = sim.Start(arguments, units);
        // ASSERT_* cannot be used in a function that returns a value, so this records the failure
        // and goes on. Callers assert the number of paths before they index the list.
        if (paths.size() < units)
            ADD_FAILURE() << "corvex-sim printed no paths: " << sim.error().toStdString();
        return paths;
    }
    SimProcess sim;
};

} // namespace

TEST_F(PtyTest, ProbeOverQSerialPortAndReopen) {
    const QStringList paths =
        StartSim({QStringLiteral("1"), QStringLiteral("--timing"), QStringLiteral("instant")}, 1);
    ASSERT_EQ(paths.size(), 1);
    // The second round opens the same path with a new port and an empty stream, so its one
    // expected answer cannot be a leftover of the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QSerialPort port;
        ASSERT_TRUE(OpenPort(port, paths[0])) << port.errorString().toStdString();
        QByteArray stream;
        const auto answers = Exchange(port, stream, MakePacket(CmdProbe, 0), 1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(std::equal(Signature.begin(), Signature.end(), answers[0].begin()));
        EXPECT_EQ(NameOf(answers[0]), "Corvex718KLT V1.4");
        port.close(); // the unit must still be there for the next open
    }
}

TEST_F(PtyTest, FourUnitsEachAnswerThroughThePortAdapter) {
    const QStringList paths =
        StartSim({QStringLiteral("4"), QStringLiteral("--timing"), QStringLiteral("instant")}, 4);
    ASSERT_EQ(paths.size(), 4);
    // A set drops duplicates, so a size of 4 shows that no two units share a terminal.
    EXPECT_EQ(std::set<QString>(paths.begin(), paths.end()).size(), 4u);
    std::vector<std::unique_ptr<corvex::PosixSerialPort>> ports;
    std::vector<QByteArray> streams(4);
    for (int i = 0; i < 4; ++i) {
        auto port = std::make_unique<corvex::PosixSerialPort>(paths[i]);
        // Connected before open(), so that no early byte is lost. The index is captured by value
        // because the handler runs long after this turn of the loop, when `i` has moved on.
        QObject::connect(port.get(), &corvex::SerialPort::dataReceived,
                         [&streams, i](const QByteArray& chunk) { streams[i] += chunk; });
        ASSERT_TRUE(port->open()) << port->openError().toStdString();
        const Bytes probe = MakePacket(CmdProbe, 0);
        const QByteArray frame = Frame(probe);
        ASSERT_TRUE(port->write(std::span(reinterpret_cast<const std::uint8_t*>(frame.constData()),
                                          static_cast<std::size_t>(frame.size()))));
        ports.push_back(std::move(port));
    }
    // All four probes are out before any answer is awaited, so the units have to work side by
    // side, and each stream has to hold the answer of its own unit.
    ASSERT_TRUE(WaitFor([&] {
        for (const QByteArray& s : streams) {
            if (Decode(s).empty())
                return false;
        }
        return true;
    }));
    for (const QByteArray& s : streams)
        EXPECT_EQ(NameOf(Decode(s).front()), "Corvex718KLT V1.4");
}

TEST_F(PtyTest, ProgramReadBackAndStandAloneOverThePty) {
    const QStringList paths =
        StartSim({QStringLiteral("1"), QStringLiteral("--timing"), QStringLiteral("instant"),
                  QStringLiteral("--noise"), QStringLiteral("3")},
                 1);
    ASSERT_EQ(paths.size(), 1);
    QSerialPort port;
    ASSERT_TRUE(OpenPort(port, paths[0])) << port.errorString().toStdString();
    QByteArray stream;
    // Counts the answers due on this stream so far. Every request that gets an answer must raise
    // it by one, in `status` or by hand. Raised for a packet without an answer, it would make the
    // next Exchange() wait its full time.
    std::size_t expected = 0;
    auto status = [&](const Bytes& packet) {
        const auto answers = Exchange(port, stream, packet, ++expected);
        // A missing answer gives 0xFF, which fails the comparison with 0. Without the size check,
        // the back of the list would be the previous request's answer and could pass for this one.
        return answers.size() == expected ? Status(answers.back()) : 0xFFu;
    };

    // Full-size packets both ways: 4,186-byte program blocks in, 4,106-byte read blocks out.
    const Bytes flash = Pattern(FlashSize, 77);
    // The packet's number is an offset in KB and a block holds 4 KB, so 0, 4, ... 60 cover the 64
    // KB flash in 16 blocks. A program packet is 8 header bytes, 80 of configuration, 4,096 of
    // data and 2 of CRC, 4,186 in all.
    for (std::uint16_t kb = 0; kb < 64; kb += 4)
        ASSERT_EQ(
            status(MakePacket(CmdProgData, kb, Concat(ConfigBlock(), Slice(flash, kb * 1024u)))),
            0);
    for (std::uint16_t kb = 0; kb < 64; kb += 4) {
        const auto answers =
            Exchange(port, stream, MakePacket(CmdReadData, kb, ConfigBlock()), ++expected);
        ASSERT_EQ(answers.size(), expected);
        ASSERT_EQ(answers.back().size(), 4106u);
        // Cuts off the 8 header bytes and the 2 CRC bytes, which leaves the 4,096 data bytes.
        EXPECT_EQ(Bytes(answers.back().begin() + 8, answers.back().end() - 2),
                  Slice(flash, kb * 1024u));
    }
    // This test writes nothing to the EEP, so its checksums are those of erased memory, all 0xFF.
    const ConfigValues sums = ChecksumsOf(flash, Bytes(EepSize, 0xFF));
    EXPECT_EQ(status(MakePacket(CmdChipOp, OpVerify, ConfigBlock(sums))), 0);

    // Download, stand-alone, and a chip inserted by signal.
    ASSERT_EQ(status(SetupPacket(0x0BAD, ConfigBlock(sums))), 0);
    for (std::uint16_t kb = 0; kb < 64; kb += 4)
        ASSERT_EQ(status(MakePacket(CmdMainData, kb, Slice(flash, kb * 1024u))), 0);
    // The stand-alone command gets no answer, but the unit takes packets in order: once a probe
    // sent after it is answered, the unit works on its own and the signal puts a chip in.
    port.write(Frame(MakeGuarded(CmdStandAlone)));
    const auto probed = Exchange(port, stream, MakePacket(CmdProbe, 0), ++expected);
    ASSERT_EQ(probed.size(), expected);
    ASSERT_TRUE(std::equal(Signature.begin(), Signature.end(), probed.back().begin()));
    sim.Signal(SIGUSR1);
    QElapsedTimer clock;
    clock.start();
    // The number of reports is not counted here, so the wait looks at the last packet instead: a
    // report whose step byte is 240, the closing one.
    auto done = [&] {
        const auto all = Decode(stream);
        return !all.empty() && all.back()[0] == CmdReport && all.back()[1] == 240;
    };
    while (!done() && clock.elapsed() < ExchangeBoundMs) {
        if (port.waitForReadyRead(50))
            stream += port.readAll();
    }
    ASSERT_TRUE(done());
    // Byte 2 of the closing report is the result, and 6 is that of a good chip.
    EXPECT_EQ(Decode(stream).back()[2], 6);
}

// With a limit of one block, the first block is still answered as usual and the second ends the
// line without an answer.
TEST_F(PtyTest, HangUpFaultEndsTheLineForTheHost) {
    const QStringList paths =
        StartSim({QStringLiteral("1"), QStringLiteral("--timing"), QStringLiteral("instant"),
                  QStringLiteral("--hangup-after-blocks"), QStringLiteral("1")},
                 1);
    ASSERT_EQ(paths.size(), 1);
    corvex::PosixSerialPort port(paths[0]);
    QByteArray stream;
    int hangUps = 0;
    QObject::connect(&port, &corvex::SerialPort::dataReceived,
                     [&](const QByteArray& chunk) { stream += chunk; });
    QObject::connect(&port, &corvex::SerialPort::hangUp, [&] { ++hangUps; });
    ASSERT_TRUE(port.open()) << port.openError().toStdString();
    auto send = [&](const Bytes& packet) {
        const QByteArray frame = Frame(packet);
        return port.write(std::span(reinterpret_cast<const std::uint8_t*>(frame.constData()),
                                    static_cast<std::size_t>(frame.size())));
    };
    ASSERT_TRUE(send(MakePacket(CmdMainData, 0, Bytes(Block, 0x5A))));
    // The first answer must be in before the second block goes out, so that the final count of one
    // packet proves that the second got none.
    ASSERT_TRUE(WaitFor([&] { return Decode(stream).size() == 1; }));
    EXPECT_EQ(Status(Decode(stream).front()), 0);
    ASSERT_TRUE(send(MakePacket(CmdMainData, 4, Bytes(Block, 0x5A))));
    EXPECT_TRUE(WaitFor([&] { return hangUps > 0; }));
    // The wait ends at the first hang-up; this check then makes sure it was signalled once and not
    // repeated.
    EXPECT_EQ(hangUps, 1);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(Decode(stream).size(), 1u);
}

namespace {

// The exit code stays -1 for a run that timed out or crashed. The tests expect 0 or 2, so such a
// run cannot pass.
struct SimRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs corvex-sim to its end (usage errors and --help end at once, before any terminal opens).
SimRun RunSim(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(CORVEX_SIM_EXE), arguments);
    SimRun run;
    if (!process.waitForFinished(30000)) {
        process.kill();
        // Waits after the kill so that the process is gone before its QProcess is destroyed.
        process.waitForFinished(5000);
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

} // namespace

// Every usage error ends alike: exit 2, one line on standard error that names the mistake.
TEST(CorvexSimUsage, UsageErrorsExitTwoWithOneLine) {
    // These tests open no terminal, so they stand outside PtyTest and also run where that fixture
    // skips.
    EnsureCoreApp();
    const struct {
        QStringList arguments;
        QString message;
    } cases[] = {
        {{"--no-such-option", "1"}, "Unknown option 'no-such-option'."},
        {{}, "give the number of units, 1 to 4"},
        {{"5"}, "give the number of units, 1 to 4"},
        {{"--timing", "slow", "1"}, "--timing takes instant or realistic"},
        {{"--fault-unit", "3", "2"}, "--fault-unit takes a unit from 1 to 2, not \"3\""},
        {{"--fault-unit", "0", "2"}, "--fault-unit takes a unit from 1 to 2, not \"0\""},
        {{"--fault-unit", "two", "2"}, "--fault-unit takes a unit from 1 to 2, not \"two\""},
        {{"--drop", "-1", "1"}, "fault options take non-negative numbers"},
        {{"--status", "chipop/nothing=52", "1"}, "--status chipop/nothing=52: expected"},
    };
    // Each message is compared as the start of the line, so a case may give only its fixed first
    // part. The upper bound for --fault-unit follows the number of units: with 2 units, 3 is
    // already out of range.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const SimRun run = RunSim(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << run.err.toStdString();
        // Standard output carries the device paths that a caller reads, so a failed run must leave
        // it empty.
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        // The newline at the end of the message would otherwise count as a second, empty line.
        const QStringList lines = run.err.split(u'\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 1) << run.err.toStdString();
        EXPECT_TRUE(lines[0].startsWith("corvex-sim: " + c.message)) << run.err.toStdString();
        EXPECT_TRUE(lines[0].endsWith(" (see --help)")) << run.err.toStdString();
    }
}

TEST(CorvexSimUsage, HelpListsWhatStatusTakes) {
    EnsureCoreApp();
    const SimRun run = RunSim({"--help"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    for (const char* entry :
         {"probe (61)", "setup (83)", "chipop (147)", "progdata (149)", "readeepdata (157)",
          "erase (3)", "blank (5)", "verify (9)", "verifyeep (10)", "protect (48)", "readinfo (80)",
          "21 (chip not blank)", "52 (chip checksum error)", "--fault-unit <K>"})
        EXPECT_TRUE(run.out.contains(entry)) << entry << "\n" << run.out.toStdString();
}
