#include "ProgrammerHost.h"

#include "LogPath.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <cstdio>
#include <utility>

#ifdef Q_OS_UNIX
#include <ctime>
#endif

namespace corvex {

namespace {

// The timer's actual rate, for the long-run benchmark: how many ticks arrived in each second of
// wall time (off by default; QT_LOGGING_RULES="corvex.host.timer.debug=true").
Q_LOGGING_CATEGORY(lcHostTimer, "corvex.host.timer", QtWarningMsg)
constexpr qint64 TimerReportMs = 1000;

// Why operations still running at close end there.
QString ClosedReason() {
    return QStringLiteral("the program was closed");
}

QString HungUpReason(const QString& port) {
    return QStringLiteral("the programmer on %1 hung up").arg(port);
}

// CPU time this thread has used, in microseconds (0 where there is no such clock: the timer's
// report then shows no CPU figure).
qint64 ThreadCpuUs() {
#ifdef Q_OS_UNIX
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
#else
    return 0;
#endif
}

} // namespace

ProgrammerHost::ProgrammerHost(Prompt& prompt, SettingsPanel& settings, PortProvider& ports,
                               QObject* parent)
    : QObject(parent), m_prompt(prompt), m_settings(settings),
      m_keys(ProtocolKeys::FromSettings(&m_keysProblem)),
      m_storage(StorageSettings::FromSettings()), m_builder(m_state, m_images, m_random, m_keys),
      m_tracker(m_state, m_log), m_receiver(m_state, *this),
      m_discovery(m_state, m_portList, m_display, m_log, ports,
                  [this](int n) { m_builder.SendShortCmd(n, CmdProbe, 0); }),
      m_operations(m_state, m_images, m_tracker, m_log, m_builder, m_display),
      m_reports(m_state, m_log, m_prompt),
      m_imageController(m_images, m_state.Setup, m_log, m_prompt, m_display, m_settings),
      m_jobs(m_imageController, m_images, m_state.Setup, m_log, m_prompt, m_display, m_settings),
      m_chipEvents(*this), m_disk(m_log), m_housekeeping(m_log) {
    qRegisterMetaType<corvex::ChipEvent>();
    m_reports.setProductionLogHolds(m_storage.logs.productionLogHolds);
    m_disk.setLevels(m_storage.disk);
    m_housekeeping.setKeeping(m_storage.logs);
    // A full disk would stop the spool, the records and the logs together: chip commands wait
    // for space, while stand-alone programmers go on and their results are still counted.
    m_gates.add([this](OperatorCommand) { return m_disk.Refusal(); });
    // No image changes under a channel that sends, verifies or reads it back.
    m_gates.add([this](OperatorCommand command) {
        const ControlValues c = m_settings.Controls();
        ImageGuard::Intent intent;
        intent.eep = c.ChkBoxEep;
        // With allocation each channel gets its number laid over its own blocks instead.
        intent.sharedSerialPatch = c.CheckBoxSN && c.ChkBoxPCSN && !serialsAllocated();
        return m_imageGuard.CommandRefusal(command, intent);
    });
    m_imageController.setChangeCheck(
        [this](ImageKind image) { return m_imageGuard.ChangeRefusal(image); });
    // A station policy runs only the jobs it lets open, unchanged.
    m_gates.add([this](OperatorCommand) { return m_jobs.ChipCommandRefusal(); });
    for (int n = 1; n <= ChannelCount; ++n) {
        auto port = std::make_unique<ChannelPort>(ports);
        port->setObjectName(QStringLiteral("SPxComm%1").arg(n));
        connect(port.get(), &SerialPort::dataReceived, this, [this, n](const QByteArray& chunk) {
            m_receiver.ReceiveData(n, std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()),
                                                static_cast<std::size_t>(chunk.size())));
        });
        connect(port.get(), &SerialPort::hangUp, this, [this, n] { m_discovery.HangUp(n); });
        m_ports[static_cast<std::size_t>(n - 1)] = std::move(port);
        gauge(n).setObjectName(QStringLiteral("Gauge%1").arg(n));
    }
    m_tracker.setShowChipSetupPage([this] {
        if (m_showChipSetupPage)
            m_showChipSetupPage();
    });
    m_tracker.setOnEnd([this](int n, bool failed) { OperationEnded(n, failed); });
    m_discovery.setOnHangUp([this](int n, const QString& port) { ProgrammerHungUp(n, port); });
    // A chip whose port the buttons close does not vanish: it ends as aborted, with its line and
    // record, before the port goes.
    m_discovery.setBeforeClosingBusy([this](Discovery::PortsClosedBy by) {
        AbortOperations(by == Discovery::PortsClosedBy::FreshDevice
                            ? QStringLiteral("Fresh Device closed its port")
                            : QStringLiteral("Find Device closed its port"));
    });
    // The last words go into the spool file the log writes to now (a clear starts a new one).
    const auto followSpool = [this] { m_lastWords.setSpool(m_log.spoolPath(), m_log.locale()); };
    followSpool();
    connect(&m_log, &MessageLog::spoolChanged, this, followSpool);
    // Bytes of a channel's own were worked out from the image as it was: a changed image
    // (a load, a read-back, the shared patch) makes them wrong.
    connect(&m_imageController, &ImageController::mainChecksumsReported, this,
            &ProgrammerHost::ClearChannelPatches);
    m_reports.setOnResult([this](int n, bool good) {
        // The report is still in the channel's packet buffer: its result byte is the status.
        const std::uint8_t result = m_state.channel(n).PacketBuffer[2];
        // A programmer that reports chip results works on its own, whoever started it.
        StandAloneStarted(n);
        emit standAloneResult(n, good);
        emit chipResult(m_chipEvents.StandAloneResult(n, good, result));
    });
    // Records name the job that was open when the chip was programmed.
    connect(&m_jobs, &JobSession::currentJobChanged, this, [this] {
        const std::optional<JobIdentity> job = m_jobs.currentJob();
        m_chipEvents.setJob(job ? job->name : QString(), job ? job->digest : QString(),
                            job ? job->keys : QStringList());
    });
    connect(&m_log, &MessageLog::channelLineAppended, this,
            [this](int n, const QString& text) { m_chipEvents.ChannelLine(n, text); });
    m_operations.reportMainImage = [this] {
        m_imageController.ForgetLoadedRanges();
        m_imageController.ReportMainImage();
        m_jobs.ImagesReadBack();
    };
    m_operations.showEepImage = [this] {
        m_imageController.ShowEepImage();
        m_jobs.ImagesReadBack();
    };
    m_operations.progressReport = [this](int n) { m_reports.HandleProgressReport(n); };
    m_operations.standAloneSent = [this](int n) { StandAloneStarted(n); };

    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(TimerIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_tracker.Timer1Timer();
        if (lcHostTimer().isDebugEnabled())
            CountTimerTick();
        // Qt's GLib event loop runs timers at idle priority after each timer event, until it
        // next delivers posted events; while programmers keep the serial ports busy that would
        // hold the next tick back again and again. A posted event brings the timer back to
        // normal priority.
        QCoreApplication::postEvent(this, new QEvent(QEvent::None));
    });
    m_timer.start();
    BindChannels();
}

ProgrammerHost::~ProgrammerHost() {
    ClosePorts();
}

void ProgrammerHost::CountTimerTick() {
    if (!m_tickClock.isValid()) {
        m_tickClock.start();
        m_ticks = 0;
        m_lastTickMs = 0;
        m_longestGapMs = 0;
        m_lastTickCpuUs = ThreadCpuUs();
        m_mostCpuUs = 0;
        return;
    }
    ++m_ticks;
    const qint64 elapsed = m_tickClock.elapsed();
    // The longest time between two ticks: how long the event loop was held at most.
    m_longestGapMs = std::max(m_longestGapMs, elapsed - m_lastTickMs);
    m_lastTickMs = elapsed;
    const qint64 cpu = ThreadCpuUs();
    m_mostCpuUs = std::max(m_mostCpuUs, cpu - m_lastTickCpuUs);
    m_lastTickCpuUs = cpu;
    if (elapsed < TimerReportMs)
        return;
    qCDebug(lcHostTimer, "%d ticks in %lld ms, longest gap %lld ms, most CPU between ticks %lld us",
            m_ticks, static_cast<long long>(elapsed), static_cast<long long>(m_longestGapMs),
            static_cast<long long>(m_mostCpuUs));
    m_tickClock.restart();
    m_ticks = 0;
    m_lastTickMs = 0;
    m_longestGapMs = 0;
    m_mostCpuUs = 0;
}

void ProgrammerHost::setStartupDirectory(const QString& dir) {
    m_startupDirectory = dir;
    m_reports.setStartupDirectory(dir);
    m_disk.setFolder(QStringLiteral("start-up folder"), dir);
    m_housekeeping.setFolder(dir);
}

bool ProgrammerHost::standAloneOpen(int n) const {
    return m_state.channel(n).PendingOp == PendStandAlone &&
           m_ports[static_cast<std::size_t>(n - 1)]->isOpen();
}

bool ProgrammerHost::allIdle() const {
    return busyCount() == 0;
}

int ProgrammerHost::busyCount() const {
    int busy = 0;
    for (int n = 1; n <= ChannelCount; ++n) {
        if (m_state.channel(n).Busy)
            ++busy;
    }
    return busy;
}

void ProgrammerHost::setOpenSettleMs(int ms) {
    m_openSettleMs = ms;
    m_discovery.setOpenSettleMs(ms);
}

void ProgrammerHost::BindChannels() {
    for (int n = 1; n <= ChannelCount; ++n) {
        ChannelState& ch = m_state.channel(n);
        ch.Port = m_ports[static_cast<std::size_t>(n - 1)].get();
        ch.Gauge = &gauge(n);
        ch.PendingOp = PendIdle;
        m_standAlone[static_cast<std::size_t>(n - 1)] = false;
        gauge(n).setText(QString());
    }
    m_state.DeviceCount = 0;
}

void ProgrammerHost::FormShow() {
    setStartupDirectory(QDir::currentPath());
    m_imageController.InitialiseImages();
    m_state.Setup = SetupValues::StartValues();
    m_state.OnlineCounter = 0;
    BindChannels();
    m_log.InfoMsg(QStringLiteral("Hello Corvex718TRS User!------"));
    if (!m_keysProblem.isEmpty())
        m_log.InfoMsg(m_keysProblem);
    if (!m_storage.problem.isEmpty())
        m_log.InfoMsg(m_storage.problem);
    m_disk.setFolder(QStringLiteral("spool folder"), m_log.spoolFolder());
    m_disk.Start();
    m_housekeeping.Start();
    // Logs that earlier runs left behind when they ended without closing.
    m_log.RecoverSpools(m_startupDirectory);
    if (m_showChipSetupPage)
        m_showChipSetupPage();
    FindDevices();
}

void ProgrammerHost::FindDevices() {
    // Ended under the search's own name: the buttons below would name themselves.
    AbortOperations(QStringLiteral("the search for programmers closed its port"));
    m_discovery.BitBtnFreshClick();
    m_probeAnswered.fill(false);
    m_discovery.BitBtnFindCOMClick();
}

void ProgrammerHost::ClearChannelPatches() {
    for (ChannelState& ch : m_state.Channels)
        ch.Patch = {};
}

void ProgrammerHost::ClosePorts() {
    for (auto& port : m_ports) {
        if (port->isOpen())
            port->close();
    }
}

void ProgrammerHost::SpdBtnExitClick(const std::function<void()>& closeWindow) {
    // Asked before the ports close: an operator who keeps the channels at work keeps them.
    if (!ConfirmClose())
        return;
    ClosePorts();
    if (closeWindow)
        closeWindow();
}

QString ProgrammerHost::FormClose() {
    if (m_closed)
        return {};
    m_closed = true;
    ClosePorts();
    // Before the listeners close: the records of these chips and their serial numbers given back
    // still reach the store and the allocator, and the lines the message log file.
    AbortOperations(ClosedReason());
    emit closing();
    if (m_log.lineCount() <= MaxLinesWithoutLogFile) {
        m_log.RetireSpool();
        return {};
    }
    // Another run may have ended in the same second: its log keeps its name, this one gets _2.
    QString error;
    const NewLogFile file =
        WriteNewLogFile(MessageLogFilePath(m_startupDirectory, m_log.now(), m_log.locale()),
                        m_log.Snapshot(), &error);
    if (!file.written) {
        std::fprintf(stderr, "The message log could not be written to %s: %s\n",
                     qPrintable(file.path), qPrintable(error));
        // The spool stays behind, and the next start saves it.
        return {};
    }
    m_log.RetireSpool();
    return file.path;
}

int ProgrammerHost::AbortOperations(const QString& reason) {
    int aborted = 0;
    for (int n = 1; n <= ChannelCount; ++n) {
        if (!m_state.channel(n).Busy)
            continue;
        const QString& port = m_hungUp[static_cast<std::size_t>(n - 1)];
        // A programmer that hung up left its chip unfinished, whatever ends the wait for it.
        const QString line = AbortedLine(port.isEmpty() ? reason : HungUpReason(port));
        m_log.ChannelMsg(n, line);
        m_abortLine[static_cast<std::size_t>(n - 1)] = line;
        m_tracker.EndChannelOp(n, true);
        ++aborted;
    }
    return aborted;
}

bool ProgrammerHost::ConfirmClose() {
    const int busy = busyCount();
    if (busy == 0)
        return true;
    if (!m_prompt.Question(
            QStringLiteral("%1 channels are working. Stop them and close?").arg(busy)))
        return false;
    // Those that ended while the question was open have their records already.
    AbortOperations(ClosedReason());
    return true;
}

void ProgrammerHost::ProgrammerHungUp(int n, const QString& port) {
    QString& hungUp = m_hungUp[static_cast<std::size_t>(n - 1)];
    // Said once, while an operation waits for that programmer; an idle channel only loses it.
    if (!m_state.channel(n).Busy || !hungUp.isEmpty())
        return;
    hungUp = port.isEmpty() ? QStringLiteral("channel %1").arg(n) : port;
    m_log.ChannelMsg(
        n, QStringLiteral("The programmer on %1 hung up; the operation ends by its time-out.")
               .arg(hungUp));
}

void ProgrammerHost::OperationEnded(int n, bool failed) {
    const auto i = static_cast<std::size_t>(n - 1);
    std::optional<QString> aborted = std::exchange(m_abortLine[i], std::nullopt);
    const QString hungUp = std::exchange(m_hungUp[i], QString());
    // Its programmer gone, the operation could only run into its time-out: the chip is left as
    // the hang-up left it, which its record says.
    if (failed && !aborted && !hungUp.isEmpty()) {
        aborted = AbortedLine(HungUpReason(hungUp));
        m_log.ChannelMsg(n, *aborted);
    }
    const bool handedOver = m_lastWords.Disarm(n);
    emit channelEnded(n, failed);
    std::optional<ChipEvent> event = m_chipEvents.ChannelEnded(n, failed);
    // The watchdog recorded this chip as aborted while the event loop was late: once is enough.
    if (event && !handedOver)
        AnnounceChip(*event, failed, aborted);
    // After the record, as a completed read-back reports its image after its end.
    m_operations.ChannelEnded(n);
}

void ProgrammerHost::AnnounceChip(ChipEvent& event, bool failed,
                                  const std::optional<QString>& aborted) {
    if (aborted) {
        event.endState = EndState::Aborted;
        // No programmer answered for this end: a code from an earlier step would mislead.
        event.status.reset();
        event.failureLine = *aborted;
    }
    // A number allotted to a chip that failed goes to the next chip; this chip's record says it
    // did not keep it.
    if (failed && event.serialNumber && !event.serialPool.isEmpty() && m_serials) {
        m_serials->GiveBack(event.serialPool, *event.serialNumber);
        event.serialReleased = true;
    }
    emit chipResult(event);
}

void ProgrammerHost::HandleProgressReport(int channel) {
    m_reports.HandleProgressReport(channel);
}

void ProgrammerHost::HandleProbeAnswer(int channel) {
    m_probeAnswered[static_cast<std::size_t>(channel - 1)] = true;
    m_discovery.HandleProbeAnswer(channel);
    // Accepted: the device panel now shows the model name the programmer reported.
    if (m_state.channel(channel).DeviceFound)
        m_chipEvents.ProgrammerIdentified(port(channel).portName(), m_display.devicePanel());
}

void ProgrammerHost::DispatchAnswer(int channel, std::uint8_t status) {
    if (m_state.channel(channel).Busy)
        m_tracker.NoteAnswer(channel, status);
    m_operations.DispatchAnswer(channel, status);
}

void ProgrammerHost::CommandStarted(int channel, OperatorCommand command) {
    m_imageGuard.CommandStarted(channel, command);
    m_chipEvents.CommandStarted(channel, command);
    m_hungUp[static_cast<std::size_t>(channel - 1)].clear();
    if (const std::optional<ChipEvent> running = m_chipEvents.Running(channel))
        m_lastWords.Arm(channel, *running);
    bool& standAlone = m_standAlone[static_cast<std::size_t>(channel - 1)];
    if (!standAlone)
        return;
    standAlone = false;
    gauge(channel).setText(QString());
    const ChannelState& ch = m_state.channel(channel);
    m_log.InfoMsg(QStringLiteral("Programmer %1 leaves stand-alone mode for the %2 command "
                                 "(stand-alone: %3 OK, %4 NG).")
                      .arg(channel)
                      .arg(OperatorCommandName(command))
                      .arg(ch.OkCount)
                      .arg(ch.NgCount));
}

void ProgrammerHost::StandAloneStarted(int n) {
    m_standAlone[static_cast<std::size_t>(n - 1)] = true;
    ShowStandAloneCounts(n);
}

void ProgrammerHost::ShowStandAloneCounts(int n) {
    const ChannelState& ch = m_state.channel(n);
    gauge(n).setText(QStringLiteral("Stand-alone: %1 OK, %2 NG").arg(ch.OkCount).arg(ch.NgCount));
}

} // namespace corvex
