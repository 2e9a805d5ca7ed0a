// Program entry: the core, the main window bound to it, and the command-line options of the
// demo and batch modes.
#include "AppIdentity.h"
#include "BatchRunner.h"
#include "Commands.h"
#include "MainWindow.h"
#include "ProgrammerHost.h"
#include "QtPrompt.h"
#include "Relays.h"
#include "SimPortProvider.h"
#include "WindowCommands.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace corvex;

namespace {

const QString Caption = QStringLiteral("Corvex718KLT Programmer Wizard");

// How often a demo unit in stand-alone mode gets a new chip in its socket.
constexpr int DemoChipIntervalMs = 3000;

int UsageError(const QString& text) {
    std::fprintf(stderr, "corvex-programmer: %s\n", qPrintable(text));
    return ExitUsage;
}

// With --quit and no display the program runs on the offscreen platform by itself; so do --help
// and --version, which only print, so that a headless machine can ask for the options.
void ChoosePlatform(int argc, char** argv) {
    static const QByteArrayList headless = {"--quit",     "--help",    "-h", "-?",
                                            "--help-all", "--version", "-v"};
    bool needsNoDisplay = false;
    for (int i = 1; i < argc; ++i)
        needsNoDisplay = needsNoDisplay || headless.contains(QByteArray(argv[i]));
    const bool display =
        qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
    if (needsNoDisplay && !display && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace

int main(int argc, char** argv) {
    ChoosePlatform(argc, argv);
    QApplication app(argc, argv);
    SetApplicationIdentity();

    QCommandLineParser parser;
    parser.setApplicationDescription(Caption);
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
        QStringLiteral("Set the control NAME as the operator would (repeatable, in order)."),
        QStringLiteral("NAME=VALUE"));
    const QCommandLineOption run(
        QStringLiteral("run"),
        QStringLiteral("Run a command after start-up (repeatable, in order): download, auto, "
                       "blank, erase, prog, verify, eep-write, eep-verify, read, read-eep, "
                       "read-info, protect, standalone, save=FILE, save-eep=FILE, load-eep=FILE, "
                       "wait=SECONDS."),
        QStringLiteral("COMMAND"));
    const QCommandLineOption quit(
        QStringLiteral("quit"),
        QStringLiteral("Close when the last command has ended, print the message log, exit 0 "
                       "if everything started succeeded, else 1."));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Hard bound on the whole run; past it the program closes and exits 3."),
        QStringLiteral("SECONDS"));
    parser.addOptions({demo, port, load, binOffset, set, run, quit, timeout});
    if (!parser.parse(QApplication::arguments()))
        return UsageError(parser.errorText());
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
    options.sets = parser.values(set);
    options.runs = parser.values(run);
    options.quit = parser.isSet(quit);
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

    CompositePortProvider providers;
    SystemPortProvider systemPorts(options.ports);
    providers.add(systemPorts);
    std::unique_ptr<sim::SimPortProvider> simPorts;
    if (options.demoUnits > 0) {
        sim::SimKnobs knobs;
        knobs.timings = sim::OpTimings::Realistic();
        // Stand-alone production shows something only when chips arrive: the demo units take a
        // new chip now and then, as an operator at the socket would hand them.
        knobs.standAloneIntervalMs = DemoChipIntervalMs;
        simPorts = std::make_unique<sim::SimPortProvider>(options.demoUnits, knobs);
        providers.add(*simPorts);
    }

    SettingsRelay settings;
    PromptRelay prompt;
    ProgrammerHost host(prompt, settings, providers);
    host.tracker().setBeep([] { QApplication::beep(); });

    std::array<GaugeModel*, ChannelCount> gauges{};
    for (int n = 1; n <= ChannelCount; ++n)
        gauges[static_cast<std::size_t>(n - 1)] = &host.gauge(n);
    TProgramArmFrm window(host.log(), host.display(), gauges, host.portList());
    if (options.demoUnits > 0)
        window.setWindowTitle(Caption + QStringLiteral(" [DEMO]"));
    QtPrompt windowPrompt(&window);
    BatchPrompt batchPrompt(options.binOffset);
    prompt.setTarget(options.batch() ? static_cast<Prompt*>(&batchPrompt) : &windowPrompt);
    settings.setTarget(&window);
    window.setPrompt(&prompt);
    window.setSetupValues(&host.state().Setup);
    window.setViewModels(host.imageController().mainViewModel(),
                         host.imageController().eepViewModel());
    host.setShowChipSetupPage([&window] { window.ShowChipSetupPage(); });

    Commands commands(host);
    commands.setFocusToolbar([&window] {
        if (auto* panel = window.findChild<QWidget*>(QStringLiteral("Panel1")))
            panel->setFocus();
    });
    QObject::connect(&window, &TProgramArmFrm::commandRequested, &window,
                     [&](WindowCommand command) {
                         RunWindowCommand(command, host, commands, [&window] { window.close(); });
                     });
    QObject::connect(&window, &TProgramArmFrm::closing, &window, [&host] { host.FormClose(); });

    BatchRunner batch(host, commands, options,
                      [&window](const QString& name, const QString& value, QString* error) {
                          return window.SetControlByName(name, value, error);
                      });
    QObject::connect(&batch, &BatchRunner::finished, &app,
                     [](int code) { QApplication::exit(code); });

    window.show();
    QTimer::singleShot(0, &window, [&] {
        host.FormShow();
        if (options.batch() || options.timeoutSeconds > 0)
            batch.Start();
    });
    return QApplication::exec();
}
