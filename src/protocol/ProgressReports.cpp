#include "ProgressReports.h"

#include "GaugeModel.h"
#include "LogPath.h"
#include "MessageLog.h"
#include "Prompt.h"
#include "TimeFormat.h"

#include <QDir>
#include <QFile>

namespace corvex {

namespace {

// Header bytes of a progress report.
constexpr std::size_t ReportHeaderLength = 8;
constexpr std::size_t StepByte = 1;
constexpr std::size_t ResultByte = 2;
constexpr std::size_t ProgressByte = 3;
constexpr std::size_t MaximumByte = 5;

constexpr std::uint8_t ResultChipGood = 6;

// Programming steps the programmers report.
enum class Step : std::uint8_t {
    Start = 16,
    BlankCheck = 32,
    Erase = 48,
    MainProgram = 64,
    EepProgram = 80,
    MainVerify = 112,
    EepVerify = 128,
    LockProgram = 160,
    Completed = 240,
};

// Gauge of the steps that report no progress of their own.
constexpr int StartPosition = 5;
constexpr int StepPosition = 50;
constexpr int StepMaximum = 100;
// Progress steps show their count two ahead, so the bar never looks empty.
constexpr int ProgressOffset = 2;

std::uint16_t Le16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

} // namespace

ProgressReports::ProgressReports(HostState& state, MessageLog& log, Prompt& prompt,
                                 QString startupDirectory)
    : m_state(state), m_log(log), m_prompt(prompt),
      m_startupDirectory(std::move(startupDirectory)) {}

void ProgressReports::HandleProgressReport(int channel) {
    ChannelState& ch = m_state.channel(channel);
    const std::uint8_t* report = ch.PacketBuffer.data();

    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < ReportHeaderLength; ++i)
        sum = static_cast<std::uint8_t>(sum + report[i]);
    if (sum != 0)
        return;

    GaugeModel* gauge = ch.Gauge;
    // Position first, then maximum: the gauge keeps the position within its range at each step.
    auto setGauge = [gauge](int position, int maximum) {
        if (!gauge)
            return;
        gauge->setPosition(position);
        gauge->setMaximum(maximum);
    };
    auto setColour = [gauge](GaugeColour colour) {
        if (gauge)
            gauge->setColour(colour);
    };
    auto fill = [gauge] {
        if (gauge)
            gauge->fill();
    };

    const auto step = static_cast<Step>(report[StepByte]);
    switch (step) {
    case Step::Start:
        setGauge(StartPosition, StepMaximum);
        setColour(GaugeColour::Blue);
        m_log.ChannelMsg(channel, channel == 1
                                      ? QStringLiteral("Initial Programming Interface ....")
                                      : QStringLiteral("Start Auto-Programming...."));
        return;
    case Step::BlankCheck:
        setGauge(StepPosition, StepMaximum);
        m_log.ChannelMsg(channel, QStringLiteral("Chip Blank Checking...."));
        return;
    case Step::Erase:
        setGauge(StepPosition, StepMaximum);
        m_log.ChannelMsg(channel, QStringLiteral("Do Chip Erasing...."));
        return;
    case Step::MainProgram:
    case Step::EepProgram: {
        const std::uint16_t progress = Le16(report + ProgressByte);
        setGauge(progress + ProgressOffset, Le16(report + MaximumByte));
        if (step == Step::MainProgram)
            setColour(GaugeColour::Blue);
        if (progress == 0)
            m_log.ChannelMsg(channel, step == Step::MainProgram
                                          ? QStringLiteral("Do Main Flash Programming....")
                                          : QStringLiteral("Do EEP Data Programming...."));
        return;
    }
    case Step::MainVerify:
        setGauge(StepPosition, StepMaximum);
        setColour(GaugeColour::Blue);
        m_log.ChannelMsg(channel, QStringLiteral("Do Main Flash Verification...."));
        return;
    case Step::EepVerify:
        setGauge(StepPosition, StepMaximum);
        m_log.ChannelMsg(channel, QStringLiteral("Do EEP Data Verification...."));
        return;
    case Step::LockProgram:
        setGauge(StepPosition, StepMaximum);
        m_log.ChannelMsg(channel, QStringLiteral("Do Chip Lock Data Programming...."));
        return;
    case Step::Completed: {
        const bool good = report[ResultByte] == ResultChipGood;
        if (good) {
            ++m_state.TotalOk;
            ++ch.OkCount;
            setColour(GaugeColour::Blue);
            fill();
        } else {
            ++ch.NgCount;
            ++m_state.TotalNg;
            setColour(GaugeColour::Red);
            fill();
        }
        m_log.ChannelMsg(channel, CompletedLine(channel, good));
        m_log.ChannelMsg(channel, QStringLiteral("OK=%1, NG=%2.").arg(ch.OkCount).arg(ch.NgCount));
        RecordResult();
        fill();
        if (m_onResult)
            m_onResult(channel, good);
        return;
    }
    }
    // Any other step code is not shown.
}

QString ProgressReports::CompletedLine(int channel, bool good) {
    QString line = QStringLiteral("Progrmming Completed : ");
    if (good)
        line += channel == 1 ? QStringLiteral("Successed !") : QStringLiteral("Successed!");
    return line;
}

void ProgressReports::RecordResult() {
    ++m_state.ResultsSinceSave;
    m_log.PlainLine(QStringLiteral(">---------- Total OK Number is : %1, NG is %2 ----------")
                        .arg(m_state.TotalOk)
                        .arg(m_state.TotalNg));
    if (m_state.ResultsSinceSave < ResultsPerProductionLog)
        return;
    // Restart the count before writing, so a failed write is retried 2,000 results later
    // rather than on every result.
    m_state.ResultsSinceSave = 0;
    SaveProductionLog();
}

void ProgressReports::SaveProductionLog() {
    const QString wanted =
        m_startupDirectory +
        LogFileName(QDir::separator() + QStringLiteral("RuzUDi_"), m_log.now(), m_log.locale());
    auto report = [this](const QString& shown, const QString& error) {
        const QString message = QStringLiteral("Cannot create file \"%1\". %2")
                                    .arg(QDir::toNativeSeparators(shown), error);
        // This may run inside the receive path: a modal box here would run its event loop under
        // the running handler and hold up this channel's data until the operator closes it. The
        // box is shown from the event loop once the handler has returned.
        QMetaObject::invokeMethod(
            &m_boxes, [this, message] { m_prompt.Error(message); }, Qt::QueuedConnection);
    };
    // A production log of another run saved in the same second keeps its name; this one gets _2.
    // It is copied on the log's own thread while the programmers go on reporting. A file that
    // cannot be created is known at once; a copy that fails later is reported when it does. The
    // lines of a log that was not written go into the next one.
    const LogMark from = m_nextFrom;
    const LogMark to = m_log.Mark();
    const quint64 save = ++m_saves;
    LogSnapshot snapshot =
        m_holds == ProductionLogHolds::Whole ? m_log.Snapshot() : m_log.SnapshotSince(from);
    auto failed = [this, from, save, report](const QString& path, const QString& error) {
        if (save == m_saves)
            m_nextFrom = from;
        report(path, error);
    };
    QString error;
    const NewLogFile file = WriteNewLogFile(
        wanted,
        [this, &snapshot, failed](const QString& path, QString* error) {
            return m_log.SaveToFileInBackground(path, std::move(snapshot), error,
                                                [path, failed](const QString& failure) {
                                                    QFile::remove(path);
                                                    failed(path, failure);
                                                });
        },
        &error);
    m_lastProductionLog = file.path;
    m_nextFrom = to;
    if (!file.written)
        failed(file.path, error);
}

} // namespace corvex
