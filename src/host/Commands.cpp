#include "Commands.h"

#include "CaptureSettings.h"
#include "ProgrammerHost.h"

#include <QThread>

namespace corvex {

namespace {
constexpr std::uint16_t SetupTimeoutTicks = 500;
const QString NoDeviceText = QStringLiteral("Please connect the device first!");

} // namespace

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
    return OperatorCommand::Auto;
}

Commands::Commands(ProgrammerHost& host, QObject* parent) : QObject(parent), m_host(host) {}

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

bool Commands::Admitted(OperatorCommand command) {
    const std::optional<QString> refusal = m_host.gates().Refusal(command);
    if (!refusal)
        return true;
    m_host.log().InfoMsg(*refusal);
    return false;
}

// A serial number that does not fit the image is refused with a log line; the command then
// starts no channel rather than program chips without their number.
bool Commands::PatchSerialNumberIfOnline() {
    const ControlValues c = m_host.settings().Controls();
    if (c.CheckBoxSN && c.ChkBoxPCSN)
        return m_host.imageController().PatchSerialNumber();
    return true;
}

bool Commands::Preamble(Kind kind) {
    MessageLog& log = m_host.log();
    HostState& state = m_host.state();
    switch (kind) {
    case Kind::Download:
        if (!Capture())
            return false;
        state.GaugeAutoAdvance = false;
        return true;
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
    return false;
}

void Commands::StartChannel(Kind kind, int n) {
    ChannelState& ch = m_host.channel(n);
    Operations& ops = m_host.operations();
    MessageLog& log = m_host.log();
    ch.RxLength = 0;
    switch (kind) {
    case Kind::Download:
        ch.PendingOp = PendSetup;
        log.InfoMsg(QStringLiteral("Programmer %1 : Start to download data......").arg(n));
        m_host.tracker().BeginChannelOp(n, SetupTimeoutTicks, false);
        m_host.builder().SendSetupBlock(n, m_host.random().Word());
        m_setupSentTo.insert(m_host.port(n).portName());
        break;
    case Kind::Auto:
        ch.AutoChain = true;
        log.InfoMsg(QStringLiteral("Chip %1 : Start Auto-Programming, do chip blank checking......")
                        .arg(n));
        ops.StartBlankCheck(n);
        break;
    case Kind::Blank:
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
    m_host.CommandStarted(n, OperatorCommandOf(kind));
    emit channelStarted(n);
}

void Commands::RunOnChannels(Kind kind) {
    if (kind == Kind::Auto && m_focusToolbar)
        m_focusToolbar();
    if (!m_host.jobs().BeforeChipCommand(JobSession::ChipCommand::Other))
        return;
    if (!Admitted(OperatorCommandOf(kind)))
        return;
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
    int started = 0;
    for (int n = 1; n <= m_host.state().DeviceCount; ++n) {
        const ChannelState& ch = m_host.channel(n);
        if (!ch.DeviceFound || ch.Busy)
            continue;
        ++started;
        StartChannel(kind, n);
    }
    if (started == 0)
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
    m_host.tracker().BeginChannelOp(1, m_host.state().Setup.EepSize / 1024, true);
    m_host.builder().SendConfigCmd(1, CmdReadEepData, 0);
    m_host.CommandStarted(1, OperatorCommand::ReadEep);
    emit channelStarted(1);
}

void Commands::SpdBtnEncyPrgClick() {
    if (!m_host.jobs().BeforeChipCommand(JobSession::ChipCommand::Other))
        return;
    if (!Admitted(OperatorCommand::StandAlone))
        return;
    m_host.discovery().BitBtnFreshClick();
    PortList& list = m_host.portList();
    if (list.count() == 0)
        return;
    // The same channel for each port as "Find Device" gives it.
    const ChannelPlan plan = m_host.discovery().PlanChannels();
    for (int k = 1; k <= ChannelCount; ++k) {
        const QString name = plan.ports[static_cast<std::size_t>(k - 1)];
        if (name.isEmpty())
            continue;
        ChannelState& ch = m_host.channel(k);
        SerialPort& port = m_host.port(k);
        if (port.isOpen())
            port.close();
        ch.RxLength = 0;
        ch.PendingOp = PendStandAlone;
        ch.DeviceFound = true;
        if (ch.Gauge)
            ch.Gauge->setPosition(0);
        m_host.log().InfoMsg(QStringLiteral("启动脱机烧写和加密/监控功能..........."));
        // The programmer works from whatever data it held before this program started; an
        // operator who forgot the download should see that before the first chip.
        if (!m_setupSentTo.contains(name))
            m_host.log().InfoMsg(
                QStringLiteral("Programmer %1 (%2) has received no setup block since the program "
                               "started: run Download first, or it programs chips with the data "
                               "it held before.")
                    .arg(k)
                    .arg(name));
        port.setPortName(name);
        port.open();
        if (m_host.openSettleMs() > 0)
            QThread::msleep(static_cast<unsigned long>(m_host.openSettleMs()));
        if (port.isOpen() && m_host.builder().SendGuardedCmd(k, CmdStandAlone))
            m_host.StandAloneStarted(k);
    }
}

} // namespace corvex
