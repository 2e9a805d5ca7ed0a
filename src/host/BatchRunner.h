// The headless batch mode: after start-up and discovery it loads the files named on the command
// line, sets controls by object name, runs the commands one after another (each when every
// channel is idle), and with --quit closes the program and reports the message log and an exit
// code that says whether everything it started succeeded.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <optional>

namespace corvex {

class Commands;
class ProgrammerHost;

struct BatchOptions {
    int demoUnits = 0;
    QStringList ports;
    QStringList loads;
    QString binOffset;
    QStringList sets;
    QStringList runs;
    bool quit = false;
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

// Checks a --run command word; nullopt when it is valid, else the message.
std::optional<QString> CheckRunCommand(const QString& command);

class BatchRunner : public QObject {
    Q_OBJECT
public:
    // setControl sets a control by object name and runs its handler; false with a message when
    // the name is unknown or the value does not fit.
    using ControlSetter =
        std::function<bool(const QString& name, const QString& value, QString* error)>;

    BatchRunner(ProgrammerHost& host, Commands& commands, BatchOptions options,
                ControlSetter setControl, QObject* parent = nullptr);

    // Starts the run; call after the start-up sequence (discovery) has run.
    void Start();
    // Started and not yet past its last step: the run drives the channels.
    bool active() const { return m_started && !m_finished && m_phase != Phase::Done; }

    // Runs --run export-records=FILE: writes the production records to the file; false when it
    // could not. Without it the command fails.
    void setExportRecords(std::function<bool(const QString& path)> f) {
        m_exportRecords = std::move(f);
    }

    // How long the run waits for the probe answers at most.
    static constexpr int ProbeWaitMs = 1000;

signals:
    // The run is over: the log was written and printed; the program should exit with code.
    void finished(int exitCode);

private:
    enum class Phase { Probe, Job, Loads, Sets, Commands, Waiting, Done };

    void Poll();
    bool AllIdle() const;
    bool ProbesAnswered() const;
    void RunNextCommand();
    bool RunCommand(const QString& command);
    bool OpenJobStep();
    void Finish(int exitCode);

    ProgrammerHost& m_host;
    Commands& m_commands;
    BatchOptions m_options;
    ControlSetter m_setControl;
    std::function<bool(const QString&)> m_exportRecords;
    QTimer m_poll;
    QTimer m_deadline;
    QElapsedTimer m_clock;
    Phase m_phase = Phase::Probe;
    int m_nextRun = 0;
    qint64 m_waitUntilMs = 0;
    bool m_failed = false;
    QSet<int> m_running;
    bool m_finished = false;
    bool m_started = false;
};

} // namespace corvex
