// The host core without a screen: the four channels with their ports and gauges, the shared
// setup values and images, the message log, the receive path, discovery, the operation state
// machines and the progress reports, bound together and driven by the 10 ms timer. The window,
// the tests and the batch mode all drive this same object.
#pragma once

#include "ChannelPort.h"
#include "ChannelState.h"
#include "ChipEvent.h"
#include "ChipEventSource.h"
#include "CommandGates.h"
#include "ControlValues.h"
#include "Discovery.h"
#include "DiskWatch.h"
#include "Display.h"
#include "GaugeModel.h"
#include "ImageController.h"
#include "ImageGuard.h"
#include "Images.h"
#include "JobSession.h"
#include "LastWords.h"
#include "LogHousekeeping.h"
#include "MessageLog.h"
#include "Operations.h"
#include "Packets.h"
#include "PortList.h"
#include "PortProvider.h"
#include "ProgressReports.h"
#include "Prompt.h"
#include "Random.h"
#include "Receiver.h"
#include "SerialAllocation.h"
#include "StorageSettings.h"
#include "Tracker.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <array>
#include <memory>
#include <optional>

namespace corvex {

class ProgrammerHost : public QObject, private PacketHandlers {
    Q_OBJECT
public:
    ProgrammerHost(Prompt& prompt, SettingsPanel& settings, PortProvider& ports,
                   QObject* parent = nullptr);
    ~ProgrammerHost() override;

    // The start-up sequence of the main window's first show.
    void FormShow();
    // "Fresh Device", then "Find Device": the search of start-up and of a plugged-in programmer.
    // Both buttons (discovery()) close the ports: an operation still running on one ends first
    // as aborted, with its line and record, instead of vanishing.
    void FindDevices();
    // Binds channel n to its port and gauge; all channels idle, no programmer counted.
    void BindChannels();
    // Closes the ports, ends the operations still running (aborted: the program was closed) and
    // writes the message log file when it holds more than six lines. Returns the file written
    // (empty when none). Runs once; a second call does nothing. The log's spool is retired unless
    // the file could not be written.
    QString FormClose();
    // Ends every running operation at once: "Operation aborted: " + reason + "." on its channel,
    // a red gauge, and a failed record that says it was aborted (its serial number given back).
    // Returns how many were running.
    int AbortOperations(const QString& reason);
    // Whether the operator lets the program close now: with channels at work, asks whether to
    // stop them ("N channels are working. Stop them and close?") and, when told yes, ends them
    // (AbortOperations). True at once while every channel is idle.
    bool ConfirmClose();
    // How many channels run an operation.
    int busyCount() const;
    // Whether channel n's programmer has answered the probe of the last "Find Device".
    bool probeAnswered(int n) const { return m_probeAnswered[static_cast<std::size_t>(n - 1)]; }
    // Channel n's programmer was started in stand-alone mode and its port is open: it programs
    // chips on its own and reports every result.
    bool standAloneOpen(int n) const;
    // No channel runs an operation.
    bool allIdle() const;
    // Closes every open port.
    void ClosePorts();
    // Exit (toolbar button and File menu): unless the operator keeps channels at work
    // (ConfirmClose), closes every open port, then the main window through closeWindow; the
    // window's closing runs FormClose.
    void SpdBtnExitClick(const std::function<void()>& closeWindow);

    HostState& state() { return m_state; }
    ChannelState& channel(int n) { return m_state.channel(n); }
    MessageLog& log() { return m_log; }
    Display& display() { return m_display; }
    Images& images() { return m_images; }
    Random& random() { return m_random; }
    PacketBuilder& builder() { return m_builder; }
    Tracker& tracker() { return m_tracker; }
    Receiver& receiver() { return m_receiver; }
    PortList& portList() { return m_portList; }
    Discovery& discovery() { return m_discovery; }
    Operations& operations() { return m_operations; }
    ProgressReports& reports() { return m_reports; }
    ImageController& imageController() { return m_imageController; }
    // The open job: opening and saving jobs, operator mode, and currentJob() with its
    // currentJobChanged() signal for whoever records production.
    JobSession& jobs() { return m_jobs; }
    // What may hold a chip command back; the commands ask it before they start anything.
    CommandGates& gates() { return m_gates; }
    // The free space of the folders the program writes (start-up folder, spool, records); below
    // its stop level the gates refuse every chip command. Watched from FormShow on.
    DiskWatch& disk() { return m_disk; }
    // Old logs in the start-up folder compressed (and deleted when the settings ask for it), from
    // FormShow on.
    LogHousekeeping& housekeeping() { return m_housekeeping; }
    // The [Logs] and [Disk] settings the host was made with.
    const StorageSettings& storageSettings() const { return m_storage; }
    // Where serial numbers come from when they are allocated (null: never; they come from
    // "S/N Initial" as the window shows it).
    void setSerialAllocation(SerialAllocation* allocation) { m_serials = allocation; }
    SerialAllocation* serialAllocation() const { return m_serials; }
    // Allocation is set up and on.
    bool serialsAllocated() const { return m_serials && m_serials->active(); }
    // Every channel is sent the main image as it is again (its own bytes go).
    void ClearChannelPatches();
    GaugeModel& gauge(int n) { return m_gauges[static_cast<std::size_t>(n - 1)]; }
    ChannelPort& port(int n) { return *m_ports[static_cast<std::size_t>(n - 1)]; }
    Prompt& prompt() { return m_prompt; }
    SettingsPanel& settings() { return m_settings; }

    const QString& startupDirectory() const { return m_startupDirectory; }
    void setStartupDirectory(const QString& dir);
    // How long discovery and the stand-alone start wait after opening a port.
    void setOpenSettleMs(int ms);
    int openSettleMs() const { return m_openSettleMs; }
    // The 10 ms timer runs from construction on; tests may stop it and tick by hand.
    QTimer& timer() { return m_timer; }

    // The commands tell the core what they started, so that its end can be announced with it.
    // A channel whose programmer worked on its own leaves stand-alone mode with one log line.
    void CommandStarted(int channel, OperatorCommand command);
    // The command that sets channel n's programmer working on its own has gone out: until an
    // operator command takes the channel back, its gauge says so, with the channel's counts.
    void StandAloneStarted(int n);
    // Whether channel n's programmer works on its own, as far as the host has seen: started in
    // stand-alone mode (by the stand-alone command or after a download), or reporting chip
    // results, and no operator command started on it since.
    bool inStandAlone(int n) const { return m_standAlone[static_cast<std::size_t>(n - 1)]; }
    // Builds the events of chipResult (job name, clock).
    ChipEventSource& chipEvents() { return m_chipEvents; }
    // The records of the running operations, for a watchdog that ends the process while the
    // event loop is stuck.
    LastWords& lastWords() { return m_lastWords; }

    // Called when the "Chip Setup" page is to come to the front.
    void setShowChipSetupPage(std::function<void()> f) { m_showChipSetupPage = std::move(f); }

signals:
    // A channel's operation ended (success or failure).
    void channelEnded(int channel, bool failed);
    // A programmer in stand-alone mode reported a chip result (good or failed).
    void standAloneResult(int channel, bool good);
    // Every chip result with what is known about it: the end of a command on a channel and
    // every stand-alone result (after channelEnded and standAloneResult).
    void chipResult(const corvex::ChipEvent& event);
    // The program is closing (FormClose): the ports are closed and the message log is about to
    // be written; what a listener still has to say goes into the log now.
    void closing();

private:
    void HandleProgressReport(int channel) override;
    void HandleProbeAnswer(int channel) override;
    void DispatchAnswer(int channel, std::uint8_t status) override;
    void CountTimerTick();
    void ShowStandAloneCounts(int n);
    void ProgrammerHungUp(int n, const QString& port);
    void OperationEnded(int n, bool failed);
    // The chip's record of an ended operation (aborted: the line it was ended with).
    void AnnounceChip(ChipEvent& event, bool failed, const std::optional<QString>& aborted);

    Prompt& m_prompt;
    SettingsPanel& m_settings;
    HostState m_state;
    MessageLog m_log;
    Display m_display;
    Images m_images;
    Random m_random;
    // What was wrong with the [Protocol] settings (empty when nothing): logged at start-up.
    QString m_keysProblem;
    ProtocolKeys m_keys;
    StorageSettings m_storage;
    std::array<GaugeModel, ChannelCount> m_gauges;
    std::array<std::unique_ptr<ChannelPort>, ChannelCount> m_ports;
    PacketBuilder m_builder;
    Tracker m_tracker;
    Receiver m_receiver;
    PortList m_portList;
    Discovery m_discovery;
    Operations m_operations;
    ProgressReports m_reports;
    ImageController m_imageController;
    JobSession m_jobs;
    ChipEventSource m_chipEvents;
    LastWords m_lastWords;
    CommandGates m_gates;
    // No image changes under an operation that sends, verifies or reads it back: asked through
    // the gates and the image controller's change check.
    ImageGuard m_imageGuard{m_state};
    DiskWatch m_disk;
    LogHousekeeping m_housekeeping;
    SerialAllocation* m_serials = nullptr;
    QTimer m_timer;
    QElapsedTimer m_tickClock;
    int m_ticks = 0;
    qint64 m_lastTickMs = 0;
    qint64 m_longestGapMs = 0;
    // The GUI thread's own CPU time at the last tick, and the most it used between two ticks:
    // unlike the gap, not lengthened by other programs taking the processor.
    qint64 m_lastTickCpuUs = 0;
    qint64 m_mostCpuUs = 0;
    QString m_startupDirectory;
    int m_openSettleMs = 20;
    std::array<bool, ChannelCount> m_probeAnswered{};
    std::array<bool, ChannelCount> m_standAlone{};
    // The line an operation that is being aborted ends with (set until its end is announced).
    std::array<std::optional<QString>, ChannelCount> m_abortLine{};
    // The port of a programmer that hung up while its channel's operation ran.
    std::array<QString, ChannelCount> m_hungUp{};
    bool m_closed = false;
    std::function<void()> m_showChipSetupPage;
};

} // namespace corvex
