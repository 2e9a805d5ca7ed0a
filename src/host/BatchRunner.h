// The headless batch mode: after start-up and discovery it reports the named programmers that
// are not there, loads the files named on the command line, sets controls by object name, runs
// the commands one after another (each when every channel is idle), and with --quit closes the
// program and reports an exit code that says whether everything it started succeeded, with one
// summary line per channel that ran. The message log goes to standard output as it is written. A
// step that fails ends the run unless --keep-going asks to go on. A file that loads with warnings
// fails its step (the image stays as it was) unless --allow-load-warnings takes it: nobody reads
// the log of a batch run before its chips are programmed.
#pragma once

#include "ChannelState.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace corvex {

class Commands;
struct ChipEvent;
class ProgrammerHost;
class Prompt;
class PromptRelay;

struct BatchOptions {
    int demoUnits = 0;
    QStringList ports;
    QStringList loads;
    QString binOffset;
    QStringList sets;
    QStringList runs;
    bool quit = false;
    bool keepGoing = false;
    // Files that load with warnings are taken; without it such a load step fails.
    bool allowLoadWarnings = false;
    double timeoutSeconds = 0;
    // --job, --job-confirm, --chip-password-file: a job opened before the loads.
    QString job;
    QString jobConfirm;
    QString chipPasswordFile;

    // Whether anything asks for the batch mode (the window still runs as usual without it).
    bool batch() const { return !loads.isEmpty() || !sets.isEmpty() || !runs.isEmpty() || quit; }
};

// Exit codes of a batch run.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitUsage = 2;
inline constexpr int ExitTimeout = 3;
// A run ended by a signal exits as the shell reports a process killed by it: 128 + the signal.
inline constexpr int ExitSignalBase = 128;

// Checks a --run command word; nullopt when it is valid, else the message.
std::optional<QString> CheckRunCommand(const QString& command);

class BatchRunner : public QObject {
    Q_OBJECT
public:
    // setControl sets a control by object name and runs its handler; false with a message when
    // the name is unknown or the value does not fit.
    using ControlSetter =
        std::function<bool(const QString& name, const QString& value, QString* error)>;
    using LineOutput = std::function<void(const QString& line)>;

    BatchRunner(ProgrammerHost& host, Commands& commands, BatchOptions options,
                ControlSetter setControl, QObject* parent = nullptr);
    // Writes what is left of the log for standard output.
    ~BatchRunner() override;

    // Starts the run; call after the start-up sequence (discovery) has run. Without batch
    // options it only waits for the probe and reports the programmers that are not there.
    void Start();
    // Ends the run as a closing window does (ports closed, message log file written), with
    // one line saying why, and the given exit code. For SIGINT, SIGTERM and the like. Operations
    // still running end as aborted, for abortReason ("Operation aborted: stopped by SIGTERM.");
    // without one, as the closing program ends them.
    void Interrupt(int exitCode, const QString& reason, const QString& abortReason = {});
    // Started and not yet past its last step: the run drives the channels.
    bool active() const { return m_started && !m_finished && m_phase != Phase::Done; }

    // Runs --run export-records=FILE: starts writing the production records to the file in the
    // background; done, called on this object's thread, says whether it worked. The step ends
    // then. Without it the command fails.
    using ExportRecords =
        std::function<void(const QString& path, std::function<void(bool ok)> done)>;
    void setExportRecords(ExportRecords f) { m_exportRecords = std::move(f); }

    const BatchOptions& options() const { return m_options; }
    // What the run is doing, as the time-out message says it: "\"--run auto\" was running
    // (busy: channels 1, 3)".
    QString RunningText() const;

    // Where the run's own messages go (default: standard error, after the program name) and
    // where the message log lines go as they are written, until the run ends (default: standard
    // output, the lines of one turn of the event loop in one write). The log goes out only for a
    // batch run or one with a time-out, from Start on (or from Interrupt, for a run ended before
    // it started), the lines written before that first: set the outputs before.
    void setErrorOutput(LineOutput output) { m_errorOutput = std::move(output); }
    void setLogOutput(LineOutput output) { m_logOutput = std::move(output); }

    // "Channel 2: NG, Chip checksum error!": how a channel's chip results went, empty for a
    // channel that started nothing and reported nothing.
    QString ChannelSummary(int channel) const;

    // How long the run waits for the probe answers at most.
    static constexpr int ProbeWaitMs = 1000;

signals:
    // The last step has ended (or one failed and the rest were dropped).
    void stepsFinished();
    // The run is over: the log was written and printed; the program should exit with code.
    void finished(int exitCode);

private:
    enum class Phase { Probe, Steps, Done };
    enum class StepKind { Load, Set, Run };
    struct Step {
        StepKind kind;
        QString text;  // the option's value
        int index = 0; // among the steps of its kind
        QString label() const;
    };
    // What a started step waits for before its outcome is known.
    enum class Await { Nothing, Channels, Time, Results, Export };

    void Poll();
    void AdvanceSteps();
    void StartStep(const Step& step);
    bool StepDone();
    void EndStep(bool failed);
    void EnterDone();
    bool RunCommand(const QString& command);
    bool StartResults(int count);
    bool OpenJobStep();
    bool ProbesAnswered() const;
    bool AnyStandAlonePort() const;
    void ReportMissingPorts();
    QString BusyChannelsText() const;
    int ExitCode() const;
    void Finish(int exitCode);
    void Error(const QString& text) const;
    // Into the message log and to the error output.
    void Report(const QString& text);
    void NoteChipResult(const ChipEvent& event);
    // From the start of the run (or its end when it ends before it started): the log lines so
    // far, then every line as it is written, to the log output. Once.
    void StreamLog();
    void WriteLogLine(const QString& line);
    void FlushLogLines();

    ProgrammerHost& m_host;
    Commands& m_commands;
    BatchOptions m_options;
    ControlSetter m_setControl;
    ExportRecords m_exportRecords;
    LineOutput m_errorOutput;
    LineOutput m_logOutput;
    std::vector<Step> m_steps;
    QTimer m_poll;
    QTimer m_deadline;
    QElapsedTimer m_clock;
    Phase m_phase = Phase::Probe;
    std::size_t m_nextStep = 0;
    std::optional<Step> m_current;
    Await m_await = Await::Nothing;
    bool m_stepFailed = false;
    qint64 m_waitUntilMs = 0;
    int m_resultsWanted = 0;
    int m_resultsSeen = 0;
    // The outcome of the export the step waits for, once it is known.
    std::optional<bool> m_exported;
    bool m_failed = false;
    bool m_namedPortMissing = false;
    QSet<int> m_running;
    bool m_finished = false;
    bool m_started = false;

    // The chip results of each channel since the runner was made.
    struct ChannelResults {
        bool started = false;
        int results = 0;
        int failed = 0;
        QString lastFailure;
    };
    std::array<ChannelResults, ChannelCount> m_results{};
    bool m_logStreamed = false;
    QMetaObject::Connection m_logStream;
    // Log lines not yet written to standard output, and whether a write is queued for them.
    QByteArray m_logPending;
    bool m_logFlushQueued = false;
};

// Batch prompting (message boxes to standard error, no file dialogs) holds while the batch steps
// run, or for the whole run with --quit; once the steps are over and the window stays, relay
// hands the window's own dialogs the questions again. Without batch steps the window's dialogs
// answer from the start.
void BindBatchPrompting(BatchRunner& runner, PromptRelay& relay, Prompt& batchPrompt,
                        Prompt& windowPrompt);

} // namespace corvex
