/*
 * Takes a chip command from its button or menu handler to the first packet on each channel. Most
 * handlers go through RunOnChannels, which asks the job session and the gates, checks image and
 * chip type, lets Preamble capture the controls into the shared setup values and deal with serial
 * numbers, and then starts every channel that is found and idle. The two read-back commands do the
 * same steps by hand for channel 1. The stand-alone start captures nothing: it compares what each
 * programmer was last sent with the current settings, then reopens the ports and sets the units
 * working on their own. Capture has to come before whatever reads the setup values, and a
 * channel's state is set before its packet goes out.
 */
#include "Commands.h"

#include "CaptureSettings.h"
#include "HeldData.h"
#include "ProgrammerHost.h"

#include <QThread>

namespace corvex {

namespace {
constexpr std::uint16_t SetupTimeoutTicks = 500;
// Logged whenever a command finds no channel to start, so it also appears when programmers are
// connected but all of them are busy.
const QString NoDeviceText = QStringLiteral("Please connect the device first!");

} // namespace

// The gates and the start announcement both take their command from this mapping, so a command is
// recorded under the same name it was admitted under. A new kind needs its case here.
OperatorCommand Commands::OperatorCommandOf(Kind kind) {
    switch (kind) {
    case Kind::Download:
        return OperatorCommand::Download;
    case Kind::Auto:
        return OperatorCommand::Auto;
    case Kind::Blank:
        return OperatorCommand::Blank;
    case Kind::Erase:
        return OperatorCommand::Erase;
    case Kind::Prog:
        return OperatorCommand::Prog;
    case Kind::Verify:
        return OperatorCommand::Verify;
    case Kind::VerifyEep:
        return OperatorCommand::EepVerify;
    case Kind::WriteEep:
        return OperatorCommand::EepWrite;
    case Kind::ReadInfo:
        return OperatorCommand::ReadInfo;
    case Kind::Protect:
        return OperatorCommand::Protect;
    }
    // Reached only by a kind without a case above; it would be gated and recorded as Auto.
    return OperatorCommand::Auto;
}

Commands::Commands(ProgrammerHost& host, QObject* parent) : QObject(parent), m_host(host) {}

// Brings the setup values up to date with the controls. On false the operator has already been
// told in an error box, so callers just return. Packets may arrive while that box is open, so
// channel state read before the call can be out of date after it.
bool Commands::Capture() {
    const auto result =
        CaptureSettings(m_host.settings().Controls(), m_host.state().Setup,
                        [this](const QString& text) { m_host.log().InfoMsg(text); });
    if (!result.ok) {
        m_host.prompt().Error(result.message);
        return false;
    }
    return true;
}

// Asked before anything is captured or patched, so a refused command leaves the setup values and
// the channels' serial-number patches as they were.
bool Commands::Admitted(OperatorCommand command) {
    const std::optional<QString> refusal = m_host.gates().Refusal(command);
    if (!refusal)
        return true;
    m_host.log().InfoMsg(*refusal);
    return false;
}

// Gives 1-based channel numbers in ascending order: with four devices and channel 2 busy, the
// result is 1, 3, 4. Each call looks afresh, so the channels given numbers in Preamble match the
// ones RunOnChannels starts only while DeviceFound and Busy do not change in between.
std::vector<int> Commands::AvailableChannels() const {
    std::vector<int> channels;
    for (int n = 1; n <= m_host.state().DeviceCount; ++n) {
        const ChannelState& ch = m_host.channel(n);
        if (ch.DeviceFound && !ch.Busy)
            channels.push_back(n);
    }
    return channels;
}

// A serial number that does not fit the image is refused with a log line; the command then
// starts no channel rather than program chips without their number.
bool Commands::PatchSerialNumberIfOnline() {
    const std::vector<int> channels = AvailableChannels();
    // Bytes of their own from an earlier command do not carry over to a new chip.
    for (int n : channels)
        m_host.channel(n).Patch = {};
    // With its patch cleared, a channel's chip event reports the checksums of the setup values
    // instead of those of the previous chip's bytes.
    const ControlValues c = m_host.settings().Controls();
    // True means the command may go on, not that a number was patched: unless both boxes are
    // ticked, the host puts no number into the image.
    if (!c.CheckBoxSN || !c.ChkBoxPCSN)
        return true;
    // A pool gives each channel its own number and its own patch; otherwise the one number in the
    // setup values is patched once into the image.
    if (m_host.serialsAllocated())
        return AllotSerialNumbers(channels);
    return m_host.imageController().PatchSerialNumber();
}

// Gives each listed channel one number from the pool and stores the patch made for it. False means
// the reason has been dealt with and no channel may start.
bool Commands::AllotSerialNumbers(const std::vector<int>& channels) {
    // Without a channel to start nothing is handed out; the command says so as usual.
    if (channels.empty())
        return true;
    ImageController& image = m_host.imageController();
    // Checked before the pool is touched, so no number is handed out for an image that has no
    // place for it.
    if (!image.SerialFits())
        return false;
    const SetupValues& setup = m_host.state().Setup;
    const SerialShape shape{setup.SnGain, setup.SnLength == 8};
    QString refusal;
    // All numbers are asked for in one call, so the pool either covers every channel or the
    // command is refused as a whole; no channel starts while another goes without.
    const std::optional<std::vector<std::uint64_t>> numbers =
        m_host.serialAllocation()->HandOut(static_cast<int>(channels.size()), shape, &refusal);
    if (!numbers) {
        m_host.log().InfoMsg(refusal);
        return false;
    }
    const QString pool = m_host.serialAllocation()->pool();
    // Numbers pair with channels by position, not by channel number: if channels 1 and 3 are free,
    // channel 1 takes the first number and channel 3 the second.
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const int n = channels[i];
        // The place was checked above: a patch for a number that fits cannot fail.
        const std::optional<ChannelPatch> patch = image.PatchFor((*numbers)[i]);
        if (!patch)
            return false;
        m_host.channel(n).Patch = *patch;
        // The complement that brings the 16-bit sum to zero: a sum of 0x1234 gives 0xEDCC, and a
        // sum of 0 gives 0x10000, which the cast cuts to 0.
        const std::uint16_t acc = static_cast<std::uint16_t>(0x10000 - patch->mainSum);
        m_host.log().ChannelMsg(
            n, QStringLiteral("S/N %1 from pool \"%2\"; Chip ACC CheckSum  = 0x%3/0x%4, CRC "
                              "CheckSum  = 0x%5")
                   .arg(SerialNumberText(patch->serialNumber, shape.eightBytes), pool,
                        HexDigits(acc, 4), HexDigits(patch->mainSum, 4),
                        HexDigits(patch->mainCrc, 4)));
    }
    return true;
}

// Reserves the numbers the programmers will hand out by themselves after this download. It reads
// the serial and count settings, so Capture must have run just before.
bool Commands::ReserveDownloadBlock() {
    HostState& state = m_host.state();
    // Cleared before any return below: an empty base is what tells StartChannel and the chip
    // events that the units number from the operator's own value. A base left from an earlier
    // download would credit these chips to the wrong block.
    state.AllocatedBase.reset();
    const std::vector<int> channels = AvailableChannels();
    // An active patch would take precedence over the setup checksums when the download is
    // recorded, although a download carries no per-channel number.
    for (int n : channels)
        m_host.channel(n).Patch = {};
    const SetupValues& setup = state.Setup;
    // Without allocation, serial numbers or a free channel there is nothing to reserve, and the
    // download goes on as usual.
    if (!m_host.serialsAllocated() || setup.SnEnable == 0 || channels.empty())
        return true;
    // The programmers number chips on their own: only a limit on their chips says how many
    // numbers they may hand out.
    if (setup.CountEnable == 0 || setup.CountLimit == 0) {
        m_host.log().InfoMsg(QStringLiteral(
            "Download refused: with S/N allocation each download reserves the numbers its "
            "programmers hand out, one per chip up to the count limit; tick \"Enable Number "
            "Control \" and give a count limit above 0."));
        return false;
    }
    const SerialShape shape{setup.SnGain, setup.SnLength == 8};
    // Counts every device, busy ones included, because a unit's place in the block follows from
    // its channel number. With 4 devices, a limit of 100 and a gain of 1, channel 2 starts one
    // above the base and the block holds 400 numbers. The product is formed in 64 bits.
    const std::uint64_t count = std::uint64_t{state.DeviceCount} * setup.CountLimit;
    QString refusal;
    const std::optional<std::uint64_t> first =
        m_host.serialAllocation()->Reserve(count, shape, &refusal);
    if (!first) {
        m_host.log().InfoMsg(refusal);
        return false;
    }
    // Must be set before the channels start, since the start reads it to work out each unit's
    // first number.
    state.AllocatedBase = *first;
    // The count is at least 1 here, so the subtraction cannot wrap. A base of 1000 with 400
    // numbers and a gain of 1 ends at 1399; with a gain of 2 it ends at 1798.
    const std::uint64_t last = *first + (count - 1) * setup.SnGain;
    m_host.log().InfoMsg(
        QStringLiteral("S/N %1 to %2 of pool \"%3\" reserved for this download: %4 programmers, "
                       "up to %5 chips each.")
            .arg(SerialNumberText(*first, shape.eightBytes),
                 SerialNumberText(last, shape.eightBytes), m_host.serialAllocation()->pool())
            .arg(state.DeviceCount)
            .arg(setup.CountLimit));
    return true;
}

// Applies only while numbers come from a pool; nullopt lets the start go on. It reads the controls
// directly, as the stand-alone start does not capture them.
std::optional<QString> Commands::StandAloneRefusal() const {
    if (!m_host.serialsAllocated())
        return std::nullopt;
    const ControlValues c = m_host.settings().Controls();
    if (c.CheckBoxSN && !c.CheckBoxCtrl)
        return QStringLiteral("Stand-alone programming refused: with S/N allocation the "
                              "programmers need a count limit (\"Enable Number Control \") so "
                              "that a download can reserve the numbers they hand out.");
    // One programmer set up with the operator's own numbers refuses the start for all, since its
    // chips could carry numbers the pool also hands out.
    for (const QString& port : m_host.portList().entries()) {
        // A port that was sent no setup block counts as false and passes here; HeldDataLine
        // reports that case.
        if (m_setupSentTo.value(port, false))
            return QStringLiteral("Stand-alone programming refused: the programmer on %1 was "
                                  "set up to number chips from \"S/N Initial\", not from an "
                                  "allocated block; run Download again first.")
                .arg(port);
    }
    return std::nullopt;
}

// Does what a command needs once, before any channel starts; false means start nothing. Download
// and Auto capture first, so a failed capture writes no separator line, while the other kinds
// write their blank line before it.
bool Commands::Preamble(Kind kind) {
    MessageLog& log = m_host.log();
    HostState& state = m_host.state();
    switch (kind) {
    case Kind::Download:
        if (!Capture())
            return false;
        state.GaugeAutoAdvance = false;
        // Comes last because it works from the count limit, gain and serial length just captured,
        // and because a failed capture must not use up numbers.
        return ReserveDownloadBlock();
    case Kind::Auto:
        if (!Capture())
            return false;
        log.PlainLine(QStringLiteral(">--------------------------------------------"));
        return PatchSerialNumberIfOnline();
    case Kind::Blank:
    case Kind::Erase:
        log.PlainLine(QString());
        return Capture();
    case Kind::Prog:
        log.PlainLine(QString());
        if (!Capture())
            return false;
        return PatchSerialNumberIfOnline();
    case Kind::Verify:
    case Kind::VerifyEep:
    case Kind::ReadInfo:
    case Kind::Protect:
        log.PlainLine(QString());
        if (!Capture())
            return false;
        state.GaugeAutoAdvance = true;
        return true;
    case Kind::WriteEep:
        log.PlainLine(QString());
        if (!Capture())
            return false;
        state.GaugeAutoAdvance = false;
        return true;
    }
    // A kind without a case above is refused here, so it starts no channel.
    return false;
}

// Starts one channel without waiting for its answer, so several channels run side by side. The
// caller has already made sure the channel is found and idle.
void Commands::StartChannel(Kind kind, int n) {
    ChannelState& ch = m_host.channel(n);
    Operations& ops = m_host.operations();
    MessageLog& log = m_host.log();
    // Bytes left from an earlier exchange must not count towards the answer to this command.
    ch.RxLength = 0;
    switch (kind) {
    case Kind::Download:
        // The pending operation and its time limit are in place before the packet is sent, so an
        // early answer finds the channel expecting it.
        ch.PendingOp = PendSetup;
        log.InfoMsg(QStringLiteral("Programmer %1 : Start to download data......").arg(n));
        m_host.tracker().BeginChannelOp(n, SetupTimeoutTicks, false);
        m_host.builder().SendSetupBlock(n, m_host.random().Word());
        // Noted when the block is sent, not when the download succeeds, and kept by port because a
        // later start may give the port another channel. The value is true when the unit numbers
        // chips from the operator's own value; the mere presence of an entry tells HeldDataLine
        // that a block was sent.
        m_setupSentTo.insert(m_host.port(n).portName(),
                             m_host.state().Setup.SnEnable != 0 && !m_host.state().AllocatedBase);
        break;
    case Kind::Auto:
        // Auto and Blank begin with the same blank check, and this flag is the only thing set
        // differently for them. It has to be set before the check starts.
        ch.AutoChain = true;
        log.InfoMsg(QStringLiteral("Chip %1 : Start Auto-Programming, do chip blank checking......")
                        .arg(n));
        ops.StartBlankCheck(n);
        break;
    case Kind::Blank:
        // Clears what an earlier Auto may have left set; otherwise a plain blank check would look
        // like the first stage of an Auto run.
        ch.AutoChain = false;
        ops.StartBlankCheck(n);
        break;
    case Kind::Erase:
        ch.AutoChain = false;
        ops.StartErase(n);
        break;
    case Kind::Prog:
        ch.AutoChain = false;
        ops.StartProgram(n);
        break;
    case Kind::Verify:
        ch.AutoChain = false;
        ops.StartVerify(n);
        break;
    case Kind::VerifyEep:
        ch.AutoChain = false;
        ops.StartEepVerify(n);
        break;
    case Kind::WriteEep:
        ch.AutoChain = false;
        log.InfoMsg(QStringLiteral("Chip %1 : Do Chip EEP Data Programming......").arg(n));
        ops.StartEepWrite(n);
        break;
    case Kind::ReadInfo:
        ch.AutoChain = false;
        ch.PendingOp = PendReadInfo;
        log.InfoMsg(QStringLiteral("Chip %1 : Read Chip Infomation data......").arg(n));
        m_host.tracker().BeginChannelOp(n, ReadInfoTimeoutTicks, false);
        m_host.builder().SendConfigCmd(n, CmdChipOp, OpReadInfo);
        break;
    case Kind::Protect:
        ch.AutoChain = false;
        ops.StartProtect(n);
        break;
    }
    // Comes after the patch, the setup values and the first packet, as the record of the command
    // is built from them, and before the signal, so that listeners find the command already
    // announced.
    m_host.CommandStarted(n, OperatorCommandOf(kind));
    emit channelStarted(n);
}

// The checks run from those that change nothing here to those that do: a command stopped before
// Preamble has captured no settings and taken no serial numbers.
void Commands::RunOnChannels(Kind kind) {
    if (kind == Kind::Auto && m_focusToolbar)
        m_focusToolbar();
    if (!m_host.jobs().BeforeChipCommand(JobSession::ChipCommand::Other))
        return;
    if (!Admitted(OperatorCommandOf(kind)))
        return;
    // Blank, Erase, ReadInfo and Protect are left out: they work on the chip alone and run without
    // a loaded file.
    const bool needsData = kind == Kind::Download || kind == Kind::Auto || kind == Kind::Prog ||
                           kind == Kind::Verify || kind == Kind::VerifyEep ||
                           kind == Kind::WriteEep;
    if (needsData && !m_host.images().ImageLoaded) {
        m_host.prompt().Information(QStringLiteral("Please load object file!"));
        return;
    }
    if (!m_host.state().Setup.ChipTypeSelected) {
        m_host.prompt().Information(QStringLiteral("Please select the chip type!"));
        return;
    }
    if (!Preamble(kind))
        return;
    // Listed only after Preamble, because a channel may have finished or dropped out while a
    // message box was open.
    const std::vector<int> channels = AvailableChannels();
    for (int n : channels)
        StartChannel(kind, n);
    // The settings have been captured by now even though nothing starts.
    if (channels.empty())
        m_host.log().InfoMsg(NoDeviceText);
}

void Commands::SpdBtnDownLoadClick() {
    RunOnChannels(Kind::Download);
}
void Commands::AutoSpdBtnClick() {
    RunOnChannels(Kind::Auto);
}
void Commands::SpdBtnBlankClick() {
    RunOnChannels(Kind::Blank);
}
void Commands::SpdBtnEraseClick() {
    RunOnChannels(Kind::Erase);
}
void Commands::SpdBtnProgClick() {
    RunOnChannels(Kind::Prog);
}
void Commands::SpdBtnVerifyClick() {
    RunOnChannels(Kind::Verify);
}
void Commands::VerifyChipEEPData1Click() {
    RunOnChannels(Kind::VerifyEep);
}
void Commands::WriteChipEepData1Click() {
    RunOnChannels(Kind::WriteEep);
}
void Commands::ReadChipInfoMemory1Click() {
    RunOnChannels(Kind::ReadInfo);
}
void Commands::ProtectChip1Click() {
    RunOnChannels(Kind::Protect);
}

// Read and Read EEP Data work on channel 1 only. A busy channel 1 is skipped as the other
// commands skip busy channels: a read started over a running operation would take that
// operation's late answer as read-back data.
bool Commands::ReadPreconditions() {
    if (!m_host.state().Setup.ChipTypeSelected) {
        m_host.prompt().Information(QStringLiteral("Please select the chip type!"));
        return false;
    }
    const ChannelState& ch = m_host.channel(1);
    if (!ch.DeviceFound || ch.Busy) {
        m_host.log().InfoMsg(NoDeviceText);
        return false;
    }
    return true;
}

void Commands::SpeedButtonRDClick() {
    if (!m_host.jobs().BeforeChipCommand(JobSession::ChipCommand::ReadBack))
        return;
    if (!Admitted(OperatorCommand::Read))
        return;
    // The order matters: with no chip type or no free channel 1, the controls are not captured and
    // no capture error is shown.
    if (!ReadPreconditions() || !Capture())
        return;
    MessageLog& log = m_host.log();
    log.PlainLine(QString());
    log.InfoMsg(QStringLiteral("Chip 1 : Read chip all memory......"));
    m_host.state().GaugeAutoAdvance = false;
    ChannelState& ch = m_host.channel(1);
    ch.AutoChain = false;
    ch.PendingOp = PendReadMain;
    ch.RxLength = 0;
    // Where other commands pass a fixed number of ticks, this passes the flash size in KB, 64 for
    // a 64 KB chip, so the allowance follows the amount of data to read.
    m_host.tracker().BeginChannelOp(1, m_host.state().Setup.FlashSizeKB, true);
    m_host.builder().SendConfigCmd(1, CmdReadData, 0);
    m_host.CommandStarted(1, OperatorCommand::Read);
    emit channelStarted(1);
}

void Commands::ReadChipEepData1Click() {
    if (!m_host.jobs().BeforeChipCommand(JobSession::ChipCommand::ReadBack))
        return;
    if (!Admitted(OperatorCommand::ReadEep))
        return;
    if (!ReadPreconditions())
        return;
    ChannelState& ch = m_host.channel(1);
    m_host.state().GaugeAutoAdvance = false;
    ch.AutoChain = false;
    MessageLog& log = m_host.log();
    log.PlainLine(QString());
    log.InfoMsg(QStringLiteral("Chip 1 : Read Chip EEP Data......"));
    // The capture may show an error box, during which packets keep arriving; until the request
    // goes out, none of them may be taken as read-back data.
    if (!Capture())
        return;
    ch.PendingOp = PendEepRead;
    ch.RxLength = 0;
    // The EEP size is in bytes, so it is brought to KB to match the flash read: 4096 bytes give 4.
    m_host.tracker().BeginChannelOp(1, m_host.state().Setup.EepSize / 1024, true);
    m_host.builder().SendConfigCmd(1, CmdReadEepData, 0);
    m_host.CommandStarted(1, OperatorCommand::ReadEep);
    emit channelStarted(1);
}

// Works out what a Download would send now without going through Capture, so no error box appears.
// When the settings cannot be read, data stays empty and problem says why.
Commands::CurrentDownload Commands::CurrentDownloadData() const {
    CurrentDownload current;
    current.data =
        CurrentData(m_host.state().Setup, m_host.settings().Controls(), &current.problem);
    return current;
}

// Returns nullopt only when the programmer completed a download in this run and that data matches
// the current settings. Any line returned stops the port when the session is locked and is just a
// warning otherwise; the caller decides which.
std::optional<QString> Commands::HeldDataLine(int k, const QString& port,
                                              const CurrentDownload& current) const {
    const JobSession& jobs = m_host.jobs();
    // The job counts only while the session is locked. Unlocked, matching data is enough,
    // whichever job it was downloaded with.
    const std::optional<JobIdentity> job = jobs.isLocked() ? jobs.currentJob() : std::nullopt;
    const std::optional<HeldData> held = m_host.chipEvents().heldBy(port);
    if (!held) {
        if (job)
            return QStringLiteral("Stand-alone programming refused: programmer %1 (%2) has not "
                                  "completed a download of job \"%3\" since the program "
                                  "started; run Download first.")
                .arg(k)
                .arg(port, job->name);
        // The programmer works from whatever data it held before this program started; an
        // operator who forgot the download should see that before the first chip.
        if (!m_setupSentTo.contains(port))
            return QStringLiteral("Programmer %1 (%2) has received no setup block since the "
                                  "program started: run Download first, or it programs chips "
                                  "with the data it held before.")
                .arg(k)
                .arg(port);
        // A setup block did go out to this port, but no download has been seen to succeed, so what
        // the unit now holds is unknown.
        return QStringLiteral("Programmer %1 (%2) has completed no download since the program "
                              "started: run Download first, or it programs chips with the data "
                              "it held before.")
            .arg(k)
            .arg(port);
    }
    // Settings that cannot be read count as a difference, so a failed comparison is not taken for
    // a match.
    QStringList differences =
        current.data
            ? HeldDataDifferences(*held, *current.data)
            : QStringList{
                  QStringLiteral("the current settings cannot be read (%1)").arg(current.problem)};
    // In operator mode the programmers must hold the job itself, not data that only looks alike.
    if (job && differences.isEmpty() && held->jobDigest != job->digest)
        differences << (held->job.isEmpty()
                            ? QStringLiteral("it was downloaded without a job")
                            : QStringLiteral("it was downloaded with job \"%1\"").arg(held->job));
    if (differences.isEmpty())
        return std::nullopt;
    if (job)
        return QStringLiteral("Stand-alone programming refused: programmer %1 (%2) does not hold "
                              "job \"%3\": %4; run Download first.")
            .arg(k)
            .arg(port, job->name, differences.join(QStringLiteral("; ")));
    return QStringLiteral("Programmer %1 (%2) holds other data than the current image and "
                          "settings: %3; it programs chips with what it holds until it is sent "
                          "a Download.")
        .arg(k)
        .arg(port, differences.join(QStringLiteral("; ")));
}

// Sets every listed programmer working on its own. All refusals that concern the whole start come
// before the ports are closed, so a refused start leaves running operations alone.
void Commands::SpdBtnEncyPrgClick() {
    if (!m_host.jobs().BeforeChipCommand(JobSession::ChipCommand::Other))
        return;
    if (!Admitted(OperatorCommand::StandAlone))
        return;
    if (const std::optional<QString> refusal = StandAloneRefusal()) {
        m_host.log().InfoMsg(*refusal);
        return;
    }
    // The same for every port, and for the check before the ports close and the start after.
    const CurrentDownload current = CurrentDownloadData();
    // In operator mode nothing but the job's data may reach a chip: every programmer has to hold
    // the job's download before any is set working on its own, and before any port is closed.
    const bool operatorMode = m_host.jobs().isLocked();
    if (operatorMode) {
        // Goes through all ports even after one has failed, so the log names every programmer that
        // needs a download, not just the first.
        const ChannelPlan listed = m_host.discovery().PlanChannels();
        bool refused = false;
        for (int k = 1; k <= ChannelCount; ++k) {
            // Channels count from 1 and the plan from 0; an empty name means the channel has no
            // port.
            const QString& name = listed.ports[static_cast<std::size_t>(k - 1)];
            if (name.isEmpty())
                continue;
            if (const std::optional<QString> line = HeldDataLine(k, name, current)) {
                m_host.log().InfoMsg(*line);
                refused = true;
            }
        }
        if (refused)
            return;
    }
    // It begins with Fresh Device, which closes every port: what still runs ends first, with the
    // stand-alone start named as its reason.
    m_host.AbortOperations(QStringLiteral("the stand-alone start closed its port"));
    m_host.discovery().BitBtnFreshClick();
    PortList& list = m_host.portList();
    // Fresh Device may have changed the list, so it is looked at again and the channel plan is
    // made anew.
    if (list.count() == 0)
        return;
    // The same channel for each port as "Find Device" gives it.
    const ChannelPlan plan = m_host.discovery().PlanChannels();
    for (int k = 1; k <= ChannelCount; ++k) {
        const QString name = plan.ports[static_cast<std::size_t>(k - 1)];
        if (name.isEmpty())
            continue;
        // Looked up again because the ports and their channels may differ from the plan checked
        // earlier.
        const std::optional<QString> held = HeldDataLine(k, name, current);
        // A port listed only since the check above.
        if (operatorMode && held) {
            // Only this port is passed over; the programmers that do hold the job still start.
            m_host.log().InfoMsg(*held);
            continue;
        }
        ChannelState& ch = m_host.channel(k);
        SerialPort& port = m_host.port(k);
        // The channel's port object may still be open under its former name, so it is closed
        // before it is given the new one.
        if (port.isOpen())
            port.close();
        ch.RxLength = 0;
        ch.PendingOp = PendStandAlone;
        // No identity answer is awaited here; being in the channel plan is enough for the port to
        // count as found.
        ch.DeviceFound = true;
        if (ch.Gauge)
            ch.Gauge->setPosition(0);
        m_host.log().InfoMsg(QStringLiteral("启动脱机烧写和加密/监控功能..........."));
        if (held)
            m_host.log().InfoMsg(*held);
        port.setPortName(name);
        port.open();
        // Blocks this thread once for each port: a setting of 100 with three ports holds it for
        // 300 ms. Zero skips the wait.
        if (m_host.openSettleMs() > 0)
            QThread::msleep(static_cast<unsigned long>(m_host.openSettleMs()));
        // Nothing is sent to a port that did not open, and the host is told only when the command
        // went out. No operator command is announced, since the unit reports its chips by itself
        // from here on.
        if (port.isOpen() && m_host.builder().SendGuardedCmd(k, CmdStandAlone))
            m_host.StandAloneStarted(k);
    }
}

} // namespace corvex
