// Program entry: the core, the main window bound to it, and the command-line options of the
// demo and batch modes.
#include "AppIdentity.h"
#include "BatchRunner.h"
#include "Commands.h"
#include "DeviceOptions.h"
#include "HotPlug.h"
#include "JobBinding.h"
#include "JobDialogs.h"
#include "Language.h"
#include "MainWindow.h"
#include "NumberText.h"
#include "PolicySetup.h"
#include "ProductionStats.h"
#include "ProgrammerHost.h"
#include "QtPrompt.h"
#include "RecordStore.h"
#include "RecordsBinding.h"
#include "RecordsConfig.h"
#include "RecordsCsv.h"
#include "Relays.h"
#include "SerialAllocator.h"
#include "SerialsConfig.h"
#include "SimPortProvider.h"
#include "StationService.h"
#include "StopSignals.h"
#include "Watchdog.h"
#include "WindowBinding.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QTextStream>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <tuple>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace corvex;

namespace {

// How often a demo unit in stand-alone mode gets a new chip in its socket.
constexpr int DemoChipIntervalMs = 3000;
// How long past --timeout the orderly close (log written, ports closed) may take before the
// watchdog ends the process without it.
constexpr int WatchdogGraceMs = 5000;
// The longest bound the watchdog keeps: beyond it a run counts as unbounded.
constexpr double MaxWatchdogMs = 1e12;
// How long the watchdog's last words (lines and records of the chips at work) may take.
constexpr int LastWordsMs = 3000;

const QString ExitCodesText = QStringLiteral(
    "Exit codes of a batch run:\n"
    "  0    every step succeeded on every channel it started\n"
    "  1    a step failed (a file not loaded or saved, a file or job that loads with warnings\n"
    "       without --allow-load-warnings, a command that did not succeed on all its channels, a\n"
    "       failed chip of --run results=N), or a --port programmer is not in use,\n"
    "       or production records were lost or could not be kept (--records, [Records]),\n"
    "       or the station policy cannot be taken (nothing ran)\n"
    "  2    usage error (an unknown option, --run word or --set value, no display): nothing ran\n"
    "  3    --timeout ran out\n"
    "  130  stopped by SIGINT (Ctrl+C), 143 by SIGTERM; the message log file is still written");

int UsageError(const QString& text) {
    std::fprintf(stderr, "corvex-programmer: %s\n", qPrintable(text));
    return ExitUsage;
}

// What the program knows of its display before the application object exists.
struct PlatformChoice {
    // The options only print, or run headless with --quit.
    bool headless = false;
    // The X display named in DISPLAY is tried, with the offscreen platform behind it.
    bool fallback = false;
    // Neither DISPLAY nor WAYLAND_DISPLAY is set and a window is wanted: the command line is
    // still checked (on the offscreen platform) before the missing display is said.
    bool noDisplay = false;
};

const char* const NoWindowAdvice =
    "To run without a window, add --quit (the batch mode closes by itself when its steps are "
    "done), or set QT_QPA_PLATFORM=offscreen.\n";

// With --quit and no display the program runs on the offscreen platform by itself; so do --help,
// --version and the control list, which only print, so that a headless machine can ask for the
// options. Anything else needs a window: without a display that is said plainly (Qt would
// abort with advice to reinstall), but only once the options are known to be good, so that a
// mistyped option is named rather than hidden behind the display. A DISPLAY that names no
// reachable X server (a stale one from an ssh session, a display that has gone) is met the same
// way: Qt falls back to offscreen, which a headless run takes and a window refuses.
PlatformChoice ChoosePlatform(int argc, char** argv) {
    static const QByteArrayList headless = {"--quit", "--help",          "-h",
                                            "-?",     "--help-all",      "--version",
                                            "-v",     "--list-controls", "--set=help"};
    PlatformChoice choice;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        const bool setHelp = arg == "--set" && i + 1 < argc && QByteArray(argv[i + 1]) == "help";
        choice.headless = choice.headless || headless.contains(arg) || setHelp;
    }
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ||
        qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        return choice;
    if (qEnvironmentVariableIsSet("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
        choice.fallback = true;
        return choice;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    choice.noDisplay = !choice.headless;
    return choice;
}

// There is no display, or the X display could not be reached and Qt fell back to offscreen: a
// window would run unseen. Asked once the command line has been checked.
bool WindowCannotOpen(const PlatformChoice& choice) {
    if (choice.noDisplay) {
        std::fprintf(stderr,
                     "corvex-programmer: there is no display (neither DISPLAY nor "
                     "WAYLAND_DISPLAY is set), so the window cannot open.\n%s",
                     NoWindowAdvice);
        return true;
    }
    if (!choice.fallback || choice.headless ||
        QGuiApplication::platformName() != QLatin1String("offscreen"))
        return false;
    std::fprintf(stderr,
                 "corvex-programmer: the display \"%s\" cannot be reached, so the window cannot "
                 "open.\n%s",
                 qgetenv("DISPLAY").constData(), NoWindowAdvice);
    return true;
}

// Without XDG_RUNTIME_DIR (a service, a container, sudo) Qt warns on every start and falls back
// to a folder of its own; a private folder of the program's own does the same quietly. A folder
// that is not the user's alone is not taken, and Qt then says so itself.
void UsePrivateRuntimeDir() {
#ifdef Q_OS_UNIX
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        return;
    const uid_t uid = ::getuid();
    const QByteArray path = QFile::encodeName(QDir::tempPath()) + "/corvex-runtime-" +
                            QByteArray::number(static_cast<qulonglong>(uid));
    ::mkdir(path.constData(), S_IRWXU);
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid ||
        (info.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) != S_IRWXU)
        return;
    qputenv("XDG_RUNTIME_DIR", path);
#endif
}

// A station policy that exists and cannot be taken: the station does not start. The window's
// user gets the reason in a message box too, since nothing else would show.
int PolicyError(const QString& file, const QString& error, const PlatformChoice& platform) {
    const QString text = QStringLiteral("The station policy %1 cannot be taken: %2. Nothing "
                                        "starts until it is mended.")
                             .arg(file, error);
    std::fprintf(stderr, "corvex-programmer: %s\n", qPrintable(text));
    if (!platform.headless && QGuiApplication::platformName() != QLatin1String("offscreen"))
        QMessageBox::critical(nullptr, ApplicationTitle(), text);
    return ExitFailed;
}

std::chrono::milliseconds WatchdogBound(double seconds) {
    const double ms = std::min(seconds * 1000.0 + WatchdogGraceMs, MaxWatchdogMs);
    return std::chrono::milliseconds(static_cast<long long>(ms));
}

// The watchdog's last words are the host's for as long as the host lives: a stuck program's
// chips at work still get their line and their record.
class LastWordsBinding {
public:
    LastWordsBinding(std::optional<Watchdog>& watchdog, ProgrammerHost& host)
        : m_watchdog(watchdog) {
        if (m_watchdog)
            m_watchdog->setLastWords([&host] {
                host.lastWords().HandOver(
                    QStringLiteral("the program stopped responding and was ended"), LastWordsMs);
            });
    }
    ~LastWordsBinding() {
        if (m_watchdog)
            m_watchdog->setLastWords({});
    }
    LastWordsBinding(const LastWordsBinding&) = delete;
    LastWordsBinding& operator=(const LastWordsBinding&) = delete;

private:
    std::optional<Watchdog>& m_watchdog;
};

} // namespace

int main(int argc, char** argv) {
    const PlatformChoice platform = ChoosePlatform(argc, argv);
    UsePrivateRuntimeDir();
    // Armed once the options are known; declared first so that it outlives everything else and
    // still bounds a close that hangs.
    std::optional<Watchdog> watchdog;
    QApplication app(argc, argv);
    SetApplicationIdentity();

    QCommandLineParser parser;
    parser.setApplicationDescription(ApplicationTitle() + QStringLiteral("\n\n") + ExitCodesText);
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption demo(
        QStringLiteral("demo"),
        QStringLiteral("N simulated programmers (1-4) as ports SIM1..SIMN."), QStringLiteral("N"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("List this serial device too (repeatable)."),
                                  QStringLiteral("PATH"));
    const QCommandLineOption load(
        QStringLiteral("load"),
        QStringLiteral("Load an object file (repeatable: the first as Load, later ones as Load "
                       "More)."),
        QStringLiteral("FILE"));
    const QCommandLineOption binOffset(
        QStringLiteral("bin-offset"),
        QStringLiteral("Where a raw binary file of --load goes (default: chip start address)."),
        QStringLiteral("TEXT"));
    const QCommandLineOption set(
        QStringLiteral("set"),
        QStringLiteral("Set the control NAME as the operator would (repeatable, in order); "
                       "--set help lists the controls."),
        QStringLiteral("NAME=VALUE"));
    const QCommandLineOption listControls(
        QStringLiteral("list-controls"),
        QStringLiteral("List every control --set takes, with its kind and values, and exit."));
    const QCommandLineOption run(
        QStringLiteral("run"),
        QStringLiteral("Run a command after start-up (repeatable, in order): download, auto, "
                       "blank, erase, prog, verify, eep-write, eep-verify, read, read-eep, "
                       "read-info, protect, standalone, save=FILE, save-eep=FILE, load-eep=FILE, "
                       "save-job=FILE, export-records=FILE (the production records as CSV), "
                       "wait=SECONDS, results=N (wait for N more stand-alone chip results)."),
        QStringLiteral("COMMAND"));
    const QCommandLineOption quit(
        QStringLiteral("quit"),
        QStringLiteral("Close when the last command has ended (the message log goes to "
                       "standard output as it is written), print one summary line per channel "
                       "on standard error, exit 0 if everything started succeeded, else 1."));
    const QCommandLineOption keepGoing(
        QStringLiteral("keep-going"),
        QStringLiteral("Run the remaining steps after one failed (the exit code is still 1)."));
    const QCommandLineOption allowLoadWarnings(
        QStringLiteral("allow-load-warnings"),
        QStringLiteral("Take files that load with a warning in the message log (an EEP file "
                       "longer than the EEP or holding object-file text, a HEX file without its "
                       "end-of-file record, data outside the chip range, a Load More that "
                       "changes earlier data); without it such a --load or --run load-eep= "
                       "fails and changes nothing, and such a --job ends the run."));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Hard bound on the whole run; past it the program closes and exits 3 "
                       "(a program that no longer responds is ended 5 s later)."),
        QStringLiteral("SECONDS"));
    const QCommandLineOption job(
        QStringLiteral("job"),
        QStringLiteral("Open this job file before the --load, --set and --run steps; a locked "
                       "job refuses --load, --set, --run load-eep and --run save-job."),
        QStringLiteral("FILE"));
    const QCommandLineOption jobConfirm(
        QStringLiteral("job-confirm"),
        QStringLiteral("The first eight (or more) digits of the job's digest: the confirmation "
                       "a job may ask for before the first chip command."),
        QStringLiteral("HEX"));
    const QCommandLineOption chipPasswordFile(
        QStringLiteral("chip-password-file"),
        QStringLiteral("Read the chip password of the --job from the first line of FILE, which "
                       "only its owner may read (chmod 600)."),
        QStringLiteral("FILE"));
    const QCommandLineOption recordsOption(
        QStringLiteral("records"),
        QStringLiteral("Where production records go: off, a SQLite file, or "
                       "postgresql://USER@HOST:PORT/DB for a line of stations (password from the "
                       "settings file or PGPASSWORD). Default: records.sqlite in the user's data "
                       "folder."),
        QStringLiteral("off|PATH|URL"));
    const QCommandLineOption station(
        QStringLiteral("station"),
        QStringLiteral("The station name the records carry (default: the host name)."),
        QStringLiteral("NAME"));
    const QCommandLineOption since(
        QStringLiteral("since"),
        QStringLiteral("--run export-records takes the records from this day or time on "
                       "(YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], local time unless Z or an offset "
                       "follows)."),
        QStringLiteral("TIME"));
    const QCommandLineOption until(
        QStringLiteral("until"),
        QStringLiteral("--run export-records takes the records before this time, or up to the "
                       "end of this day."),
        QStringLiteral("TIME"));
    const QCommandLineOption exportStation(
        QStringLiteral("export-station"),
        QStringLiteral("--run export-records takes only the records of this station."),
        QStringLiteral("NAME"));
    parser.addOptions({demo, port, load, binOffset, set, listControls, run, quit, keepGoing,
                       allowLoadWarnings, timeout, job, jobConfirm, chipPasswordFile, recordsOption,
                       station, since, until, exportStation});
    const QCommandLineOption serve(
        QStringLiteral("serve"),
        QStringLiteral("Serve the status page, the JSON API and /metrics over HTTP at this "
                       "address (127.0.0.1 unless another is given; also [Service] Listen= in "
                       "the settings file)."),
        QStringLiteral("ADDRESS:PORT"));
    parser.addOption(serve);
    const QCommandLineOption serialsOption(
        QStringLiteral("serials"),
        QStringLiteral("Where serial numbers come from: off (\"S/N Initial\" as set), station (a "
                       "counter in this station's records file) or line (blocks of a pool in the "
                       "line database of --records). Default: [Serials] Allocation, else off."),
        QStringLiteral("off|station|line"));
    const QCommandLineOption serialPool(
        QStringLiteral("serial-pool"),
        QStringLiteral("The pool serial numbers come from with --serials station or line "
                       "(default: [Serials] Pool)."),
        QStringLiteral("NAME"));
    parser.addOptions({serialsOption, serialPool});
    if (!parser.parse(QApplication::arguments()))
        return UsageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help-all"))) {
        // Qt's own options are printed only by process(), which then exits with 0.
        parser.process(
            QStringList{QApplication::arguments().constFirst(), QStringLiteral("--help-all")});
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        return UsageError(
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));

    BatchOptions options;
    if (parser.isSet(demo)) {
        bool ok = false;
        options.demoUnits = parser.value(demo).toInt(&ok);
        if (!ok || options.demoUnits < 1 || options.demoUnits > ChannelCount)
            return UsageError(QStringLiteral("--demo takes a number from 1 to 4"));
    }
    options.ports = parser.values(port);
    options.loads = parser.values(load);
    options.binOffset = parser.value(binOffset);
    if (parser.isSet(binOffset)) {
        // A negative number would wrap round to the top of the address range.
        const std::optional<std::int64_t> offset = StrToInt(options.binOffset);
        if (!offset || *offset < 0)
            return UsageError(QStringLiteral("--bin-offset takes an address from 0 on (decimal, "
                                             "or hexadecimal after $, x or 0x), not \"%1\"")
                                  .arg(options.binOffset));
    }
    options.sets = parser.values(set);
    options.runs = parser.values(run);
    options.quit = parser.isSet(quit);
    options.keepGoing = parser.isSet(keepGoing);
    options.allowLoadWarnings = parser.isSet(allowLoadWarnings);
    const bool showControls =
        parser.isSet(listControls) || options.sets.contains(QStringLiteral("help"));
    if (parser.isSet(timeout)) {
        bool ok = false;
        options.timeoutSeconds = parser.value(timeout).toDouble(&ok);
        if (!ok || !std::isfinite(options.timeoutSeconds) || options.timeoutSeconds <= 0)
            return UsageError(QStringLiteral("--timeout takes a number of seconds above 0"));
    }
    for (const QString& command : options.runs) {
        if (const auto error = CheckRunCommand(command))
            return UsageError(*error);
    }
    if (parser.values(job).size() > 1)
        return UsageError(QStringLiteral("--job takes one job file"));
    // The station policy comes before everything it may fix. Only the control list, which
    // runs nothing, is printed on a policy that cannot be taken.
    const policy::LoadResult policyRead = policy::LoadStationPolicy();
    std::optional<policy::StationPolicy> stationPolicy = policyRead.policy;
    if (stationPolicy) {
        if (const std::optional<QString> problem = PolicyValueProblem(*stationPolicy)) {
            stationPolicy.reset();
            if (!showControls)
                return PolicyError(policyRead.file, *problem, platform);
        }
    } else if (!policyRead.error.isEmpty() && !showControls) {
        return PolicyError(policyRead.file, policyRead.error, platform);
    }
    options.job = parser.value(job);
    if (options.job.isEmpty() && stationPolicy)
        options.job = stationPolicy->job;
    options.jobConfirm = parser.value(jobConfirm);
    options.chipPasswordFile = parser.value(chipPasswordFile);
    if (options.job.isEmpty() && (parser.isSet(jobConfirm) || parser.isSet(chipPasswordFile)))
        return UsageError(QStringLiteral("--job-confirm and --chip-password-file need --job"));
    // Too few digits could begin any digest: said as such, not as digits of another job.
    if (parser.isSet(jobConfirm) && options.jobConfirm.trimmed().size() < JobSession::ConfirmDigits)
        return UsageError(QStringLiteral("--job-confirm %1 is too short: it takes the first %2 (or "
                                         "more) digits of the job's digest")
                              .arg(options.jobConfirm.trimmed())
                              .arg(JobSession::ConfirmDigits));
    const records::LoadResult recordsConfig = records::LoadConfig(
        parser.value(recordsOption), parser.value(station), RecordsFixedBy(stationPolicy));
    if (!recordsConfig.config)
        return UsageError(recordsConfig.error);
    const serials::LoadResult serialsConfig = serials::LoadConfig(
        parser.value(serialsOption), parser.value(serialPool), SerialsFixedBy(stationPolicy));
    if (!serialsConfig.config)
        return UsageError(serialsConfig.error);
    records::ExportFilter exportFilter;
    exportFilter.station = parser.value(exportStation);
    for (const auto& [option, time, end] : {std::tuple{&since, &exportFilter.since, false},
                                            std::tuple{&until, &exportFilter.until, true}}) {
        if (!parser.isSet(*option))
            continue;
        const std::optional<QDateTime> parsed =
            records::ParseExportTime(parser.value(*option), end);
        if (!parsed)
            return UsageError(QStringLiteral("--%1 takes YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], not "
                                             "\"%2\"")
                                  .arg(option->names().constFirst(), parser.value(*option)));
        *time = *parsed;
    }
    const service::ServiceSetting serviceSetting =
        service::LoadServiceSetting(parser.isSet(serve), parser.value(serve));
    if (!serviceSetting.error.isEmpty())
        return UsageError(serviceSetting.error);
    if (WindowCannotOpen(platform))
        return ExitUsage;
    if (options.timeoutSeconds > 0)
        watchdog.emplace(WatchdogBound(options.timeoutSeconds), ExitTimeout,
                         QStringLiteral("corvex-programmer: time-out after %1 s: the program did "
                                        "not close within %2 s more and was ended; its message "
                                        "log was not written")
                             .arg(options.timeoutSeconds)
                             .arg(WatchdogGraceMs / 1000)
                             .toStdString());

    CompositePortProvider providers;
    const QString sysfsRoot = SysfsRoot();
    SystemPortProvider systemPorts(options.ports, sysfsRoot);
    providers.add(systemPorts);
    std::unique_ptr<sim::SimPortProvider> simPorts;
    if (options.demoUnits > 0) {
        sim::SimKnobs knobs;
        knobs.timings = sim::OpTimings::Realistic();
        // Stand-alone production shows something only when chips arrive: the demo units take a
        // new chip now and then, as an operator at the socket would hand them.
        knobs.standAloneIntervalMs = DemoChipIntervalMs;
        // The demo units hold the keys the host reads from its settings, whatever they are.
        const ProtocolKeys keys = ProtocolKeys::FromSettings();
        knobs.guardValue = keys.GuardValue;
        knobs.scrambleWord = keys.ScrambleWord;
        simPorts = std::make_unique<sim::SimPortProvider>(options.demoUnits, knobs);
        providers.add(*simPorts);
    }

    SettingsRelay settings;
    PromptRelay prompt;
    ProgrammerHost host(prompt, settings, providers);
    const LastWordsBinding lastWords(watchdog, host);
    if (stationPolicy) {
        host.jobs().setRules(PolicyJobRules(*stationPolicy, *serialsConfig.config));
        // Under a policy the wrong unlock tries belong to the station, not to one user's files.
        host.jobs().setUnlockStateFolder(stationPolicy->stateFolder());
    }
    host.tracker().setBeep([] { QApplication::beep(); });
    DeviceOptions deviceOptions;
    host.discovery().setDeviceOptions(&deviceOptions);
    // Memory and the window keep the message log's newest lines; the whole log goes to a spool.
    host.log().setViewLimit(MessageLog::ViewLinesFromSettings());

    // The captions' language, before the first window is built.
    if (const QString language = LanguageFromSettings(); !InstallLanguage(language))
        std::fprintf(stderr,
                     "corvex-programmer: [Display] Language=%s has no translation (en has); the "
                     "captions stay as they are.\n",
                     qPrintable(language));
    std::array<GaugeModel*, ChannelCount> gauges{};
    for (int n = 1; n <= ChannelCount; ++n)
        gauges[static_cast<std::size_t>(n - 1)] = &host.gauge(n);
    TProgramArmFrm window(host.log(), host.display(), gauges, host.portList());
    if (showControls) {
        QTextStream out(stdout);
        out << "Controls that --set NAME=VALUE takes (a disabled one names what enables it):\n";
        for (const QString& line : window.ControlList())
            out << line << '\n';
        return ExitSuccess;
    }
    // The run's log goes to a spool file in the user's cache folder as it is written, so that a
    // run that ends without closing leaves it for the next start.
    host.log().OpenSpool(LogSpool::DefaultFolder());
    if (options.demoUnits > 0)
        window.setWindowTitle(ApplicationTitle() + QStringLiteral(" [DEMO]"));
    QtPrompt windowPrompt(&window);
    BatchPrompt batchPrompt(options.binOffset);
    settings.setTarget(&window);
    window.setPrompt(&prompt);
    window.setSetupValues(&host.state().Setup);
    window.setDeviceOptions(&deviceOptions);
    JobBinding jobBinding(window, host.jobs());
    QtJobPrompt windowJobPrompt(&window);
    host.jobs().setJobPrompt(options.batch() ? nullptr : &windowJobPrompt);
    window.setViewModels(host.imageController().mainViewModel(),
                         host.imageController().eepViewModel());
    host.setShowChipSetupPage([&window] { window.ShowChipSetupPage(); });

    Commands commands(host);
    commands.setFocusToolbar([&window] {
        if (auto* panel = window.findChild<QWidget*>(QStringLiteral("Panel1")))
            panel->setFocus();
    });
    BindWindowToCore(window, host, commands);

    // Production records: opened before the first chip can end, closed (written out) after the
    // event loop has stopped.
    std::unique_ptr<records::RecordStore> recordStore;
    QString recordsError;
    if (recordsConfig.config->target != records::Target::Off) {
        recordStore = std::make_unique<records::RecordStore>(*recordsConfig.config);
        recordStore->Open(&recordsError);
    }
    // The records' local file fills the disk as the logs do.
    if (recordsConfig.config->target != records::Target::Off)
        host.disk().setFolder(QStringLiteral("records folder"),
                              QFileInfo(recordsConfig.config->localPath).absolutePath());
    records::ProductionStats productionStats;
    records::RecordsBinding recordsBinding(host, productionStats, recordStore.get());

    // Serial numbers from a pool, kept in the records file (and the line database): opened once
    // the records file is, released to the line when the program closes.
    serials::SerialAllocator serialAllocator(*serialsConfig.config, *recordsConfig.config,
                                             host.log());
    host.setSerialAllocation(&serialAllocator);
    QObject::connect(&serialAllocator, &serials::SerialAllocator::changed, &window,
                     [&] { window.ShowSerialAllocation(serialAllocator.View()); });
    QObject::connect(&host, &ProgrammerHost::closing, &serialAllocator,
                     [&serialAllocator] { serialAllocator.Close(); });
    host.jobs().setSerials(
        [&serialAllocator]() -> std::optional<JobSerials> {
            if (!serialAllocator.active())
                return std::nullopt;
            return JobSerials{serials::ModeName(serialAllocator.mode()), serialAllocator.pool()};
        },
        [&serialAllocator](const std::optional<JobSerials>& job) {
            std::optional<std::pair<serials::Mode, QString>> chosen;
            if (job)
                chosen = {serials::ModeFromName(job->allocation).value_or(serials::Mode::Off),
                          job->pool};
            serialAllocator.UseJobAllocation(chosen);
        });
    window.setProductionStats(&productionStats);
    QObject::connect(&host.jobs(), &JobSession::currentJobChanged, &window, [&] {
        const std::optional<JobIdentity> job = host.jobs().currentJob();
        productionStats.setJobName(job ? job->name : QString());
    });
    BindRecordsExport(window, recordsBinding, prompt);

    // The station on the network: its own threads, fed by snapshots of the core.
    std::unique_ptr<service::StationService> stationService;
    QString serviceNote;
    if (serviceSetting.listen) {
        stationService = std::make_unique<service::StationService>(
            host, productionStats, recordStore.get(), *recordsConfig.config,
            QCoreApplication::applicationVersion());
        const service::ListenAddress& listen = *serviceSetting.listen;
        const QString url =
            QStringLiteral("http://%1:%2/")
                .arg(listen.host.contains(u':') ? u'[' + listen.host + u']' : listen.host)
                .arg(listen.port);
        QString error;
        serviceNote =
            stationService->Start(listen, &error)
                ? QStringLiteral("Station service: %1").arg(url)
                : QStringLiteral("The station service cannot listen on %1: %2.").arg(url, error);
        std::fprintf(stderr, "corvex-programmer: %s\n", qPrintable(serviceNote));
    }

    BatchRunner batch(host, commands, options,
                      [&window](const QString& name, const QString& value, QString* error) {
                          return window.SetControlByName(name, value, error);
                      });
    batch.setExportRecords(
        [&recordsBinding, exportFilter](const QString& path, std::function<void(bool)> done) {
            recordsBinding.Export(path, exportFilter, std::move(done));
        });
    // Records lost on the way (said in the message log) fail a run that went well otherwise.
    QObject::connect(&batch, &BatchRunner::finished, &app, [&recordsBinding](int code) {
        QApplication::exit(code == ExitSuccess && recordsBinding.recordsLost() ? ExitFailed : code);
    });
    BindBatchPrompting(batch, prompt, batchPrompt, windowPrompt);
    // The job's own questions (chip password, unlock) follow the same rule as the message boxes.
    if (options.batch() && !options.quit)
        QObject::connect(&batch, &BatchRunner::stepsFinished, &window,
                         [&] { host.jobs().setJobPrompt(&windowJobPrompt); });

    HotPlug hotPlug(host, deviceOptions);
    hotPlug.setHold([&batch] { return batch.active(); });

    std::optional<StopSignals> stopSignals;
    window.show();
    QTimer::singleShot(0, &window, [&] {
        host.FormShow();
        // A sysfs tree of the tests' own leaves the system's device events unwatched.
        hotPlug.WatchSystem(options.ports, sysfsRoot == QLatin1String(SystemSysfsRoot));
        if (stationPolicy)
            host.log().InfoMsg(stationPolicy->Summary());
        if (!policyRead.note.isEmpty())
            host.log().InfoMsg(policyRead.note);
        for (const QString& note : recordsConfig.notes + serialsConfig.notes)
            host.log().InfoMsg(note);
        if (!serviceNote.isEmpty())
            host.log().InfoMsg(serviceNote);
        serialAllocator.Open();
        if (!recordsError.isEmpty()) {
            const QString text =
                QStringLiteral("Records cannot be kept in %1: %2. %3")
                    .arg(QDir::toNativeSeparators(recordsConfig.config->localPath), recordsError,
                         recordsConfig.config->configured
                             ? QStringLiteral("No chip command starts until they can.")
                             : QStringLiteral("This run records nothing."));
            host.log().InfoMsg(text);
            prompt.Error(text);
        }
        // Records set up on purpose that cannot be kept: a batch run does not start at all.
        if (const std::optional<QString> refusal = recordsBinding.refusal();
            refusal && options.batch())
            batch.Interrupt(ExitFailed, *refusal);
        else
            batch.Start();
        // From here on Ctrl+C and a supervisor's SIGTERM close the program as its window
        // closes; before, there is neither an open port nor a log worth keeping.
        stopSignals.emplace();
        QObject::connect(&*stopSignals, &StopSignals::received, &batch, [&batch](int signal) {
            batch.Interrupt(ExitSignalBase + signal,
                            QStringLiteral("Stopped by %1.").arg(StopSignals::Name(signal)),
                            QStringLiteral("stopped by %1").arg(StopSignals::Name(signal)));
        });
    });
    return QApplication::exec();
}
