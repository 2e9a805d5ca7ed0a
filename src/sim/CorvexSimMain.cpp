// corvex-sim: programmer units on pseudo-terminals, so the host can be run through the real
// serial stack (--port) without hardware. Opens N units, prints their device paths one per line
// at once, and serves them until SIGINT or SIGTERM. SIGUSR1 inserts a chip into every unit that
// works in stand-alone mode.
#include "PtyUnit.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace corvex::sim;

namespace {

constexpr int MaxUnits = 4;
// End 1 is written by the signal handler and end 0 is read by the event loop. It is global because
// a handler receives nothing but the signal number.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where few calls are permitted; write() is one of them. It therefore just
// passes the signal number on as one byte, and the real work happens in the notifier's slot in
// main. The result is dropped because the handler could do nothing about a failure.
void OnSignal(int signal) {
    const char code = static_cast<char>(signal);
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &code, 1);
}

// Matches the exact lower-case word, unlike ParseCode, which ignores case. On false, state is left
// as it was.
bool ParseChipState(const QString& text, ChipState& state) {
    if (text == QLatin1String("blank"))
        state = ChipState::Blank;
    else if (text == QLatin1String("programmed"))
        state = ChipState::Programmed;
    else if (text == QLatin1String("protected"))
        state = ChipState::Protected;
    else
        return false;
    return true;
}

// The commands, operations and status codes --status takes by name (numbers work as well).
const std::vector<std::pair<const char*, Command>> CommandNames{
    {"probe", Command::Probe},
    {"setup", Command::Setup},
    {"maindata", Command::MainData},
    {"eepdata", Command::EepData},
    {"afterprotect", Command::AfterProtect},
    {"standalone", Command::StandAlone},
    {"chipop", Command::ChipOp},
    {"progdata", Command::ProgData},
    {"eepwritedata", Command::EepWriteData},
    {"readdata", Command::ReadData},
    {"readeepdata", Command::ReadEepData}};
// Like CommandNames, this table serves both the parsing and the help text, so a new entry is
// accepted and listed at once.
const std::vector<std::pair<const char*, ChipOp>> OpNames{
    {"erase", ChipOp::Erase},     {"blank", ChipOp::BlankCheck},
    {"verify", ChipOp::Verify},   {"verifyeep", ChipOp::VerifyEep},
    {"protect", ChipOp::Protect}, {"readinfo", ChipOp::ReadInfo}};
// Read by StatusHelp alone. ParseOverride takes the status as a number, so these names explain
// codes and are not accepted as input.
const std::vector<std::pair<std::uint8_t, const char*>> StatusNames{
    {status::Ok, "success"},
    {status::Protected, "chip protected"},
    {status::NotBlank, "chip not blank"},
    {status::DataError, "data error"},
    {status::PacketChecksum, "packet checksum error"},
    {status::UnknownCommand, "unknown command"},
    {status::DataPacketError, "data packet error"},
    {status::FlashMemoryError, "flash memory error"},
    {status::ChipChecksum, "chip checksum error"},
    {status::ChipTypeError, "chip type error"}};

// A name of the table (any letter case) or a number 0..255 (decimal, or hexadecimal after 0x).
template <typename Code>
std::optional<Code> ParseCode(const QString& text,
                              const std::vector<std::pair<const char*, Code>>& names) {
    // Names are tried first; a text that matches none is then read as a number.
    for (const auto& [name, code] : names) {
        if (text.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return code;
    }
    bool ok = false;
    // Base 0 lets the prefix choose the base: "0x95" and "149" are the same code, while a leading
    // 0 means octal, so "010" is 8.
    const int code = text.toInt(&ok, 0);
    // The code need not appear in the table, so a rule can also be given for a command or
    // operation without a name here.
    if (ok && code >= 0 && code <= 0xFF)
        return static_cast<Code>(code);
    return std::nullopt;
}

std::optional<Command> ParseCommand(const QString& text) {
    return ParseCode(text, CommandNames);
}

// Entries joined into lines of the help's width, each line indented.
QString Wrapped(const QStringList& entries) {
    constexpr int Width = 96;
    const QString indent = QStringLiteral("    ");
    QString text;
    QString line = indent;
    for (const QString& entry : entries) {
        // The extra 1 is the joining blank. A line of 90 characters still takes an entry of 5 (90
        // + 1 + 5 = 96), but an entry of 6 starts a new line. The first test keeps an entry that
        // is too long by itself from leaving an empty line before it.
        if (line.size() > indent.size() && line.size() + 1 + entry.size() > Width) {
            text += line + u'\n';
            line = indent;
        }
        line += (line.size() > indent.size() ? QStringLiteral(" ") : QString()) + entry;
    }
    // The loop stores a line when the next one starts, so the last line is still pending and is
    // added here.
    return text + line + u'\n';
}

// What --status takes, for --help.
QString StatusHelp() {
    QStringList commands;
    for (const auto& [name, command] : CommandNames)
        commands << QStringLiteral("%1 (%2)").arg(QLatin1String(name)).arg(int(command));
    commands << QStringLiteral("or any code 0..255");
    QStringList ops;
    for (const auto& [name, op] : OpNames)
        ops << QStringLiteral("%1 (%2)").arg(QLatin1String(name)).arg(int(op));
    QStringList statuses;
    for (const auto& [code, name] : StatusNames)
        statuses << QStringLiteral("%1 (%2)").arg(code).arg(QLatin1String(name));
    statuses << QStringLiteral("or any other code 0..255");
    return QStringLiteral(
               "\n--status COMMAND[/OP]=STATUS takes COMMAND and OP by name or number, STATUS by "
               "number:\n  COMMAND:\n") +
           Wrapped(commands) + QStringLiteral("  OP (chipop only):\n") + Wrapped(ops) +
           QStringLiteral("  STATUS (among them the codes the host knows):\n") + Wrapped(statuses);
}

// "COMMAND[/OP]=STATUS", e.g. "chipop/5=21" or "149=44".
std::optional<StatusOverride> ParseOverride(const QString& text) {
    // Splits at the first equals sign. "chipop/5=21" gives the target parts "chipop" and "5" and
    // the status 21.
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    if (eq < 0)
        return std::nullopt;
    // Splitting yields at least one part even for an empty text, so target[0] exists; "=5" then
    // fails as an unknown command.
    const QStringList target = text.left(eq).split(QLatin1Char('/'));
    bool ok = false;
    const int status = text.mid(eq + 1).toInt(&ok, 0);
    if (!ok || status < 0 || status > 0xFF || target.size() > 2)
        return std::nullopt;
    const auto command = ParseCommand(target[0]);
    if (!command)
        return std::nullopt;
    // The operation stays unset when the text has no slash.
    StatusOverride rule{*command, std::nullopt, static_cast<std::uint8_t>(status), -1};
    if (target.size() == 2) {
        const auto op = ParseCode(target[1], OpNames);
        if (!op)
            return std::nullopt;
        rule.op = *op;
    }
    return rule;
}

} // namespace

// Works in a fixed order: check the whole command line, set up the signal channel, open and
// configure the units, print their paths, then run the event loop. Nothing is opened until every
// option has been accepted. The exit code is 2 for a usage error, 1 for a system failure, and
// otherwise what the event loop returns, or 0 after the help.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvex-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.4"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulated Corvex718KLT programmer units on pseudo-terminals. Prints one device path per\n"
        "unit, then serves them until SIGINT/SIGTERM. SIGUSR1 inserts a chip into every unit\n"
        "that works in stand-alone mode."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("N"), QStringLiteral("Number of units, 1 to 4."));

    // Registers an option and returns it, so that the later isSet() and value() calls use the same
    // object instead of repeating its name. Without a value name the option is a plain switch.
    auto option = [&](const char* name, const char* help, const char* valueName = nullptr,
                      const char* fallback = nullptr) {
        QCommandLineOption o(QString::fromLatin1(name), QString::fromLatin1(help));
        if (valueName)
            o.setValueName(QString::fromLatin1(valueName));
        if (fallback)
            o.setDefaultValue(QString::fromLatin1(fallback));
        parser.addOption(o);
        return o;
    };
    const auto timing =
        option("timing", "Operation times: instant or realistic (default).", "mode", "realistic");
    const auto probeMs = option("probe-ms", "Time to answer a probe.", "ms");
    const auto setupMs = option("setup-ms", "Time to take a setup block.", "ms");
    const auto downloadMs = option("download-ms", "Time per downloaded 4 KB block.", "ms");
    const auto blankMs = option("blank-ms", "Time of a blank check.", "ms");
    const auto eraseMs = option("erase-ms", "Time of an erase.", "ms");
    const auto programMs = option("program-ms", "Time to program one 4 KB block.", "ms");
    const auto verifyMs = option("verify-ms", "Time of a verify.", "ms");
    const auto protectMs = option("protect-ms", "Time to write the protection.", "ms");
    const auto readMs = option("read-ms", "Time to read one 4 KB block.", "ms");
    const auto infoMs = option("info-ms", "Time to read the chip information.", "ms");
    const auto pace = option("pace", "Pace answers at the line rate (1,000,000 baud 8N2).");
    const auto chip = option("chip", "Chip in the socket: blank (default), programmed, protected.",
                             "state", "blank");
    const auto interval = option("standalone-interval-ms",
                                 "Stand-alone mode: insert a chip every this many ms "
                                 "(0: only on SIGUSR1).",
                                 "ms", "0");
    const auto yield =
        option("yield", "Stand-alone mode: fraction of good chips, 0..1.", "fraction", "1");
    const auto seed = option("seed", "Seed for noise, chunking and yield.", "n", "1");
    const auto faultUnit =
        option("fault-unit", "Apply the fault options to unit K (1..N) only.", "K");
    const auto drop = option("drop", "Fault: drop the first n answers.", "n");
    const auto corrupt =
        option("corrupt-crc", "Fault: corrupt the CRC of the first n answers.", "n");
    const auto statusOpt = option("status",
                                  "Fault: answer STATUS to COMMAND (name or code, with /OP for "
                                  "chipop), every time; repeatable. E.g. chipop/5=21, 149=44, "
                                  "chipop/verify=52. The names are listed below.",
                                  "COMMAND[/OP]=STATUS");
    const auto noise = option("noise", "Fault: n random bytes before every frame.", "n");
    const auto idleFill = option("idle-fill", "Fault: n extra 0xFF bytes before every frame.", "n");
    const auto chunks = option("chunks", "Fault: send frames in random pieces of 1..n bytes.", "n");
    const auto hangup = option("hangup-after-blocks",
                               "Fault: hang up instead of answering after n block commands.", "n");
    const auto lateMs = option("late-ms", "Fault: answer this many ms late.", "ms");
    const auto lateCount = option("late-count", "Fault: how many answers come late.", "n", "1");
    const auto verbose = option("verbose", "Log every received packet to standard error.");

    // Every usage error ends the same way: one line naming the mistake, exit code 2.
    QTextStream err(stderr);
    auto fail = [&](const QString& text) {
        err << "corvex-sim: " << text << " (see --help)\n";
        err.flush();
        return 2;
    };
    // A failure of the system rather than of the command line.
    auto failRun = [&](const QString& text) {
        err << "corvex-sim: " << text << "\n";
        err.flush();
        return 1;
    };
    // parse() reports an error back, whereas process() would print its own message and exit with
    // code 1. The price is that help and version must be handled by hand below.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText());
    // addHelpOption() registers --help-all as well. process() prints that text and ends the
    // program.
    if (parser.isSet(QStringLiteral("help-all")))
        parser.process(
            QStringList{QCoreApplication::arguments().constFirst(), QStringLiteral("--help-all")});
    // Built by hand because the parser's own showHelp() would exit before the --status tables
    // could be added.
    if (parser.isSet(QStringLiteral("help"))) {
        QTextStream out(stdout);
        out << parser.helpText() << StatusHelp();
        return 0;
    }
    // showVersion() ends the program, so no return is needed.
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();

    const QStringList positional = parser.positionalArguments();
    bool ok = false;
    // With no argument or more than one, ok keeps its false and the check below rejects the call.
    const int count = positional.size() == 1 ? positional[0].toInt(&ok) : 0;
    if (!ok || count < 1 || count > MaxUnits)
        return fail(QStringLiteral("give the number of units, 1 to 4"));

    SimKnobs knobs;
    const QString timingMode = parser.value(timing);
    // The option's default value brings a call without --timing into this branch.
    if (timingMode == QLatin1String("realistic"))
        knobs.timings = OpTimings::Realistic();
    else if (timingMode == QLatin1String("instant"))
        knobs.timings = OpTimings::Instant();
    else
        return fail(QStringLiteral("--timing takes instant or realistic"));
    // Pairs each option with the field it sets, so one loop handles them all. The preset has to be
    // in place first because the loop changes just the times that were given: "--timing instant
    // --erase-ms 500" keeps the instant preset except for the erase.
    const std::vector<std::pair<QCommandLineOption, int OpTimings::*>> times{
        {probeMs, &OpTimings::probeMs},
        {setupMs, &OpTimings::setupMs},
        {downloadMs, &OpTimings::downloadBlockMs},
        {blankMs, &OpTimings::blankCheckMs},
        {eraseMs, &OpTimings::eraseMs},
        {programMs, &OpTimings::programBlockMs},
        {verifyMs, &OpTimings::verifyMs},
        {protectMs, &OpTimings::protectMs},
        {readMs, &OpTimings::readBlockMs},
        {infoMs, &OpTimings::readInfoMs}};
    for (const auto& [opt, field] : times) {
        if (!parser.isSet(opt))
            continue;
        const int ms = parser.value(opt).toInt(&ok);
        if (!ok || ms < 0)
            return fail(QStringLiteral("--%1 takes milliseconds").arg(opt.names().first()));
        knobs.timings.*field = ms;
    }
    knobs.pacing = parser.isSet(pace);
    if (!ParseChipState(parser.value(chip), knobs.initialChip))
        return fail(QStringLiteral("--chip takes blank, programmed or protected"));
    // No isSet() test is needed here or for yield and seed, since their options carry default
    // values that convert.
    knobs.standAloneIntervalMs = parser.value(interval).toInt(&ok);
    if (!ok || knobs.standAloneIntervalMs < 0)
        return fail(QStringLiteral("--standalone-interval-ms takes milliseconds"));
    knobs.yield = parser.value(yield).toDouble(&ok);
    if (!ok || knobs.yield < 0.0 || knobs.yield > 1.0)
        return fail(QStringLiteral("--yield takes a fraction from 0 to 1"));
    knobs.seed = parser.value(seed).toUInt(&ok);
    if (!ok)
        return fail(QStringLiteral("--seed takes a number"));

    // An option that was not given counts as success and leaves out untouched, so the initial
    // values below act as the defaults. A given one must be a decimal number of 0 or more.
    auto intValue = [&](const QCommandLineOption& opt, int& out) {
        if (!parser.isSet(opt))
            return true;
        out = parser.value(opt).toInt(&ok);
        return ok && out >= 0;
    };
    // hangN starts at -1 because 0 is a value the user may ask for. onlyUnit 0 stands for all
    // units, as units count from 1.
    int dropN = 0, corruptN = 0, noiseN = 0, fillN = 0, chunkN = 0, hangN = -1, lateN = 0,
        lateCountN = 1, onlyUnit = 0;
    if (!intValue(drop, dropN) || !intValue(corrupt, corruptN) || !intValue(noise, noiseN) ||
        !intValue(idleFill, fillN) || !intValue(chunks, chunkN) || !intValue(hangup, hangN) ||
        !intValue(lateMs, lateN) || !intValue(lateCount, lateCountN))
        return fail(QStringLiteral("fault options take non-negative numbers"));
    // Checked against the number of units actually requested: with 2 units, --fault-unit 3 is an
    // error instead of a fault that silently applies to none.
    if (parser.isSet(faultUnit)) {
        onlyUnit = parser.value(faultUnit).toInt(&ok);
        if (!ok || onlyUnit < 1 || onlyUnit > count)
            return fail(QStringLiteral("--fault-unit takes a unit from 1 to %1, not \"%2\"")
                            .arg(count)
                            .arg(parser.value(faultUnit)));
    }
    std::vector<StatusOverride> overrides;
    // values() returns every occurrence in command-line order, and one bad rule rejects the whole
    // call.
    for (const QString& text : parser.values(statusOpt)) {
        const auto rule = ParseOverride(text);
        if (!rule)
            return fail(QStringLiteral("--status %1: expected COMMAND[/OP]=STATUS").arg(text));
        overrides.push_back(*rule);
    }

    // Must come before the handlers are installed, because until then the descriptors are -1 and a
    // signal's byte would be lost.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return failRun(QStringLiteral("cannot set up signal handling"));
    // SIGHUP is caught too, so closing the terminal ends the program through the same orderly path
    // as SIGINT.
    for (const int signal : {SIGINT, SIGTERM, SIGUSR1, SIGHUP})
        std::signal(signal, OnSignal);

    // Held by pointer because a QObject can be neither copied nor moved when the vector grows.
    std::vector<std::unique_ptr<PtyUnit>> units;
    for (int i = 0; i < count; ++i) {
        // All units are built from the same knobs, seed included; the fault settings below are
        // what can differ between them.
        auto unit = std::make_unique<PtyUnit>(knobs);
        // On failure the units opened so far are destroyed with the vector, and no path has been
        // printed yet.
        if (!unit->open())
            return failRun(QStringLiteral("unit %1: %2").arg(i + 1).arg(unit->errorString()));
        // i counts from 0 and the option from 1, so --fault-unit 2 matches i = 1.
        if (onlyUnit == 0 || onlyUnit == i + 1) {
            ProgrammerModel& model = unit->model();
            model.dropNextAnswers(dropN);
            model.corruptNextAnswerCrc(corruptN);
            for (const StatusOverride& rule : overrides)
                model.overrideStatus(rule);
            model.setInterFrameNoise(noiseN, fillN);
            model.setRandomChunks(chunkN, chunkN > 0 ? 1000 : 0);
            // The test lets 0 through and skips the -1 that means no hang-up was asked for.
            if (hangN >= 0)
                model.hangUpAfterBlocks(hangN, HangUpMode::Disconnect);
            // --late-count has no effect by itself; a delay above 0 must be given with it.
            if (lateN > 0)
                model.answerLate(lateN, lateCountN);
        }
        if (parser.isSet(verbose)) {
            // The lambdas run long after this loop has moved on, so they capture their own copy of
            // the number. They write to standard error, which keeps standard output to the device
            // paths.
            const int n = i + 1;
            QObject::connect(unit.get(), &UnitRunner::packetReceived, [n](const ReceivedPacket& p) {
                std::fprintf(stderr, "unit %d: command %u parameter 0x%04X payload %u%s\n", n,
                             p.command, p.parameter, p.payloadLength, p.crcOk ? "" : " (bad CRC)");
            });
            QObject::connect(unit.get(), &UnitRunner::hungUp,
                             [n] { std::fprintf(stderr, "unit %d: hung up\n", n); });
        }
        units.push_back(std::move(unit));
    }
    // Printed after the last unit has opened, so a reader gets either the complete list or
    // nothing.
    for (const auto& unit : units)
        std::printf("%s\n", unit->devicePath().toLocal8Bit().constData());
    // Standard output is fully buffered when it goes to a pipe. Without the flush, a script
    // waiting for the paths would see none while the event loop runs.
    std::fflush(stdout);

    // Moves signal handling into the event loop, where Qt objects may be used. A signal that
    // arrives while the units are being opened waits in the socket and is handled once the loop
    // runs.
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        char code = 0;
        // Takes one byte per activation. If more signals are queued, the notifier fires again for
        // the rest.
        if (::read(g_signalPipe[0], &code, 1) != 1)
            return;
        if (code == SIGUSR1) {
            for (const auto& unit : units)
                unit->InsertChip();
            return;
        }
        // The other handled signals (SIGINT, SIGTERM and SIGHUP) all end the loop.
        QCoreApplication::quit();
    });
    const int result = app.exec();
    // Takes the units down while the application object still exists.
    units.clear();
    return result;
}
