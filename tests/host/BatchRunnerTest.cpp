// The batch mode in the same process as the host: the core, its commands and the batch runner
// exactly as the program binds them, with simulated programmer units on in-memory ports (and,
// where a row asks, a serial device path that does not exist or a port that never answers). Each
// run is judged as a script would judge it: by its exit code, the last lines of the message log,
// the steps that must not have run, the files left behind and the lines on standard error.
#include "EventLoopWait.h"

#include "BatchRunner.h"
#include "Commands.h"
#include "ControlValues.h"
#include "DeviceOptions.h"
#include "FakePrompt.h"
#include "MemoryPort.h"
#include "ObjectText.h"
#include "ProgrammerHost.h"
#include "SimPortProvider.h"
#include "StopSignals.h"
#include "Watchdog.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <thread>

using namespace corvex;
using corvex::test::WaitFor;

namespace {

constexpr int RunBoundMs = 60000;
constexpr int ImageBytes = 16 * 1024;

// Ports that open but never answer: a unit that is powered off, or another kind of device.
class SilentPorts : public PortProvider {
public:
    static constexpr const char* Name = "SILENT";
    QStringList Candidates() override { return {QString::fromLatin1(Name)}; }
    std::unique_ptr<SerialPort> Create(const QString& name) override {
        return name == QLatin1String(Name) ? std::make_unique<MemoryPort>(name) : nullptr;
    }
};

// Simulated units known by the USB serial numbers of their converters, as real programmers are
// ("usb:SIM1" for SIM1), so that kept channels remember them.
class KeyedSimPorts : public PortProvider {
public:
    explicit KeyedSimPorts(sim::SimPortProvider& sim) : m_sim(sim) {}
    QStringList Candidates() override { return m_sim.Candidates(); }
    std::unique_ptr<SerialPort> Create(const QString& name) override { return m_sim.Create(name); }
    QString ProgrammerKey(const QString& name) override { return QStringLiteral("usb:") + name; }

private:
    sim::SimPortProvider& m_sim;
};

// "@" in a row's texts stands for the run's working folder (with its separator).
QString InDir(QString text, const QString& dir) {
    return text.replace(u'@', dir + u'/');
}
QStringList InDir(QStringList texts, const QString& dir) {
    for (QString& t : texts)
        t = InDir(t, dir);
    return texts;
}

struct BatchCase {
    const char* what;
    int units = 4;
    sim::SimKnobs knobs = {};
    // Run on the rig before the batch starts (faults, odd files).
    std::function<void(class BatchRig&)> prepare = {};
    QStringList systemPorts = {}; // device paths the system provider lists
    bool silentPort = false;      // a port that opens but never answers
    QStringList namedPorts = {};  // what --port named
    bool keyedUnits = false;      // the units are known by serial numbers (KeyedSimPorts)
    // "Keep channels by programmer", and the programmers it remembers from earlier runs.
    bool keepChannels = false;
    ChannelKeys kept = {};
    QStringList loads = {};
    QStringList runs = {};
    bool keepGoing = false;
    bool allowLoadWarnings = false;
    double timeoutSeconds = 0;

    int exitCode = 0;
    QStringList tail = {};     // texts that end the last log lines, in any order among them
    QStringList logHas = {};   // texts some log line holds
    QStringList notRun = {};   // texts no log line may hold
    QStringList files = {};    // files the run leaves
    QStringList noFiles = {};  // files it must not leave
    QStringList errorHas = {}; // texts the run's standard error holds
    QList<int> aborted = {};   // channels whose chip ends as aborted (and no other does)
    std::optional<ChannelKeys> keptAfter = {};       // the programmers remembered after the run
    std::function<void(class BatchRig&)> check = {}; // judges what the run left
    std::optional<QStringList> summary = {}; // the summary lines on standard error, in order
};

class BatchRig {
public:
    explicit BatchRig(const BatchCase& c)
        : m_app(), sim(c.units, c.knobs), system(InDir(c.systemPorts, dir.path()), sysfs.path()),
          host(prompt, settings, providers), commands(host) {
        if (c.keyedUnits)
            providers.add(keyed);
        else
            providers.add(sim);
        providers.add(system);
        if (c.silentPort)
            providers.add(silent);
        host.setOpenSettleMs(0);
        QObject::connect(&host, &ProgrammerHost::chipResult, &host,
                         [this](const ChipEvent& e) { results.push_back(e); });
        deviceOptions.setKeepChannels(c.keepChannels);
        for (int n = 1; n <= ChannelCount; ++n)
            deviceOptions.remember(n, c.kept[static_cast<std::size_t>(n - 1)]);
        host.discovery().setDeviceOptions(&deviceOptions);
    }

    // Writes the test image as a raw binary file in the working folder.
    void WriteImage(const QString& name) {
        std::mt19937 rng(7);
        QByteArray bytes(ImageBytes, Qt::Uninitialized);
        for (char& b : bytes)
            b = static_cast<char>(rng());
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Starts the batch as the program does: the first show, then the runner.
    BatchRunner& Start(const BatchCase& c) {
        BatchOptions options;
        options.ports = InDir(c.namedPorts, dir.path());
        options.loads = InDir(c.loads, dir.path());
        options.binOffset = QStringLiteral("0");
        options.runs = InDir(c.runs, dir.path());
        options.quit = true;
        options.keepGoing = c.keepGoing;
        options.allowLoadWarnings = c.allowLoadWarnings;
        options.timeoutSeconds = c.timeoutSeconds;
        runner = std::make_unique<BatchRunner>(
            host, commands, options,
            [this](const QString& name, const QString& value, QString* error) {
                if (name != QLatin1String("ChkBoxEep")) {
                    *error = QStringLiteral("There is no control named '%1'.").arg(name);
                    return false;
                }
                settings.values.ChkBoxEep = value == QLatin1String("1");
                return true;
            });
        runner->setErrorOutput([this](const QString& line) { errors << line; });
        runner->setLogOutput([](const QString&) {});
        QObject::connect(runner.get(), &BatchRunner::finished, [this](int exit) { code = exit; });
        host.FormShow();
        host.setStartupDirectory(dir.path());
        runner->Start();
        return *runner;
    }

    // The exit code once the run has finished; nullopt when it did not finish in time.
    std::optional<int> Finish() {
        WaitFor([&] { return code.has_value(); }, RunBoundMs);
        return code;
    }

    std::optional<int> Run(const BatchCase& c) {
        Start(c);
        return Finish();
    }

private:
    struct AppFirst {
        AppFirst() { corvex::test::EnsureCoreApp(); }
    } m_app;

public:
    QTemporaryDir dir;
    QTemporaryDir sysfs; // an empty sysfs: no FTDI ports of the test machine
    FakePrompt prompt;
    PlainSettingsPanel settings;
    sim::SimPortProvider sim;
    KeyedSimPorts keyed{sim};
    SystemPortProvider system;
    SilentPorts silent;
    DeviceOptions deviceOptions{dir.filePath(QStringLiteral("corvex-programmer.ini"))};
    CompositePortProvider providers;
    ProgrammerHost host;
    Commands commands;
    std::unique_ptr<BatchRunner> runner;
    std::optional<int> code;
    QStringList errors;
    std::vector<ChipEvent> results;
};

std::string Show(BatchRig& rig) {
    return ("--- log\n" + rig.host.log().lines().join(u'\n') + "\n--- errors\n" +
            rig.errors.join(u'\n') + "\n--- message boxes\n" + rig.prompt.allMessages().join(u'\n'))
        .toStdString();
}

QString FailedStep(const QString& step) {
    return QStringLiteral("Batch step \"%1\" failed; the steps after it are not run.").arg(step);
}

sim::SimKnobs StandAloneKnobs() {
    sim::SimKnobs knobs;
    knobs.standAloneIntervalMs = 20;
    return knobs;
}

void ProtectUnitOne(BatchRig& rig) {
    rig.sim.unit(1).model().chip().reset(sim::ChipState::Protected);
}

// A blank check that takes longer than the run may.
sim::SimKnobs SlowBlankCheck() {
    sim::SimKnobs knobs;
    knobs.timings.blankCheckMs = 60000;
    return knobs;
}

void BadVerifyOnUnitTwo(BatchRig& rig) {
    rig.sim.unit(2).model().overrideStatus(
        {sim::Command::ChipOp, sim::ChipOp::Verify, sim::status::ChipChecksum, -1});
}

void WriteInDir(BatchRig& rig, const QString& name, const QByteArray& contents) {
    ASSERT_TRUE(corvex::test::WriteFile(rig.dir.filePath(name), contents));
}

const QString RefusalAdvice = QStringLiteral(
    "a batch run takes no file that gives a load warning unless --allow-load-warnings is given.");

// Each kind of load warning: the files it takes, the step that loads them, and the log line.
struct LoadWarningCase {
    const char* what;
    std::function<void(BatchRig&)> prepare;
    QStringList loads;
    QString loadEep; // a --run load-eep= step, when not empty
    QString warning;
};

std::vector<LoadWarningCase> LoadWarningCases() {
    using namespace corvex::test;
    return {
        {"EEP data longer than the EEP image",
         [](BatchRig& rig) { WriteInDir(rig, "long.eep", QByteArray(8193, '\x5A')); },
         {"@image.bin"},
         "@long.eep",
         "\"long.eep\" is longer than the 8192-byte EEP image: the bytes past its end are left "
         "out."},
        {"EEP data that is an Intel HEX file",
         [](BatchRig& rig) {
             WriteInDir(rig, "main.hex", IntelData(0, Bytes(16, 1)) + IntelEof());
         },
         {"@image.bin"},
         "@main.hex",
         "\"main.hex\" looks like an Intel HEX file, but an EEP data file is read as raw bytes: "
         "its text goes into the EEP image as it stands."},
        {"an Intel HEX file without its end-of-file record",
         [](BatchRig& rig) { WriteInDir(rig, "cut.hex", IntelData(0, Bytes(16, 1))); },
         {"@cut.hex"},
         {},
         "\"cut.hex\" has no end-of-file record: it may have been cut short."},
        {"data outside the chip range",
         [](BatchRig& rig) {
             WriteInDir(rig, "high.hex",
                        IntelData(0, Bytes(16, 1)) + IntelLinear(1) + IntelData(0, {2}) +
                            IntelEof());
         },
         {"@high.hex"},
         {},
         "File data at 0x010000..0x010000 lies outside the chip range 0x000000..0x00FFFF: it is "
         "kept in the image but never programmed."},
        {"a Load More that changes what the first load set",
         [](BatchRig& rig) {
             WriteInDir(rig, "patch.hex", IntelData(0x10, Bytes(4, 0xA5)) + IntelEof());
         },
         {"@image.bin", "@patch.hex"},
         {},
         "\"patch.hex\" changes 4 bytes that an earlier load set, the first at 0x000010."},
    };
}

// The rows of each load warning: refused by default (the step fails, nothing after it runs),
// taken with --allow-load-warnings.
std::vector<BatchCase> LoadWarningRows() {
    std::vector<BatchCase> rows;
    for (const LoadWarningCase& w : LoadWarningCases()) {
        for (const bool allow : {false, true}) {
            BatchCase c{.what = w.what, .prepare = w.prepare, .loads = w.loads};
            if (!w.loadEep.isEmpty())
                c.runs << "load-eep=" + w.loadEep;
            c.runs << "download";
            c.allowLoadWarnings = allow;
            c.logHas = {w.warning};
            if (allow) {
                c.exitCode = 0;
                c.notRun = {"Batch step", "not loaded"};
            } else {
                c.exitCode = 1;
                const QString step = w.loadEep.isEmpty() ? "--load " + w.loads.last()
                                                         : "--run load-eep=" + w.loadEep;
                c.tail = {FailedStep(step)};
                c.logHas << (w.loadEep.isEmpty() ? "Object file not loaded: " + RefusalAdvice +
                                                       " The main image is unchanged."
                                                 : "EEP data not loaded: " + RefusalAdvice +
                                                       " The EEP image is unchanged.");
                c.notRun = {"Start to download data"};
            }
            rows.push_back(c);
        }
    }
    // The refused file changed nothing, so steps that --keep-going still runs see the image as
    // it was: here the EEP image all 0xFF, not the HEX file's text.
    rows.push_back(
        {.what = "a refused EEP file leaves the EEP image as it was",
         .prepare =
             [](BatchRig& rig) {
                 WriteInDir(rig, "main.hex",
                            corvex::test::IntelData(0, corvex::test::Bytes(16, 1)) +
                                corvex::test::IntelEof());
             },
         .runs = {"load-eep=@main.hex", "save-eep=@eep.bin"},
         .keepGoing = true,
         .exitCode = 1,
         .logHas = {"EEP data not loaded: " + RefusalAdvice + " The EEP image is unchanged."},
         .files = {"eep.bin"},
         .check =
             [](BatchRig& rig) {
                 EXPECT_EQ(corvex::test::ReadFile(rig.dir.filePath("eep.bin")),
                           QByteArray(8192, '\xFF'));
             }});
    return rows;
}

TEST(BatchRunner, RunsOfStepsFaultsAndExitCodes) {
    std::vector<BatchCase> cases = {
        {.what = "every step succeeds",
         .loads = {"@image.bin"},
         .runs = {"download", "auto", "save=@out.bin"},
         .exitCode = 0,
         .tail = {" Chip 1 : Main Data verify success!", " Chip 2 : Main Data verify success!",
                  " Chip 3 : Main Data verify success!", " Chip 4 : Main Data verify success!"},
         .notRun = {"Batch step"},
         .files = {"out.bin"},
         .summary = QStringList{"Channel 1: OK (2 results)", "Channel 2: OK (2 results)",
                                "Channel 3: OK (2 results)", "Channel 4: OK (2 results)"}},
        {.what = "a second load that fails ends the run before Auto",
         .loads = {"@image.bin", "@missing.hex"},
         .runs = {"auto"},
         .exitCode = 1,
         .tail = {FailedStep("--load @missing.hex")},
         .notRun = {"Start Auto-Programming"},
         .errorHas = {FailedStep("--load @missing.hex")}},
        {.what = "a read that fails keeps the save from writing the loaded image",
         .prepare = ProtectUnitOne,
         .loads = {"@image.bin"},
         .runs = {"read", "save=@readback.bin"},
         .exitCode = 1,
         .tail = {FailedStep("--run read")},
         .noFiles = {"readback.bin"}},
        {.what = "Auto that fails on one channel ends the run",
         .prepare = BadVerifyOnUnitTwo,
         .loads = {"@image.bin"},
         .runs = {"auto", "save=@out.bin"},
         .exitCode = 1,
         .tail = {FailedStep("--run auto")},
         .logHas = {" Chip 2 : Chip checksum error!", " Chip 1 : Main Data verify success!"},
         .noFiles = {"out.bin"},
         .summary = QStringList{"Channel 1: OK", "Channel 2: NG, Chip checksum error!",
                                "Channel 3: OK", "Channel 4: OK"}},
        {.what = "--keep-going runs the steps after a failure and still exits 1",
         .prepare = BadVerifyOnUnitTwo,
         .loads = {"@image.bin"},
         .runs = {"auto", "save=@out.bin"},
         .keepGoing = true,
         .exitCode = 1,
         .tail = {"Batch step \"--run auto\" failed; going on with the next (--keep-going)."},
         .files = {"out.bin"}},
        {.what = "no programmer at all",
         .units = 0,
         .loads = {"@image.bin"},
         .runs = {"blank", "save=@out.bin"},
         .exitCode = 1,
         .tail = {"Please connect the device first!", FailedStep("--run blank")},
         .noFiles = {"out.bin"},
         .summary = QStringList{}},
        {.what = "EEP data from a folder is refused",
         .prepare = [](BatchRig& rig) { ASSERT_TRUE(QDir(rig.dir.path()).mkdir("eep")); },
         .loads = {"@image.bin"},
         .runs = {"load-eep=@eep", "download"},
         .exitCode = 1,
         .tail = {FailedStep("--run load-eep=@eep")},
         .notRun = {"Start to download data"}},
        {.what = "a FIFO as object file is refused at once",
         .prepare =
             [](BatchRig& rig) {
                 ASSERT_EQ(::mkfifo(QFile::encodeName(rig.dir.filePath("pipe.hex")), 0600), 0);
             },
         .loads = {"@pipe.hex"},
         .runs = {"auto"},
         .exitCode = 1,
         .tail = {FailedStep("--load @pipe.hex")},
         .logHas = {"is a FIFO, not a file of data"},
         .notRun = {"Start Auto-Programming"}},
        {.what = "stand-alone production from a script, every chip good",
         .knobs = StandAloneKnobs(),
         .loads = {"@image.bin"},
         .runs = {"download", "standalone", "results=6"},
         .exitCode = 0,
         .logHas = {">---------- Total OK Number is : 6, NG is 0 ----------"},
         .notRun = {"has received no setup block", "Batch step"}},
        {.what = "a failed chip among the stand-alone results",
         .knobs = StandAloneKnobs(),
         .prepare = [](BatchRig& rig) { rig.sim.unit(3).model().setYield(0.0); },
         .loads = {"@image.bin"},
         .runs = {"download", "standalone", "results=12", "save=@out.bin"},
         .exitCode = 1,
         .tail = {FailedStep("--run results=12")},
         .logHas = {" Chip 3 : OK=0, NG=1."},
         .noFiles = {"out.bin"}},
        {.what = "stand-alone without a download says that a download comes first",
         .runs = {"standalone"},
         .exitCode = 0,
         .logHas = {"Programmer 1 (SIM1) has received no setup block since the program started",
                    "Programmer 4 (SIM4) has received no setup block since the program started"}},
        {.what = "waiting for results with no programmer in stand-alone mode",
         .runs = {"results=1"},
         .exitCode = 1,
         .tail = {"No programmer works in stand-alone mode: no chip results can come (run "
                  "standalone first).",
                  FailedStep("--run results=1")}},
        // Without programmers the run is past the probe before the deadline timer can fire,
        // however late a loaded machine turns the event loop.
        {.what = "a time-out says what was still running",
         .units = 0,
         .runs = {"wait=30"},
         .timeoutSeconds = 0.3,
         .exitCode = 3,
         .tail = {"Time-out after 0.3 s while \"--run wait=30\" was running."},
         .errorHas = {"Time-out after 0.3 s while \"--run wait=30\" was running."}},
        // The chip at work when the time-out comes is ended as aborted. The blank check waits at
        // least 500 ticks (5 s) for its answer, longer than the run may; the run is well past
        // the probe by then.
        {.what = "a time-out ends the operation it meets as aborted",
         .units = 1,
         .knobs = SlowBlankCheck(),
         .loads = {"@image.bin"},
         .runs = {"auto"},
         .timeoutSeconds = 3,
         .exitCode = 3,
         .tail = {"Time-out after 3 s while \"--run auto\" was running (busy: channel 1).",
                  " Chip 1 : Operation aborted: the run's time-out of 3 s (--timeout) ran out."},
         .notRun = {"Operation Time Out!"},
         .aborted = {1}},
        {.what = "a named port that does not exist makes the run fail",
         .systemPorts = {"@ttyMissing"},
         .namedPorts = {"@ttyMissing"},
         .runs = {"blank"},
         .exitCode = 1,
         .logHas = {"Port @ttyMissing is not in use: it cannot be opened: ",
                    " Chip 4 : Current Chip is blank!"},
         .errorHas = {"Port @ttyMissing is not in use: it cannot be opened: "}},
        {.what = "a named port that does not answer makes the run fail",
         .units = 3,
         .silentPort = true,
         .namedPorts = {"SILENT"},
         .runs = {"blank"},
         .exitCode = 1,
         .errorHas =
             {"Port SILENT is not in use: no answer to the identity query within 1000 ms."}},
        {.what = "a discovered port that does not open is reported but does not fail the run",
         .systemPorts = {"@ttyMissing"},
         .runs = {"blank"},
         .exitCode = 0,
         .errorHas = {"Port @ttyMissing is not in use: it cannot be opened: "}},
        // Kept channels: the programmers go on their remembered channels, the others on free
        // ones, so a port's place in the list no longer says which channel it is.
        {.what = "a remembered programmer that is absent makes no present port fail",
         .units = 2,
         .namedPorts = {"SIM1", "SIM2"},
         .keyedUnits = true,
         .keepChannels = true,
         .kept = {"usb:ELSEWHERE", "", "", ""},
         .loads = {"@image.bin"},
         .runs = {"auto"},
         .exitCode = 0,
         .logHas = {"Checking Device 2 In SIM1", " Chip 2 : Main Data verify success!",
                    "Checking Device 3 In SIM2", " Chip 3 : Main Data verify success!"},
         .notRun = {"is not in use", " Chip 1 : "},
         .keptAfter = ChannelKeys{"usb:ELSEWHERE", "usb:SIM1", "usb:SIM2", ""}},
        {.what = "a port past the first four listed keeps its channel, one left over is reported",
         .units = 5,
         .namedPorts = {"SIM5", "SIM4"},
         .keyedUnits = true,
         .keepChannels = true,
         .kept = {"usb:SIM5", "", "", ""},
         .runs = {"blank"},
         .exitCode = 1,
         .logHas = {"Checking Device 1 In SIM5", " Chip 1 : Current Chip is blank!",
                    " Chip 4 : Current Chip is blank!"},
         .notRun = {"Port SIM5 is not in use", "Checking Device 4 In SIM4"},
         .errorHas =
             {"Port SIM4 is not in use: the four channels are taken by other programmers."}},
        {.what = "demo ports are never remembered",
         .units = 2,
         .keepChannels = true,
         .runs = {"blank"},
         .exitCode = 0,
         .logHas = {" Chip 1 : Current Chip is blank!", " Chip 2 : Current Chip is blank!"},
         .keptAfter = ChannelKeys{}},
        {.what = "demo ports remembered by an earlier run make no programmer fail",
         .units = 2,
         .namedPorts = {"SIM1", "SIM2"},
         .keyedUnits = true,
         .keepChannels = true,
         .kept = {"path:SIM1", "path:SIM2", "", ""},
         .loads = {"@image.bin"},
         .runs = {"auto"},
         .exitCode = 0,
         .logHas = {" Chip 3 : Main Data verify success!", " Chip 4 : Main Data verify success!"},
         .notRun = {"is not in use"}},
    };
    for (BatchCase& row : LoadWarningRows())
        cases.push_back(std::move(row));
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        BatchRig rig(c);
        rig.WriteImage(QStringLiteral("image.bin"));
        if (c.prepare)
            c.prepare(rig);
        if (testing::Test::HasFatalFailure())
            return;
        const std::optional<int> code = rig.Run(c);
        const QString dir = rig.dir.path();
        ASSERT_TRUE(code.has_value()) << "the run did not finish\n" << Show(rig);
        EXPECT_EQ(*code, c.exitCode) << Show(rig);

        const QStringList& lines = rig.host.log().lines();
        const QStringList tail = InDir(c.tail, dir);
        ASSERT_GE(lines.size(), tail.size()) << Show(rig);
        const QStringList last = lines.mid(lines.size() - tail.size());
        for (const QString& text : tail) {
            EXPECT_TRUE(std::any_of(last.begin(), last.end(),
                                    [&](const QString& line) { return line.endsWith(text); }))
                << "not among the last lines: " << text.toStdString() << "\n"
                << Show(rig);
        }
        for (const QString& text : InDir(c.logHas, dir))
            EXPECT_TRUE(lines.join(u'\n').contains(text)) << text.toStdString() << "\n"
                                                          << Show(rig);
        for (const QString& text : InDir(c.notRun, dir))
            EXPECT_FALSE(lines.join(u'\n').contains(text)) << text.toStdString() << "\n"
                                                           << Show(rig);
        for (const QString& file : c.files)
            EXPECT_TRUE(QFile::exists(rig.dir.filePath(file))) << file.toStdString();
        for (const QString& file : c.noFiles)
            EXPECT_FALSE(QFile::exists(rig.dir.filePath(file))) << file.toStdString();
        for (const QString& text : InDir(c.errorHas, dir))
            EXPECT_TRUE(rig.errors.join(u'\n').contains(text)) << text.toStdString() << "\n"
                                                               << Show(rig);
        QList<int> aborted;
        for (const ChipEvent& e : rig.results) {
            if (e.endState != EndState::Aborted)
                continue;
            aborted << e.channel;
            EXPECT_FALSE(e.ok);
            EXPECT_FALSE(e.status.has_value());
            EXPECT_TRUE(e.failureLine.startsWith(QStringLiteral("Operation aborted: ")))
                << e.failureLine.toStdString();
        }
        EXPECT_EQ(aborted, c.aborted);
        if (c.keptAfter) {
            EXPECT_EQ(rig.deviceOptions.kept(), *c.keptAfter) << Show(rig);
        }
        if (c.check)
            c.check(rig);
        if (c.summary) {
            const QStringList summary = rig.errors.filter(QRegularExpression("^Channel \\d: "));
            EXPECT_EQ(summary, *c.summary) << Show(rig);
            // After everything else the run said.
            EXPECT_EQ(rig.errors.mid(rig.errors.size() - summary.size()), summary) << Show(rig);
        }
    }
}

// The exit code follows the programmers' answers for every command: a success code (6) in the
// answer that decides the command exits 0, any other code (0x41) exits 1. A read-back answer that
// is a status alone brings no data: it fails whatever its code.
TEST(BatchRunner, EveryCommandExitsZeroOnlyForASuccessCode) {
    const struct {
        const char* run;
        sim::Command command;
        std::optional<sim::ChipOp> op;
        bool carriesData;
    } rows[] = {
        {"download", sim::Command::Setup, std::nullopt, false},
        {"auto", sim::Command::ChipOp, sim::ChipOp::Verify, false},
        {"blank", sim::Command::ChipOp, sim::ChipOp::BlankCheck, false},
        {"erase", sim::Command::ChipOp, sim::ChipOp::Erase, false},
        {"prog", sim::Command::ProgData, std::nullopt, false},
        {"verify", sim::Command::ChipOp, sim::ChipOp::Verify, false},
        {"eep-write", sim::Command::EepWriteData, std::nullopt, false},
        {"eep-verify", sim::Command::ChipOp, sim::ChipOp::VerifyEep, false},
        {"protect", sim::Command::ChipOp, sim::ChipOp::Protect, false},
        {"read-info", sim::Command::ChipOp, sim::ChipOp::ReadInfo, false},
        {"read", sim::Command::ReadData, std::nullopt, true},
        {"read-eep", sim::Command::ReadEepData, std::nullopt, true},
    };
    for (const auto& row : rows) {
        for (const std::uint8_t status : {std::uint8_t{6}, std::uint8_t{0x41}}) {
            SCOPED_TRACE(testing::Message() << row.run << " answered " << int(status));
            BatchCase c{.what = row.run};
            c.loads = {"@image.bin"};
            c.runs = {QString::fromLatin1(row.run)};
            BatchRig rig(c);
            rig.WriteImage(QStringLiteral("image.bin"));
            for (int k = 1; k <= c.units; ++k)
                rig.sim.unit(k).model().overrideStatus(row.command, row.op, status, -1);
            const std::optional<int> code = rig.Run(c);
            ASSERT_TRUE(code.has_value()) << Show(rig);
            const bool success = status == 6 && !row.carriesData;
            EXPECT_EQ(*code, success ? 0 : 1) << Show(rig);
            EXPECT_EQ(rig.host.log().lines().join(u'\n').contains(FailedStep("--run " + c.runs[0])),
                      !success)
                << Show(rig);
        }
    }
}

// A results step counts the chips that come while it runs: a result that an earlier step already
// waited for does not count again.
TEST(BatchRunner, ResultsCountFromTheirStepOn) {
    BatchCase c{.what = "two result steps"};
    c.loads = {"@image.bin"};
    c.runs = {"download", "standalone", "results=1", "results=2"};
    BatchRig rig(c);
    rig.WriteImage(QStringLiteral("image.bin"));
    BatchRunner& runner = rig.Start(c);
    const auto running = [&](const char* text) {
        return WaitFor([&] { return runner.RunningText().contains(QLatin1String(text)); });
    };
    // A download already sets the units to work on their own; the chip goes in only once the
    // first results step waits, so that it is that step's chip.
    ASSERT_TRUE(running("\"--run results=1\" was running (0 of 1 chip results counted)"))
        << runner.RunningText().toStdString() << "\n"
        << Show(rig);

    ASSERT_TRUE(rig.sim.unit(1).InsertChip());
    ASSERT_TRUE(running("\"--run results=2\" was running (0 of 2 chip results counted)"))
        << runner.RunningText().toStdString() << "\n"
        << Show(rig);
    EXPECT_EQ(rig.host.state().TotalOk, 1u);
    EXPECT_FALSE(rig.code.has_value());

    ASSERT_TRUE(rig.sim.unit(2).InsertChip());
    ASSERT_TRUE(rig.sim.unit(3).InsertChip());
    const std::optional<int> code = rig.Finish();
    ASSERT_TRUE(code.has_value()) << Show(rig);
    EXPECT_EQ(*code, 0) << Show(rig);
    EXPECT_EQ(rig.host.state().TotalOk, 3u);
}

// The records export runs in the background: its step ends when the export says how it went,
// the steps after it wait until then, and a failed export fails the run.
TEST(BatchRunner, ExportStepEndsWhenTheBackgroundExportDoes) {
    for (const bool ok : {true, false}) {
        SCOPED_TRACE(ok);
        BatchCase c{.what = "export"};
        c.runs = {"export-records=@r.csv", "save-eep=@after.eep"};
        BatchRig rig(c);
        std::function<void(bool)> finish;
        BatchRunner& runner = rig.Start(c);
        // Set before the probe phase is over, as the program sets it before the loop runs.
        runner.setExportRecords(
            [&](const QString&, std::function<void(bool)> done) { finish = std::move(done); });
        ASSERT_TRUE(WaitFor([&] { return bool(finish); })) << Show(rig);
        // Turns of the loop go by; the run waits for the export.
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
        EXPECT_TRUE(runner.RunningText().contains(QStringLiteral("\"--run export-records=")))
            << runner.RunningText().toStdString();
        EXPECT_FALSE(QFile::exists(rig.dir.filePath(QStringLiteral("after.eep"))));
        finish(ok);
        const std::optional<int> code = rig.Finish();
        ASSERT_TRUE(code.has_value()) << Show(rig);
        EXPECT_EQ(*code, ok ? 0 : 1) << Show(rig);
        EXPECT_EQ(QFile::exists(rig.dir.filePath(QStringLiteral("after.eep"))), ok);
    }
}

// The program makes the runner before the first show and starts it after: the log lines written
// before the start (the greeting, the search) go out where the runner was told to send them,
// before the rest, and so they do when the run is ended before it started.
TEST(BatchRunner, TheLogGoesWhereItWasToldFromItsFirstLine) {
    for (const bool startedFirst : {true, false}) {
        SCOPED_TRACE(startedFirst ? "started" : "ended before its start");
        BatchCase c{.what = "log output", .units = 1};
        BatchRig rig(c);
        rig.host.FormShow();
        rig.host.setStartupDirectory(rig.dir.path());
        ASSERT_FALSE(rig.host.log().lines().isEmpty());
        BatchOptions options;
        options.quit = true;
        BatchRunner runner(rig.host, rig.commands, options, {});
        rig.host.log().InfoMsg(QStringLiteral("a line after the runner was made"));
        QStringList printed;
        runner.setLogOutput([&](const QString& line) { printed << line; });
        runner.setErrorOutput([](const QString&) {});
        std::optional<int> code;
        QObject::connect(&runner, &BatchRunner::finished, [&](int exit) { code = exit; });
        if (startedFirst)
            runner.Start();
        else
            runner.Interrupt(ExitFailed, QStringLiteral("Records cannot be kept."));
        ASSERT_TRUE(WaitFor([&] { return code.has_value(); }, RunBoundMs)) << Show(rig);
        EXPECT_EQ(printed.join(u'\n').toStdString(),
                  rig.host.log().lines().join(u'\n').toStdString());
    }
}

// Runs that close in the same second keep every message log: the later ones get _2, _3.
TEST(MessageLogFiles, RunsClosingInTheSameSecondKeepEveryLog) {
    QTemporaryDir dir;
    const QDateTime when(QDate(2021, 3, 3), QTime(14, 5, 9));
    QStringList written;
    std::vector<QStringList> logs;
    for (int run = 0; run < 3; ++run) {
        BatchCase c{.what = "same second", .units = 1};
        BatchRig rig(c);
        rig.host.FormShow();
        rig.host.setStartupDirectory(dir.path());
        rig.host.log().setLocale(QLocale::c());
        rig.host.log().setClock([when] { return when; });
        for (int i = 0; i < 7; ++i)
            rig.host.log().InfoMsg(QStringLiteral("run %1 line %2").arg(run).arg(i));
        written << rig.host.FormClose();
        logs.push_back(rig.host.log().lines());
    }
    const QString base = dir.path() + LogFileName(QStringLiteral("/TRS_"), when, QLocale::c());
    const QString stem = base.chopped(4);
    EXPECT_EQ(written, QStringList({base, stem + "_2.log", stem + "_3.log"}));
    for (int run = 0; run < 3; ++run) {
        QFile file(written.value(run));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text)) << run;
        EXPECT_EQ(QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts), logs[run]);
    }
}

// A stuck event loop cannot stop the watchdog: the process ends with its code and one line.
TEST(BatchRunnerDeathTest, WatchdogEndsAStuckProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Watchdog watchdog(std::chrono::milliseconds(100), ExitTimeout,
                              "corvex-programmer: time-out after 0.1 s");
            // The main thread blocks as a call that never returns would.
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));
        },
        testing::ExitedWithCode(ExitTimeout), "corvex-programmer: time-out after 0.1 s");
}

// SIGINT and SIGTERM arrive on the event loop; a second one of the kind ends the process at once
// (an operator pressing Ctrl+C again because closing hangs).
TEST(BatchRunner, StopSignalsArriveOnTheEventLoop) {
    corvex::test::EnsureCoreApp();
    for (const int signal : {SIGINT, SIGTERM}) {
        StopSignals stop;
        int received = 0;
        QObject::connect(&stop, &StopSignals::received, [&](int s) { received = s; });
        ASSERT_EQ(::raise(signal), 0);
        ASSERT_TRUE(WaitFor([&] { return received != 0; }, 10000));
        EXPECT_EQ(received, signal);
        EXPECT_EQ(StopSignals::Name(signal), signal == SIGINT ? "SIGINT" : "SIGTERM");
    }
}

TEST(BatchRunnerDeathTest, ASecondStopSignalEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            corvex::test::EnsureCoreApp();
            StopSignals stop;
            ::raise(SIGTERM);
            ::raise(SIGTERM);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

} // namespace
