#include "BatchRunner.h"

#include "Commands.h"
#include "ProgrammerHost.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace corvex {

namespace {

constexpr int PollIntervalMs = 10;

// Seconds from the command line as milliseconds, held within what a QTimer interval can take so
// that a very long bound or wait stays long instead of wrapping round to nothing.
int ClampedMs(double seconds) {
    constexpr double MaxMs = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(seconds * 1000.0, 0.0, MaxMs));
}

// The chip commands of --run and the handler each one stands for.
using CommandHandler = void (Commands::*)();
struct ChipCommand {
    const char* word;
    CommandHandler handler;
};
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

const ChipCommand* FindChipCommand(const QString& word) {
    for (const ChipCommand& c : ChipCommands) {
        if (word == QLatin1String(c.word))
            return &c;
    }
    return nullptr;
}

// "save=FILE" → ("save", "FILE"); a word without "=" has an empty argument.
std::pair<QString, QString> SplitCommand(const QString& command) {
    const qsizetype eq = command.indexOf(u'=');
    if (eq < 0)
        return {command, QString()};
    return {command.left(eq), command.mid(eq + 1)};
}

} // namespace

std::optional<QString> CheckRunCommand(const QString& command) {
    const auto [word, argument] = SplitCommand(command);
    if (FindChipCommand(command) || command == QLatin1String("standalone"))
        return std::nullopt;
    if (word == QLatin1String("save") || word == QLatin1String("save-eep") ||
        word == QLatin1String("load-eep") || word == QLatin1String("save-job") ||
        word == QLatin1String("export-records")) {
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
    return QStringLiteral("unknown --run command \"%1\"").arg(command);
}

BatchRunner::BatchRunner(ProgrammerHost& host, Commands& commands, BatchOptions options,
                         ControlSetter setControl, QObject* parent)
    : QObject(parent), m_host(host), m_commands(commands), m_options(std::move(options)),
      m_setControl(std::move(setControl)) {
    m_poll.setInterval(PollIntervalMs);
    connect(&m_poll, &QTimer::timeout, this, &BatchRunner::Poll);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] { Finish(ExitTimeout); });
    connect(&m_commands, &Commands::channelStarted, this, [this](int n) { m_running.insert(n); });
    connect(&m_host, &ProgrammerHost::channelEnded, this, [this](int n, bool failed) {
        if (m_running.remove(n) && failed)
            m_failed = true;
    });
}

void BatchRunner::Start() {
    m_started = true;
    m_clock.start();
    if (m_options.timeoutSeconds > 0)
        m_deadline.start(ClampedMs(m_options.timeoutSeconds));
    m_phase = Phase::Probe;
    m_poll.start();
    Poll();
}

bool BatchRunner::AllIdle() const {
    for (int n = 1; n <= ChannelCount; ++n) {
        if (m_host.state().channel(n).Busy)
            return false;
    }
    return true;
}

bool BatchRunner::ProbesAnswered() const {
    const int probed = std::min(m_host.portList().count(), ChannelCount);
    for (int n = 1; n <= probed; ++n) {
        if (!m_host.state().channel(n).DeviceFound && !m_host.probeAnswered(n))
            return false;
    }
    return true;
}

void BatchRunner::Poll() {
    if (m_finished)
        return;
    switch (m_phase) {
    case Phase::Probe:
        if (!ProbesAnswered() && m_clock.elapsed() < ProbeWaitMs)
            return;
        m_phase = Phase::Job;
        [[fallthrough]];
    case Phase::Job:
        if (!OpenJobStep())
            return;
        m_phase = Phase::Loads;
        [[fallthrough]];
    case Phase::Loads:
        for (int i = 0; i < m_options.loads.size(); ++i) {
            const auto mode =
                i == 0 ? ImageController::LoadMode::Load : ImageController::LoadMode::LoadMore;
            if (!m_host.imageController().LoadFile(m_options.loads[i], mode, m_options.binOffset))
                m_failed = true;
        }
        m_phase = Phase::Sets;
        [[fallthrough]];
    case Phase::Sets:
        for (const QString& set : m_options.sets) {
            const qsizetype eq = set.indexOf(u'=');
            QString error;
            if (eq <= 0) {
                error = QStringLiteral("--set needs NAME=VALUE, got \"%1\"").arg(set);
            } else if (m_setControl(set.left(eq), set.mid(eq + 1), &error)) {
                continue;
            }
            std::fprintf(stderr, "corvex-programmer: %s\n", qPrintable(error));
            Finish(ExitUsage);
            return;
        }
        m_phase = Phase::Commands;
        [[fallthrough]];
    case Phase::Commands:
        RunNextCommand();
        return;
    case Phase::Waiting:
        if (m_clock.elapsed() < m_waitUntilMs)
            return;
        m_phase = Phase::Commands;
        RunNextCommand();
        return;
    case Phase::Done:
        if (m_options.quit && AllIdle())
            Finish(m_failed ? ExitFailed : ExitSuccess);
        return;
    }
}

void BatchRunner::RunNextCommand() {
    // Each command starts when every channel is idle; the next one when it has ended everywhere.
    if (!AllIdle())
        return;
    if (m_nextRun >= m_options.runs.size()) {
        m_phase = Phase::Done;
        Poll();
        return;
    }
    const QString command = m_options.runs[m_nextRun++];
    if (!RunCommand(command))
        m_failed = true;
}

bool BatchRunner::RunCommand(const QString& command) {
    if (const ChipCommand* c = FindChipCommand(command)) {
        const QSet<int> before = m_running;
        (m_commands.*(c->handler))();
        // A command that starts no channel (no programmer, no data, a refused setting) failed.
        return m_running != before;
    }
    if (command == QLatin1String("standalone")) {
        m_commands.SpdBtnEncyPrgClick();
        return m_host.portList().count() > 0;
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
        details.name = QFileInfo(argument).completeBaseName();
        return m_host.jobs().SaveJob(argument, details, false);
    }
    if (word == QLatin1String("export-records"))
        return m_exportRecords && m_exportRecords(argument);
    if (word == QLatin1String("wait")) {
        m_waitUntilMs = m_clock.elapsed() + ClampedMs(argument.toDouble());
        m_phase = Phase::Waiting;
        return true;
    }
    return false;
}

// --job opens its job before the loads and settings; --job-confirm then gives the digest
// confirmation. A locked job refuses every step that would change it: nothing runs.
bool BatchRunner::OpenJobStep() {
    if (m_options.job.isEmpty())
        return true;
    const auto stop = [this](int code, const QString& message) {
        if (!message.isEmpty())
            std::fprintf(stderr, "corvex-programmer: %s\n", qPrintable(message));
        Finish(code);
        return false;
    };
    std::optional<QString> chipPassword;
    if (!m_options.chipPasswordFile.isEmpty()) {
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
    if (!m_options.jobConfirm.isEmpty() && !jobs.ConfirmDigest(m_options.jobConfirm))
        return stop(ExitUsage, QStringLiteral("--job-confirm %1 is not the start of the digest of "
                                              "job \"%2\"")
                                   .arg(m_options.jobConfirm, jobs.jobName()));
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
        refused.removeDuplicates();
        if (!refused.isEmpty())
            return stop(ExitUsage, QStringLiteral("job \"%1\" is locked: %2 cannot change it")
                                       .arg(jobs.jobName(), refused.join(QStringLiteral(", "))));
    }
    return true;
}

void BatchRunner::Finish(int exitCode) {
    if (m_finished)
        return;
    m_finished = true;
    m_poll.stop();
    m_deadline.stop();
    m_host.FormClose();
    QTextStream out(stdout);
    for (const QString& line : m_host.log().lines())
        out << line << '\n';
    out.flush();
    emit finished(exitCode);
}

} // namespace corvex
