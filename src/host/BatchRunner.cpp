/*
 * Carries out a command-line run as a state machine driven by a timer. Start enters the Probe
 * phase, which lasts until the open ports have answered or ProbeWaitMs is over; then the job is
 * opened, and loads, settings and run commands follow as steps. A step notes in m_await what it
 * waits for, host signals fill in m_running, m_results and m_stepFailed meanwhile, and Poll looks
 * whether it is done. After the steps the run either leaves the window open or, with quit set,
 * ends once the channels are idle. Finish closes the run once, whether it is reached normally, by
 * a command-line mistake or through Interrupt.
 */
#include "BatchRunner.h"

#include "ChipEvent.h"
#include "Commands.h"
#include "ProgramSettings.h"
#include "ProgrammerHost.h"
#include "Relays.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace corvex {

namespace {

// The end of a step is noticed up to this much late, except for a stand-alone result, whose
// handler calls Poll itself.
constexpr int PollIntervalMs = 10;
// Log lines waiting for standard output are written at the latest at this size.
constexpr qsizetype MaxPendingLogBytes = 64 * 1024;

// Serves both as the refusal text given to the image controller for loads and as the reason why a
// job with load warnings is not used.
const QString LoadWarningAdvice =
    QStringLiteral("a batch run takes no file that gives a load warning unless "
                   "--allow-load-warnings is given.");

// Seconds from the command line as milliseconds, held within what a QTimer interval can take so
// that a very long bound or wait stays long instead of wrapping round to nothing.
int ClampedMs(double seconds) {
    // 3000000 seconds would be 3000000000 ms, more than an int holds, and is held at 2147483647
    // ms, close to 25 days. A negative number becomes 0.
    constexpr double MaxMs = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(seconds * 1000.0, 0.0, MaxMs));
}

// The chip commands of --run and the handler each one stands for.
using CommandHandler = void (Commands::*)();
struct ChipCommand {
    const char* word;
    CommandHandler handler;
};
// These words take no argument. A new entry here is accepted by CheckRunCommand and run by
// RunCommand without further changes, since both look it up through FindChipCommand.
constexpr ChipCommand ChipCommands[] = {
    {"download", &Commands::SpdBtnDownLoadClick},
    {"auto", &Commands::AutoSpdBtnClick},
    {"blank", &Commands::SpdBtnBlankClick},
    {"erase", &Commands::SpdBtnEraseClick},
    {"prog", &Commands::SpdBtnProgClick},
    {"verify", &Commands::SpdBtnVerifyClick},
    {"eep-write", &Commands::WriteChipEepData1Click},
    {"eep-verify", &Commands::VerifyChipEEPData1Click},
    {"read", &Commands::SpeedButtonRDClick},
    {"read-eep", &Commands::ReadChipEepData1Click},
    {"read-info", &Commands::ReadChipInfoMemory1Click},
    {"protect", &Commands::ProtectChip1Click},
};

// Compares the whole text, case included, so "read" does not match "read-eep". The pointer leads
// into the constant table and stays valid; null means that the word is no chip command.
const ChipCommand* FindChipCommand(const QString& word) {
    for (const ChipCommand& c : ChipCommands) {
        if (word == QLatin1String(c.word))
            return &c;
    }
    return nullptr;
}

// "save=FILE" → ("save", "FILE"); a word without "=" has an empty argument.
std::pair<QString, QString> SplitCommand(const QString& command) {
    // The first "=" divides, so a file name may contain more of them: "save=a=b.bin" gives "save"
    // and "a=b.bin".
    const qsizetype eq = command.indexOf(u'=');
    if (eq < 0)
        return {command, QString()};
    return {command.left(eq), command.mid(eq + 1)};
}

// The N of results=N: a whole number from 1 on.
std::optional<int> ResultCount(const QString& text) {
    bool ok = false;
    const int count = text.toInt(&ok);
    // Text that is no number, or is too large for an int, leaves ok false; "0" and "-3" are
    // numbers but are refused by the lower bound.
    if (!ok || count < 1)
        return std::nullopt;
    return count;
}

QString ChannelList(const QList<int>& channels) {
    QStringList numbers;
    for (const int n : channels)
        numbers << QString::number(n);
    return numbers.join(QStringLiteral(", "));
}

} // namespace

// Returns nothing for a well-formed command and otherwise the message to show. It looks at the
// text alone: whether a file can be written or a programmer is there shows when the step runs. A
// word added here needs its branch in RunCommand too.
std::optional<QString> CheckRunCommand(const QString& command) {
    const auto [word, argument] = SplitCommand(command);
    // The whole command is looked up rather than its first part, so "erase=1" is not taken for
    // "erase" and ends as unknown.
    if (FindChipCommand(command) || command == QLatin1String("standalone"))
        return std::nullopt;
    if (word == QLatin1String("save") || word == QLatin1String("save-eep") ||
        word == QLatin1String("load-eep") || word == QLatin1String("save-job") ||
        word == QLatin1String("export-records")) {
        // Both "save" and "save=" arrive here with an empty argument.
        if (argument.isEmpty())
            return QStringLiteral("--run %1 needs a file: %1=FILE").arg(word);
        return std::nullopt;
    }
    if (word == QLatin1String("wait")) {
        bool ok = false;
        const double seconds = argument.toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds < 0)
            return QStringLiteral("--run wait needs a number of seconds: wait=SECONDS");
        return std::nullopt;
    }
    if (word == QLatin1String("results")) {
        if (!ResultCount(argument))
            return QStringLiteral("--run results needs a number of chips from 1 on: results=N");
        return std::nullopt;
    }
    return QStringLiteral("unknown --run command \"%1\"").arg(command);
}

// The step as it would be typed on the command line, for the failure and time-out messages.
QString BatchRunner::Step::label() const {
    switch (kind) {
    case StepKind::Load:
        return QStringLiteral("--load %1").arg(text);
    case StepKind::Set:
        return QStringLiteral("--set %1").arg(text);
    case StepKind::Run:
        return QStringLiteral("--run %1").arg(text);
    }
    return text;
}

// Builds the list of steps and connects the signals; nothing runs before Start. The steps are
// grouped by kind, so loads come before settings and settings before run commands, in whatever
// order the options were mixed on the command line. Within a kind the given order is kept.
BatchRunner::BatchRunner(ProgrammerHost& host, Commands& commands, BatchOptions options,
                         ControlSetter setControl, QObject* parent)
    : QObject(parent), m_host(host), m_commands(commands), m_options(std::move(options)),
      m_setControl(std::move(setControl)) {
    m_errorOutput = [](const QString& line) {
        std::fprintf(stderr, "corvex-programmer: %s\n", qPrintable(line));
        std::fflush(stderr);
    };
    m_logOutput = [this](const QString& line) { WriteLogLine(line); };
    // The index within its kind is stored because StartStep treats the first load differently from
    // the later ones.
    for (int i = 0; i < m_options.loads.size(); ++i)
        m_steps.push_back({StepKind::Load, m_options.loads[i], i});
    for (int i = 0; i < m_options.sets.size(); ++i)
        m_steps.push_back({StepKind::Set, m_options.sets[i], i});
    for (int i = 0; i < m_options.runs.size(); ++i)
        m_steps.push_back({StepKind::Run, m_options.runs[i], i});

    m_poll.setInterval(PollIntervalMs);
    connect(&m_poll, &QTimer::timeout, this, &BatchRunner::Poll);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        const QString text = QStringLiteral("Time-out after %1 s while %2.")
                                 .arg(m_options.timeoutSeconds)
                                 .arg(RunningText());
        Interrupt(ExitTimeout, text,
                  QStringLiteral("the run's time-out of %1 s (--timeout) ran out")
                      .arg(m_options.timeoutSeconds));
    });
    // Channel numbers start at 1 and m_results at 0. The started mark lets ChannelSummary tell a
    // channel cut off in its work from one that took no part.
    connect(&m_commands, &Commands::channelStarted, this, [this](int n) {
        m_running.insert(n);
        m_results[static_cast<std::size_t>(n - 1)].started = true;
    });
    connect(&m_host, &ProgrammerHost::chipResult, this, &BatchRunner::NoteChipResult);
    connect(&m_host, &ProgrammerHost::channelEnded, this, [this](int n, bool failed) {
        // remove is true only for a channel whose start was seen, so the failed end of some other
        // channel does not fail the step.
        if (m_running.remove(n) && failed)
            m_stepFailed = true;
    });
    connect(&m_host, &ProgrammerHost::standAloneResult, this, [this](int, bool good) {
        // Results count only while a results step waits, and no further than the number it asked
        // for; a late bad chip cannot fail a step that already has its count.
        if (m_await != Await::Results || m_resultsSeen >= m_resultsWanted)
            return;
        ++m_resultsSeen;
        if (!good)
            m_stepFailed = true;
        // Lets the step end with the result that completes it instead of at the next timer tick.
        Poll();
    });
}

// The queued flush is dropped together with this object, so lines still pending have to be written
// here.
BatchRunner::~BatchRunner() {
    FlushLogLines();
}

// Gathers lines in m_logPending so that a burst of them costs one write instead of one for each
// line. They go out at the next turn of the event loop, or at once when MaxPendingLogBytes is
// reached.
void BatchRunner::WriteLogLine(const QString& line) {
    m_logPending += line.toUtf8();
    m_logPending += '\n';
    if (m_logPending.size() >= MaxPendingLogBytes) {
        FlushLogLines();
        return;
    }
    // The lines of one event go out together when the event loop turns again.
    if (!m_logFlushQueued) {
        // Keeps further lines from queuing a timer of their own. If the size limit flushes first,
        // the timer already queued finds the buffer empty or writes what has come since.
        m_logFlushQueued = true;
        QTimer::singleShot(0, this, [this] { FlushLogLines(); });
    }
}

void BatchRunner::FlushLogLines() {
    // Cleared before the test for an empty buffer; left set, it would keep later lines from
    // queuing a flush.
    m_logFlushQueued = false;
    if (m_logPending.isEmpty())
        return;
    std::fwrite(m_logPending.constData(), 1, static_cast<std::size_t>(m_logPending.size()), stdout);
    std::fflush(stdout);
    m_logPending.clear();
}

// Adds up the results that ChannelSummary reports at the end. An event with a channel outside 1 to
// ChannelCount is dropped, as it would index past the array.
void BatchRunner::NoteChipResult(const ChipEvent& event) {
    if (event.channel < 1 || event.channel > ChannelCount)
        return;
    ChannelResults& results = m_results[static_cast<std::size_t>(event.channel - 1)];
    ++results.results;
    if (!event.ok) {
        ++results.failed;
        results.lastFailure = event.failureLine;
    }
}

// One line for the end of the run, or an empty string for a channel that neither started nor gave
// a result. With 5 results of which 2 failed it reads "NG", the last failure line, then "(2 of 5
// results NG)".
QString BatchRunner::ChannelSummary(int channel) const {
    const ChannelResults& r = m_results[static_cast<std::size_t>(channel - 1)];
    const QString name = QStringLiteral("Channel %1: ").arg(channel);
    if (r.results == 0) {
        if (!r.started)
            return {};
        return name + QStringLiteral("NG, the run ended before its operation did");
    }
    if (r.failed == 0)
        return name + (r.results == 1 ? QStringLiteral("OK")
                                      : QStringLiteral("OK (%1 results)").arg(r.results));
    QString text = name + QStringLiteral("NG");
    if (!r.lastFailure.isEmpty())
        text += QStringLiteral(", ") + r.lastFailure;
    if (r.results > 1)
        text += QStringLiteral(" (%1 of %2 results NG)").arg(r.failed).arg(r.results);
    return text;
}

void BatchRunner::StreamLog() {
    // A batch run shows its log as it goes, so that a script or an operator watching it sees a
    // failing chip when it fails, not when the run is over.
    if (m_logStreamed || !(m_options.batch() || m_options.timeoutSeconds > 0))
        return;
    // Set before the lines go out, so that a second call, as from Interrupt after Start, does not
    // print the log again.
    m_logStreamed = true;
    // Lines logged before the stream began are sent first, then the connection takes over, which
    // keeps the output in the order of the log.
    for (const QString& line : m_host.log().lines())
        m_logOutput(line);
    m_logStream = connect(&m_host.log(), &MessageLog::lineAppended, this,
                          [this](const QString& line) { m_logOutput(line); });
}

// The first Poll runs inside this call and can carry the run to its end, for instance on a refused
// setting. Whoever needs the finished signal must be connected before calling Start.
void BatchRunner::Start() {
    m_started = true;
    StreamLog();
    // Has to be in force before the first Poll, which may already open the job and load files.
    // EnterDone lifts it again.
    if (m_options.batch() && !m_options.allowLoadWarnings)
        m_host.imageController().setLoadWarningRefusal(LoadWarningAdvice);
    // The one time base for both the limit on the probe and the wait steps.
    m_clock.start();
    if (m_options.timeoutSeconds > 0)
        m_deadline.start(ClampedMs(m_options.timeoutSeconds));
    m_phase = Phase::Probe;
    m_poll.start();
    Poll();
}

// Ends the run from outside its steps, as the time-out does. Reporting comes before Finish, which
// closes the host and stops the log stream. With an empty abortReason, no abort is requested here.
// Once the run has finished it does nothing.
void BatchRunner::Interrupt(int exitCode, const QString& reason, const QString& abortReason) {
    if (m_finished)
        return;
    // A run ended before its start still shows the log it has.
    StreamLog();
    Report(reason);
    if (!abortReason.isEmpty())
        m_host.AbortOperations(abortReason);
    Finish(exitCode);
}

// For messages that belong in the log as well as on the error output; Error alone leaves the log
// untouched.
void BatchRunner::Report(const QString& text) {
    m_host.log().InfoMsg(text);
    Error(text);
}

void BatchRunner::Error(const QString& text) const {
    if (m_errorOutput)
        m_errorOutput(text);
}

// True at once when no port is open, so a run without programmers does not sit out ProbeWaitMs.
bool BatchRunner::ProbesAnswered() const {
    for (int n = 1; n <= ChannelCount; ++n) {
        // A channel "Find Device" gave no port (kept for a programmer that is not here), or a
        // port that did not open, cannot answer; waiting for it would only delay the run.
        if (!m_host.port(n).isOpen())
            continue;
        if (!m_host.state().channel(n).DeviceFound && !m_host.probeAnswered(n))
            return false;
    }
    return true;
}

bool BatchRunner::AnyStandAlonePort() const {
    for (int n = 1; n <= ChannelCount; ++n) {
        if (m_host.standAloneOpen(n))
            return true;
    }
    return false;
}

// Reports ports that are not in use, in two groups: those discovery could not open although they
// were not named, then the named ones. Only a missing named port affects the exit code; the steps
// run in either case.
void BatchRunner::ReportMissingPorts() {
    const auto report = [this](const QString& name, const QString& reason) {
        Report(QStringLiteral("Port %1 is not in use: %2.").arg(name, reason));
    };
    const QList<Discovery::UnopenedPort>& unopened = m_host.discovery().unopenedPorts();
    // Ports found by discovery that would not open are worth knowing, but nobody asked for them.
    for (const Discovery::UnopenedPort& port : unopened) {
        if (!m_options.ports.contains(port.name))
            report(port.name, QStringLiteral("it cannot be opened: %1").arg(port.reason));
    }
    for (const QString& name : m_options.ports) {
        QString reason;
        const auto failed =
            std::find_if(unopened.begin(), unopened.end(),
                         [&](const Discovery::UnopenedPort& p) { return p.name == name; });
        // With kept channels a port's place in the list does not say which channel it is on.
        const int n = m_host.discovery().ChannelOfPort(name);
        // The order of these tests matters: the most direct reason comes first, and n has to be
        // known as non-zero before it is used as a channel number. A named port whose device was
        // found is skipped without a message.
        if (failed != unopened.end()) {
            reason = QStringLiteral("it cannot be opened: %1").arg(failed->reason);
        } else if (m_host.portList().indexOf(name) < 0) {
            reason = QStringLiteral("it is not listed");
        } else if (n == 0) {
            reason = m_host.discovery().keepsChannels()
                         ? QStringLiteral("the four channels are taken by other programmers")
                         : QStringLiteral("only the first %1 listed ports become channels")
                               .arg(ChannelCount);
        } else if (m_host.state().channel(n).DeviceFound) {
            continue;
        } else if (!m_host.port(n).isOpen()) {
            const QString why = m_host.port(n).openError();
            reason = QStringLiteral("it cannot be opened: %1")
                         .arg(why.isEmpty() ? QStringLiteral("it does not open") : why);
        } else if (m_host.probeAnswered(n)) {
            reason = QStringLiteral("it answers, but not as a Corvex718KLT programmer");
        } else {
            reason =
                QStringLiteral("no answer to the identity query within %1 ms").arg(ProbeWaitMs);
        }
        // Makes ExitCode return ExitFailed even if every step succeeds.
        m_namedPortMissing = true;
        report(name, reason);
    }
}

// Safe to call more often than the timer does: it moves on only when what it waits for has
// happened, and returns at once after Finish.
void BatchRunner::Poll() {
    if (m_finished)
        return;
    switch (m_phase) {
    case Phase::Probe:
        if (!ProbesAnswered() && m_clock.elapsed() < ProbeWaitMs)
            return;
        ReportMissingPorts();
        // False means that OpenJobStep has already called Finish, so there is no phase left to
        // enter.
        if (!OpenJobStep())
            return;
        m_phase = Phase::Steps;
        [[fallthrough]];
    case Phase::Steps:
        AdvanceSteps();
        return;
    case Phase::Done:
        if (m_options.quit && m_host.allIdle())
            Finish(ExitCode());
        return;
    }
}

// Runs as many steps as it can in one call and returns when one has to wait. A step with nothing
// to wait for, such as a load, is started in one turn of the loop and ended in the next. A refused
// setting leaves the loop through m_finished.
void BatchRunner::AdvanceSteps() {
    while (!m_finished && m_phase == Phase::Steps) {
        if (m_current) {
            if (!StepDone())
                return;
            EndStep(m_stepFailed);
            continue;
        }
        if (m_nextStep >= m_steps.size()) {
            EnterDone();
            return;
        }
        const Step& step = m_steps[m_nextStep];
        // Each command starts when every channel is idle, so it meets the channels as an
        // operator's click after the last operation would.
        if (step.kind == StepKind::Run && !m_host.allIdle())
            return;
        // Moved on before the step starts, so that m_nextStep names the step still to come;
        // RunningText relies on this.
        ++m_nextStep;
        StartStep(step);
    }
}

void BatchRunner::StartStep(const Step& step) {
    // The step's state is reset before its work begins, because signals raised during the call may
    // already set m_stepFailed.
    m_current = step;
    m_await = Await::Nothing;
    m_stepFailed = false;
    switch (step.kind) {
    case StepKind::Load: {
        // With two --load options the first file is loaded with Load and the second with LoadMore.
        const auto mode =
            step.index == 0 ? ImageController::LoadMode::Load : ImageController::LoadMode::LoadMore;
        if (!m_host.imageController().LoadFile(step.text, mode, m_options.binOffset))
            m_stepFailed = true;
        return;
    }
    case StepKind::Set: {
        const qsizetype eq = step.text.indexOf(u'=');
        QString error;
        // Refuses text without "=" and text with an empty name such as "=5". An empty value, as in
        // "NAME=", is passed on to the setter.
        if (eq <= 0)
            error = QStringLiteral("--set needs NAME=VALUE, got \"%1\"").arg(step.text);
        else if (m_setControl(step.text.left(eq), step.text.mid(eq + 1), &error))
            return;
        // A value the window cannot take is a mistake in the command line, not in the work.
        Error(error);
        // Ends the run directly instead of failing the step, so --keep-going does not carry it
        // past a wrong setting.
        Finish(ExitUsage);
        return;
    }
    case StepKind::Run:
        if (!RunCommand(step.text))
            m_stepFailed = true;
        return;
    }
}

// False fails the step. For saving and loading, true means the work is done; for chip commands,
// export, wait and results it means that the step has begun, and m_await says what StepDone has to
// wait for.
bool BatchRunner::RunCommand(const QString& command) {
    if (const ChipCommand* c = FindChipCommand(command)) {
        // A copy from before the call, to be compared afterwards with what channelStarted has
        // added.
        const QSet<int> before = m_running;
        (m_commands.*(c->handler))();
        m_await = Await::Channels;
        // A command that starts no channel (no programmer, no data, a refused setting) failed.
        return m_running != before;
    }
    if (command == QLatin1String("standalone")) {
        // The step ends without waiting for chips: m_await stays at Nothing, and a later results
        // step does the counting.
        m_commands.SpdBtnEncyPrgClick();
        return AnyStandAlonePort();
    }
    const auto [word, argument] = SplitCommand(command);
    ImageController& images = m_host.imageController();
    if (word == QLatin1String("save"))
        return images.SaveMainImage(argument);
    if (word == QLatin1String("save-eep"))
        return images.SaveEepImage(argument);
    if (word == QLatin1String("load-eep"))
        return images.LoadEepFile(argument);
    if (word == QLatin1String("save-job")) {
        JobDetails details;
        // Drops the folder and the last suffix: "jobs/lot.7.job" gives the name "lot.7".
        details.name = QFileInfo(argument).completeBaseName();
        return m_host.jobs().SaveJob(argument, details, false);
    }
    if (word == QLatin1String("export-records")) {
        if (!m_exportRecords)
            return false;
        // Clears the outcome of an earlier export, which StepDone would otherwise take for this
        // one's.
        m_exported.reset();
        m_await = Await::Export;
        // The poll sees the outcome: the step never ends inside the call that starts it.
        m_exportRecords(argument, [this](bool ok) { m_exported = ok; });
        return true;
    }
    if (word == QLatin1String("wait")) {
        // A point on m_clock, not a duration: wait=2.5 begun at 12000 ms ends at 14500 ms.
        m_waitUntilMs = m_clock.elapsed() + ClampedMs(argument.toDouble());
        m_await = Await::Time;
        return true;
    }
    if (word == QLatin1String("results"))
        return StartResults(ResultCount(argument).value_or(1));
    return false;
}

// --job opens its job before the loads and settings; --job-confirm then gives the digest
// confirmation. A locked job refuses every step that would change it: nothing runs.
bool BatchRunner::OpenJobStep() {
    // Returns true when the steps may go on. Each false return has gone through the stop helper,
    // which has already finished the run.
    if (m_options.job.isEmpty())
        return true;
    // An empty message is passed where the reason has been shown already, so that it does not
    // appear twice.
    const auto stop = [this](int code, const QString& message) {
        if (!message.isEmpty())
            Error(message);
        Finish(code);
        return false;
    };
    // Stays unset when no password file is named, which differs from an empty first line in a file
    // that is.
    std::optional<QString> chipPassword;
    if (!m_options.chipPasswordFile.isEmpty()) {
        // The same rule as for the records password in the settings file.
        if (ReadableByOthers(m_options.chipPasswordFile))
            return stop(ExitFailed,
                        QStringLiteral("the chip password in \"%1\" is not used: other users may "
                                       "read that file (chmod 600 it)")
                            .arg(m_options.chipPasswordFile));
        QFile file(m_options.chipPasswordFile);
        if (!file.open(QIODevice::ReadOnly))
            return stop(ExitFailed, QStringLiteral("cannot read the chip password from \"%1\": %2")
                                        .arg(m_options.chipPasswordFile, file.errorString()));
        // The first line, without its line end.
        chipPassword = QString::fromUtf8(file.readLine()).remove(u'\n').remove(u'\r');
    }
    JobSession& jobs = m_host.jobs();
    if (!jobs.OpenJob(m_options.job, chipPassword)) {
        // In the window the refusal was shown, and the operator goes on without the job.
        return m_options.batch() ? stop(ExitFailed, {}) : true;
    }
    // A job opens whole or not at all, so one whose image warns ends the run as one that does
    // not open: no step could change what it loaded.
    if (m_options.batch() && !m_options.allowLoadWarnings &&
        !m_host.imageController().loadWarnings().isEmpty()) {
        Report(QStringLiteral("Job \"%1\" not used: %2").arg(jobs.jobName(), LoadWarningAdvice));
        return stop(ExitFailed, {});
    }
    // Without --job-confirm nothing is confirmed and the run goes on.
    if (!m_options.jobConfirm.isEmpty() && !jobs.ConfirmDigest(m_options.jobConfirm))
        return stop(ExitUsage, QStringLiteral("--job-confirm %1 is not the start of the digest of "
                                              "job \"%2\"")
                                   .arg(m_options.jobConfirm, jobs.jobName()));
    // The whole command line is checked before the first step, so a locked job is not left with
    // half of the run done. Commands that only read from it, such as save, are not refused.
    if (jobs.isLocked()) {
        QStringList refused;
        if (!m_options.loads.isEmpty())
            refused << QStringLiteral("--load");
        if (!m_options.sets.isEmpty())
            refused << QStringLiteral("--set");
        for (const QString& command : m_options.runs) {
            const QString word = SplitCommand(command).first;
            if (word == QLatin1String("load-eep") || word == QLatin1String("save-job"))
                refused << QStringLiteral("--run ") + word;
        }
        // Several load-eep commands would otherwise repeat the same word in the message.
        refused.removeDuplicates();
        if (!refused.isEmpty())
            return stop(ExitUsage, QStringLiteral("job \"%1\" is locked: %2 cannot change it")
                                       .arg(jobs.jobName(), refused.join(QStringLiteral(", "))));
    }
    return true;
}

// Begins a fresh count: results that came before this step are not included. Without a stand-alone
// port it fails at once instead of waiting for nothing.
bool BatchRunner::StartResults(int count) {
    if (!AnyStandAlonePort()) {
        m_host.log().InfoMsg(QStringLiteral("No programmer works in stand-alone mode: no chip "
                                            "results can come (run standalone first)."));
        return false;
    }
    m_resultsWanted = count;
    m_resultsSeen = 0;
    m_await = Await::Results;
    return true;
}

// Besides answering, it may set m_stepFailed, so AdvanceSteps has to read that flag after this
// call.
bool BatchRunner::StepDone() {
    switch (m_await) {
    case Await::Nothing:
        return true;
    case Await::Channels:
        return m_host.allIdle();
    case Await::Time:
        return m_clock.elapsed() >= m_waitUntilMs;
    case Await::Export:
        // Empty until the export's callback has stored its outcome.
        if (!m_exported)
            return false;
        m_stepFailed = m_stepFailed || !*m_exported;
        return true;
    case Await::Results:
        // Tested before the ports, so a step that has its full count succeeds even if the last
        // programmer has gone by then.
        if (m_resultsSeen >= m_resultsWanted)
            return true;
        // Every programmer that could report is gone (unplugged, hung up): nothing more comes.
        if (!AnyStandAlonePort()) {
            m_host.log().InfoMsg(
                QStringLiteral("No programmer works in stand-alone mode any more: %1 of %2 chip "
                               "results came.")
                    .arg(m_resultsSeen)
                    .arg(m_resultsWanted));
            m_stepFailed = true;
            return true;
        }
        return false;
    }
    return true;
}

void BatchRunner::EndStep(bool failed) {
    // A copy, since the reset on the next line destroys the step whose label the message needs.
    const Step step = *m_current;
    m_current.reset();
    m_await = Await::Nothing;
    if (!failed)
        return;
    // Stays set for the rest of the run, so one failed step gives ExitFailed even when
    // --keep-going lets the later ones succeed.
    m_failed = true;
    const QString text =
        m_options.keepGoing
            ? QStringLiteral("Batch step \"%1\" failed; going on with the next (--keep-going).")
                  .arg(step.label())
            : QStringLiteral("Batch step \"%1\" failed; the steps after it are not run.")
                  .arg(step.label());
    Report(text);
    if (!m_options.keepGoing)
        EnterDone();
}

void BatchRunner::EnterDone() {
    if (m_phase == Phase::Done)
        return;
    // Set before the signal and the Poll below; it also ends the loop in AdvanceSteps that led
    // here.
    m_phase = Phase::Done;
    // The window that stays takes files as the operator loads them.
    m_host.imageController().setLoadWarningRefusal(std::nullopt);
    // Only --quit still has something to wait for: the last channels to go idle.
    if (!m_options.quit)
        m_poll.stop();
    // Comes before Poll because that call may finish the run at once, when quit is set and the
    // channels are idle.
    emit stepsFinished();
    Poll();
}

// Begins with a space so that it can be appended directly, as in " (busy: channels 1, 3)"; empty
// when no channel is busy.
QString BatchRunner::BusyChannelsText() const {
    QList<int> busy;
    for (int n = 1; n <= ChannelCount; ++n) {
        if (m_host.state().channel(n).Busy)
            busy << n;
    }
    if (busy.isEmpty())
        return {};
    return QStringLiteral(" (busy: channel%1 %2)")
        .arg(busy.size() > 1 ? QStringLiteral("s") : QString())
        .arg(ChannelList(busy));
}

// Completes the sentence "Time-out after 30 s while ...", so each text has to read on from there.
QString BatchRunner::RunningText() const {
    switch (m_phase) {
    case Phase::Probe:
        return QStringLiteral("the programmers were being identified");
    case Phase::Steps:
        if (m_current && m_await == Await::Results)
            return QStringLiteral("\"%1\" was running (%2 of %3 chip results counted)")
                .arg(m_current->label())
                .arg(m_resultsSeen)
                .arg(m_resultsWanted);
        if (m_current)
            return QStringLiteral("\"%1\" was running%2")
                .arg(m_current->label(), BusyChannelsText());
        if (m_nextStep < m_steps.size())
            return QStringLiteral("\"%1\" was waiting for the channels to end%2")
                .arg(m_steps[m_nextStep].label(), BusyChannelsText());
        return QStringLiteral("the last step was ending");
    case Phase::Done:
        if (m_options.quit && !m_host.allIdle())
            return QStringLiteral("the last operations were still running%1")
                .arg(BusyChannelsText());
        // Reached because EnterDone leaves the deadline running: the time-out also covers a window
        // that stays open after the steps.
        return QStringLiteral("the window stayed open after the last step");
    }
    return {};
}

// The code for a run that reached its end; time-outs and usage mistakes hand their own code to
// Finish.
int BatchRunner::ExitCode() const {
    return m_failed || m_namedPortMissing ? ExitFailed : ExitSuccess;
}

void BatchRunner::Finish(int exitCode) {
    if (m_finished)
        return;
    // Set first, so that signals raised while the host closes cannot enter Finish or Poll a second
    // time.
    m_finished = true;
    m_poll.stop();
    m_deadline.stop();
    // Closed while the log stream is still connected, so that lines logged during closing are
    // printed too.
    m_host.FormClose();
    // The log went out as it was written; it ends where the message log file does. A plain
    // window stopped by a signal prints nothing.
    disconnect(m_logStream);
    // Written before the channel summaries, so the log is out before the closing lines on the
    // error output.
    FlushLogLines();
    if (m_options.batch() || m_options.timeoutSeconds > 0) {
        for (int n = 1; n <= ChannelCount; ++n) {
            if (const QString summary = ChannelSummary(n); !summary.isEmpty())
                Error(summary);
        }
    }
    emit finished(exitCode);
}

// A batch run is answered by batchPrompt until its steps are finished and by windowPrompt
// afterwards; with quit set it keeps batchPrompt to the end. The connection holds references to
// relay and windowPrompt, so both must live for as long as the runner can emit stepsFinished.
void BindBatchPrompting(BatchRunner& runner, PromptRelay& relay, Prompt& batchPrompt,
                        Prompt& windowPrompt) {
    const BatchOptions& options = runner.options();
    relay.setTarget(options.batch() ? &batchPrompt : &windowPrompt);
    if (options.quit)
        return;
    QObject::connect(&runner, &BatchRunner::stepsFinished, &runner,
                     [&relay, &windowPrompt] { relay.setTarget(&windowPrompt); });
}

} // namespace corvex
