#include "Operations.h"

#include "Display.h"
#include "Framing.h"
#include "GaugeModel.h"
#include "MessageLog.h"
#include "NumberText.h"
#include "Packets.h"
#include "StatusText.h"
#include "Tracker.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvex {

namespace {

// Answer codes the handlers tell apart beyond success.
constexpr std::uint8_t StatusNotBlank = 21;
// The blank check treats this code and the next one alike: both mean a protected chip.
constexpr std::uint8_t StatusReadProtected = 16;
constexpr std::uint8_t StatusReadProtectedAlt = 19;
// The verify verdict on which both checksum pairs, the host's and the chip's, are logged before
// the channel fails.
constexpr std::uint8_t StatusChipChecksum = 52;

// Every transfer moves one 4 KB block per exchange; BlockIndex counts KB.
constexpr std::uint16_t BlockStepKB = ImageBlockSize / 1024;
// Turns the KB counts of BlockIndex into byte offsets, and EepSize, which is in bytes, into KB.
constexpr std::size_t BytesPerKB = 1024;
constexpr std::size_t PayloadOffset = PacketHeaderLength;
constexpr int StatusPanelOnline = 3;

// The low byte comes first in an answer: 0x34 followed by 0x12 gives 0x1234.
std::uint16_t Le16(std::uint8_t low, std::uint8_t high) {
    return static_cast<std::uint16_t>(low | (high << 8));
}

} // namespace

Operations::Operations(HostState& state, Images& images, Tracker& tracker, MessageLog& log,
                       PacketBuilder& packets, Display& display)
    : m_state(state), m_images(images), m_tracker(tracker), m_log(log), m_packets(packets),
      m_display(display) {}

// The choice rests on PendingOp alone, not on anything in the packet. A handler that starts a
// further step changes PendingOp, so the next answer goes to that step's handler. A new operation
// needs a case here, or its answers end up as progress reports.
void Operations::DispatchAnswer(int channel, std::uint8_t status) {
    switch (m_state.channel(channel).PendingOp) {
    case PendSetup:
        return HandleSetup(channel, status);
    case PendMainDown:
        return HandleBlock(channel, status, Transfer::MainDown);
    case PendEepDown:
        return HandleBlock(channel, status, Transfer::EepDown);
    case PendBlank:
        return HandleBlank(channel, status);
    case PendErase:
        return HandleErase(channel, status);
    case PendProg:
        return HandleBlock(channel, status, Transfer::Prog);
    case PendVerify:
        return HandleVerify(channel, status);
    case PendProtect:
        return HandleProtect(channel, status);
    case PendReadMain:
        return HandleBlock(channel, status, Transfer::ReadMain);
    case PendReadInfo:
        return HandleReadInfo(channel, status);
    case PendEepWrite:
        return HandleBlock(channel, status, Transfer::EepWrite);
    case PendEepRead:
        return HandleBlock(channel, status, Transfer::EepRead);
    case PendEepVerify:
        return HandleEepVerify(channel, status);
    default:
        // No answer is awaited (idle, stand-alone, or a late answer after a time-out): whatever
        // the programmer sends is shown as a progress report, and nothing here changes.
        if (progressReport)
            progressReport(channel);
        return;
    }
}

// ---- Step starters -------------------------------------------------------------------------

void Operations::Start(int channel, std::uint8_t pendingOp, bool gaugeAutoAdvance,
                       std::uint16_t value, bool blockMode, const QString& line) {
    // Set before the caller sends the request, so that the answer finds its handler.
    m_state.channel(channel).PendingOp = pendingOp;
    // Only channel 1's starters steer the shared gauge creep; the others leave it as it is.
    if (channel == 1)
        m_state.GaugeAutoAdvance = gaugeAutoAdvance;
    // For a block transfer the value is the size to move in KB, for a single-answer step it is the
    // time-out in ticks; blockMode tells the tracker which of the two it gets.
    m_tracker.BeginChannelOp(channel, value, blockMode);
    m_log.ChannelMsg(channel, line);
}

// Block transfers pass false for the gauge creep because each answered block sets the gauge
// position itself. The first block goes out here, the others from HandleBlock as the answers come
// in.
void Operations::StartMainDownload(int channel) {
    Start(channel, PendMainDown, false, m_state.Setup.FlashSizeKB, true,
          QStringLiteral("Download Main Memory Data ......"));
    SendBlock(channel, Transfer::MainDown);
}

void Operations::StartEepDownload(int channel) {
    Start(channel, PendEepDown, false, EepBlockLimit(), true,
          QStringLiteral("Download EEP Data ......"));
    SendBlock(channel, Transfer::EepDown);
}

// A single command with one answer at the end: there are no blocks to count, so the gauge is left
// to advance by itself and the step gets a tick limit instead of a size. Erase, the two verifies
// and protect are started the same way.
void Operations::StartBlankCheck(int channel) {
    Start(channel, PendBlank, true, StepTimeoutTicks, false,
          QStringLiteral("Do Chip blank checking......"));
    m_packets.SendConfigCmd(channel, CmdChipOp, OpBlankCheck);
}

void Operations::StartErase(int channel) {
    Start(channel, PendErase, true, StepTimeoutTicks, false,
          QStringLiteral("Do Chip Erasing......"));
    m_packets.SendConfigCmd(channel, CmdChipOp, OpErase);
}

void Operations::StartProgram(int channel) {
    Start(channel, PendProg, false, m_state.Setup.FlashSizeKB, true,
          QStringLiteral("Starting Main Flash programming......"));
    SendBlock(channel, Transfer::Prog);
}

// Reached from the end of programming as well as directly. The blocks come from the EEP image, not
// the main one.
void Operations::StartEepWrite(int channel) {
    Start(channel, PendEepWrite, false, EepBlockLimit(), true,
          QStringLiteral("Write chip EEP Data ......"));
    SendBlock(channel, Transfer::EepWrite);
}

void Operations::StartVerify(int channel) {
    Start(channel, PendVerify, true, StepTimeoutTicks, false,
          QStringLiteral("Do Chip data verification......"));
    m_packets.SendConfigCmd(channel, CmdChipOp, OpVerify);
}

void Operations::StartEepVerify(int channel) {
    Start(channel, PendEepVerify, true, StepTimeoutTicks, false,
          QStringLiteral("Do Chip EEP Data verification......"));
    m_packets.SendConfigCmd(channel, CmdChipOp, OpVerifyEep);
}

void Operations::StartProtect(int channel) {
    Start(channel, PendProtect, true, StepTimeoutTicks, false,
          QStringLiteral("Write chip protected data......"));
    m_packets.SendConfigCmd(channel, CmdChipOp, OpProtect);
}

// ---- Block transfers -----------------------------------------------------------------------

void Operations::SendBlock(int channel, Transfer transfer) {
    const std::uint16_t block = m_state.channel(channel).BlockIndex;
    switch (transfer) {
    case Transfer::MainDown:
        m_packets.SendMainData(channel, CmdMainData, block);
        break;
    case Transfer::EepDown:
        m_packets.SendEepData(channel, block);
        break;
    case Transfer::Prog:
        m_packets.SendProgData(channel, CmdProgData, block);
        break;
    case Transfer::EepWrite:
        m_packets.SendEepWriteData(channel, block);
        break;
    case Transfer::ReadMain:
        m_packets.SendConfigCmd(channel, CmdReadData, block);
        break;
    case Transfer::EepRead:
        m_packets.SendConfigCmd(channel, CmdReadEepData, block);
        break;
    }
}

// Takes one block's answer and keeps the transfer going: check the status, store the data of a
// read, step the index, move the gauge, then send the next block or finish. A failed block ends
// the operation through the tracker and is not sent again from here.
void Operations::HandleBlock(int channel, std::uint8_t status, Transfer transfer) {
    if (!IsSuccess(status)) {
        m_tracker.Fail(channel, status);
        return;
    }
    ChannelState& ch = m_state.channel(channel);
    // Writing a flash block and reading one back can take the programmer a while; every other
    // transfer keeps the longer reload the receive path gave it.
    if (transfer == Transfer::Prog || transfer == Transfer::ReadMain)
        ch.TimeoutTicks = StepTimeoutTicks;
    // Must run before the index is stepped and before the next request goes out: the index still
    // names the block just received, and the request is built in the same PacketBuffer that holds
    // the data.
    if ((transfer == Transfer::ReadMain || transfer == Transfer::EepRead) &&
        !StoreBlock(channel, transfer)) {
        m_tracker.Fail(channel, StatusDataPacket);
        return;
    }
    // The index grows by 4 for each block. A 64 KB flash is moved with indexes 0, 4, 8 up to 60,
    // which makes 16 exchanges; the answer to the last one brings the index to 64 and ends the
    // transfer.
    ch.BlockIndex = static_cast<std::uint16_t>(ch.BlockIndex + BlockStepKB);

    // The offsets added below affect only the gauge. Whether another block follows is decided by
    // BlockIndex alone.
    int position = ch.BlockIndex;
    std::uint16_t limit = ch.BlockCount;
    switch (transfer) {
    case Transfer::MainDown:
        position += 1;
        break;
    case Transfer::EepDown:
        position += 1;
        // The two EEP writing transfers take their limit from the setup's EepSize rather than from
        // BlockCount.
        limit = EepBlockLimit();
        break;
    case Transfer::EepWrite:
        if (channel == 1)
            position += 3;
        limit = EepBlockLimit();
        break;
    case Transfer::Prog:
    case Transfer::ReadMain:
    case Transfer::EepRead:
        break;
    }
    SetGaugePosition(channel, position);

    // The test comes after the block was moved, so a transfer moves at least one block even when
    // its limit is 0. With a limit of 2 the index goes from 0 to 4 and the transfer ends after one
    // block.
    if (ch.BlockIndex < limit)
        SendBlock(channel, transfer);
    else
        FinishTransfer(channel, transfer);
}

// The callback runs only when the packet was written to the port; a failed write is passed over
// without a message.
void Operations::SendStandAlone(int channel) {
    if (m_packets.SendGuardedCmd(channel, CmdStandAlone) && standAloneSent)
        standAloneSent(channel);
}

void Operations::FinishTransfer(int channel, Transfer transfer) {
    ChannelState& ch = m_state.channel(channel);
    const SetupValues& setup = m_state.Setup;
    switch (transfer) {
    case Transfer::MainDown:
        if (setup.EepEnabled) {
            StartEepDownload(channel);
            return;
        }
        EndSuccess(channel);
        m_log.ChannelMsg(channel, QStringLiteral("Download Success!"));
        SendStandAlone(channel);
        return;
    case Transfer::EepDown:
        EndSuccess(channel);
        m_log.ChannelMsg(channel, QStringLiteral("Download EEP Data Success!"));
        SendStandAlone(channel);
        return;
    case Transfer::Prog: {
        // Channel 1 always goes on to the EEP when it is enabled; the others only inside the
        // automatic sequence.
        const bool toEep = setup.EepEnabled && (channel == 1 || ch.AutoChain);
        if (toEep)
            StartEepWrite(channel);
        else if (ch.AutoChain)
            StartVerify(channel);
        else {
            EndSuccess(channel);
            m_log.ChannelMsg(channel, QStringLiteral("Programming Success!"));
        }
        return;
    }
    case Transfer::EepWrite:
        m_log.ChannelMsg(channel, QStringLiteral("EEP Data write success!"));
        if (ch.AutoChain)
            StartVerify(channel);
        else
            EndSuccess(channel);
        return;
    case Transfer::ReadMain:
        m_unreported[static_cast<std::size_t>(channel - 1)].reset();
        m_images.ImageLoaded = true;
        m_log.ChannelMsg(channel, QStringLiteral("Data has bee read out!"));
        EndSuccess(channel);
        if (reportMainImage)
            reportMainImage();
        return;
    case Transfer::EepRead:
        m_unreported[static_cast<std::size_t>(channel - 1)].reset();
        m_log.ChannelMsg(channel, QStringLiteral("Read Out EEP Data!"));
        EndSuccess(channel);
        if (showEepImage)
            showEepImage();
        return;
    }
}

bool Operations::StoreBlock(int channel, Transfer transfer) {
    const ChannelState& ch = m_state.channel(channel);
    // A block answer must really carry a whole block: the payload length field and the bytes
    // received both have to reach 4,096, or bytes of an earlier packet would be taken as data.
    if (PayloadBytesHeld(ch.PacketBuffer, ch.PacketLength) < ImageBlockSize)
        return false;

    std::span<std::uint8_t> image;
    std::size_t start = ch.BlockIndex * BytesPerKB;
    if (transfer == Transfer::ReadMain) {
        image = m_images.main();
        // The same place a download takes the block from.
        start += m_state.Setup.MainDataBaseAddress & ~0xFu;
    } else {
        image = m_images.eep();
    }
    if (start >= image.size())
        return true;
    const std::size_t count = std::min(ImageBlockSize, image.size() - start);
    std::memcpy(image.data() + start, ch.PacketBuffer.data() + PayloadOffset, count);
    m_unreported[static_cast<std::size_t>(channel - 1)] = transfer;
    return true;
}

void Operations::ChannelEnded(int channel) {
    const std::optional<Transfer> transfer =
        std::exchange(m_unreported[static_cast<std::size_t>(channel - 1)], std::nullopt);
    if (!transfer)
        return;
    // BlockIndex has passed every block stored. ImageLoaded stays as it was: part of a chip is
    // no image to program chips with.
    const int kb = m_state.channel(channel).BlockIndex;
    const bool main = *transfer == Transfer::ReadMain;
    m_log.InfoMsg(QStringLiteral("The read-back of chip %1 ended before its last block: %2 KB of "
                                 "the %3 image are the chip's, the rest is as it was.")
                      .arg(channel)
                      .arg(kb)
                      .arg(main ? QStringLiteral("main") : QStringLiteral("EEP")));
    const std::function<void()>& report = main ? reportMainImage : showEepImage;
    if (report)
        report();
}

// ---- Single-answer steps -------------------------------------------------------------------

void Operations::HandleSetup(int channel, std::uint8_t status) {
    if (!IsSuccess(status)) {
        m_tracker.Fail(channel, status);
        return;
    }
    StartMainDownload(channel);
}

// Has three outcomes: blank, not blank or protected, and a real error. In the automatic sequence
// the first goes to programming and the second to erasing, which leads to programming too; only an
// error stops the sequence.
void Operations::HandleBlank(int channel, std::uint8_t status) {
    const bool autoChain = m_state.channel(channel).AutoChain;
    if (IsSuccess(status)) {
        m_log.ChannelMsg(channel, QStringLiteral("Current Chip is blank!"));
        if (autoChain)
            StartProgram(channel);
        else
            EndSuccess(channel);
        return;
    }
    // A chip that is not blank or is protected is erased inside the automatic sequence; on its
    // own the blank check just reports it as failed.
    QString line;
    // These codes are findings about the chip, so they get a line of their own and do not go
    // through the tracker's Fail. Other codes do.
    switch (status) {
    case StatusNotBlank:
        line = QStringLiteral("Chip is not blank!");
        break;
    case StatusReadProtected:
    case StatusReadProtectedAlt:
        line = QStringLiteral("Chip is Protected!");
        break;
    default:
        m_tracker.Fail(channel, status);
        return;
    }
    m_log.ChannelMsg(channel, line);
    if (autoChain)
        StartErase(channel);
    else
        EndFailure(channel);
}

// After an erase the automatic sequence goes straight to programming; the blank check is not
// repeated.
void Operations::HandleErase(int channel, std::uint8_t status) {
    if (!IsSuccess(status)) {
        m_tracker.Fail(channel, status);
        return;
    }
    m_log.ChannelMsg(channel, QStringLiteral("Chip has been erased!"));
    if (m_state.channel(channel).AutoChain)
        StartProgram(channel);
    else
        EndSuccess(channel);
}

// The result is the payload's first byte, not the status argument, which is consulted only for a
// packet CRC failure.
void Operations::HandleVerify(int channel, std::uint8_t status) {
    const std::optional<std::uint8_t> answer = Verdict(channel, status);
    if (!answer)
        return;
    const std::uint8_t verdict = *answer;
    // Read before anything is sent, because StartProtect below builds its request over the same
    // buffer. The chip's sum arrives negated and is turned back here: bytes 0x00 and 0xFF form
    // 0xFF00, whose negative in 16 bits is 0x0100. Bytes the payload does not hold read as 0.
    const std::uint16_t chipSum =
        static_cast<std::uint16_t>(-Le16(AnswerByte(channel, 2), AnswerByte(channel, 3)));
    const std::uint16_t chipCrc = Le16(AnswerByte(channel, 6), AnswerByte(channel, 7));
    FillGauge(channel);

    ChannelState& ch = m_state.channel(channel);
    if (IsSuccess(verdict)) {
        m_log.ChannelMsg(channel, QStringLiteral("Main Data verify success!"));
        // Protection follows any successful verify when it is set up, also one started on its own
        // outside the automatic sequence.
        if (m_state.Setup.ProtectAfterVerify) {
            StartProtect(channel);
        } else if (ch.AutoChain) {
            ++m_state.OnlineCounter;
            m_display.setStatusPanel(
                StatusPanelOnline, QStringLiteral("OnLine Counter: %1").arg(m_state.OnlineCounter));
            EndSuccess(channel);
        } else {
            EndSuccess(channel);
        }
        return;
    }
    // Only this verdict prints the two checksum pairs; the channel is failed below for this and
    // for every other bad verdict.
    if (verdict == StatusChipChecksum) {
        if (ch.Gauge)
            ch.Gauge->setColour(GaugeColour::Red);
        // The checksums this channel was sent: those of its own bytes when it has any.
        const ChannelPatch& patch = ch.Patch;
        const std::uint16_t sum = patch.active() ? patch.mainSum : m_state.Setup.MainSum;
        const std::uint16_t crc = patch.active() ? patch.mainCrc : m_state.Setup.MainCrc;
        m_log.ChannelMsg(channel, QStringLiteral("Current Buffer Checksum is: 0x%1, 0x%2.")
                                      .arg(HexDigits(sum, 4), HexDigits(crc, 4)));
        m_log.ChannelMsg(channel, QStringLiteral("Read out Chip Checksum is : 0x%1, 0x%2.")
                                      .arg(HexDigits(chipSum, 4), HexDigits(chipCrc, 4)));
    }
    m_tracker.Fail(channel, verdict);
}

void Operations::HandleProtect(int channel, std::uint8_t status) {
    if (!IsSuccess(status)) {
        m_tracker.Fail(channel, status);
        return;
    }
    m_log.ChannelMsg(channel, QStringLiteral("Chip Protected data write success!"));
    // No answer is awaited to this command, so the channel is idle before it goes out: an
    // answer to it can never be taken for the protection result.
    EndSuccess(channel);
    m_packets.SendGuardedCmd(channel, CmdAfterProtect);
}

// The product ID and the protection code sit in payload bytes 0, 2 and 4. They are copied out
// before the operation ends, and an answer too short to hold one of them shows 0 in its place.
void Operations::HandleReadInfo(int channel, std::uint8_t status) {
    if (!IsSuccess(status)) {
        m_tracker.Fail(channel, status);
        return;
    }
    const std::uint8_t idHigh = AnswerByte(channel, 0);
    const std::uint8_t idLow = AnswerByte(channel, 2);
    const std::uint8_t protection = AnswerByte(channel, 4);
    EndSuccess(channel);
    m_log.ChannelMsg(channel,
                     QStringLiteral("Read Product ID = 0x%1%2, Protection Code = 0x%3.")
                         .arg(HexDigits(idHigh, 2), HexDigits(idLow, 2), HexDigits(protection, 2)));
}

// Judged by the payload byte like the main verify, but no further step follows, whatever AutoChain
// says.
void Operations::HandleEepVerify(int channel, std::uint8_t status) {
    const std::optional<std::uint8_t> answer = Verdict(channel, status);
    if (!answer)
        return;
    const std::uint8_t verdict = *answer;
    FillGauge(channel);
    if (!IsSuccess(verdict)) {
        m_tracker.Fail(channel, verdict);
        return;
    }
    m_log.ChannelMsg(channel, QStringLiteral("EEP Data verify success!"));
    EndSuccess(channel);
}

// ---- Helpers -------------------------------------------------------------------------------

// A verify answer's verdict is its first payload byte, whatever the payload length. A packet
// that failed its CRC, that carries no payload byte at all or whose payload was cut short of its
// length field has no verdict that can be trusted: the channel fails and there is none.
std::optional<std::uint8_t> Operations::Verdict(int channel, std::uint8_t status) {
    if (status == StatusPacketChecksum) {
        m_tracker.Fail(channel, StatusPacketChecksum);
        return std::nullopt;
    }
    const ChannelState& ch = m_state.channel(channel);
    // The first test catches an empty payload, the second one that has a verdict byte but fewer
    // bytes than its length field announces.
    if (!HasAnswerByte(channel, 0) || !PayloadComplete(ch.PacketBuffer, ch.PacketLength)) {
        m_tracker.Fail(channel, StatusDataPacket);
        return std::nullopt;
    }
    // A caller gets this byte even when it means failure, and has to test it with IsSuccess
    // itself.
    return AnswerByte(channel, 0);
}

// Only the payload counts: neither the CRC behind it nor bytes an earlier packet left in the
// buffer are part of the answer.
bool Operations::HasAnswerByte(int channel, std::size_t i) const {
    const ChannelState& ch = m_state.channel(channel);
    return i < PayloadBytesHeld(ch.PacketBuffer, ch.PacketLength);
}

// The bound is checked on each access, so callers may ask for any index without looking at the
// length first.
std::uint8_t Operations::AnswerByte(int channel, std::size_t i) const {
    return HasAnswerByte(channel, i) ? m_state.channel(channel).PacketBuffer[PayloadOffset + i]
                                     : std::uint8_t{0};
}

// Rounds down to whole KB: 2,048 bytes give 2, and 512 bytes give 0.
std::uint16_t Operations::EepBlockLimit() const {
    return static_cast<std::uint16_t>(m_state.Setup.EepSize / BytesPerKB);
}

void Operations::EndSuccess(int channel) {
    m_tracker.EndChannelOp(channel, false);
}

void Operations::EndFailure(int channel) {
    m_tracker.EndChannelOp(channel, true);
}

// A channel without a gauge is allowed; the position is then simply dropped.
void Operations::SetGaugePosition(int channel, int position) {
    if (GaugeModel* gauge = m_state.channel(channel).Gauge)
        gauge->setPosition(position);
}

void Operations::FillGauge(int channel) {
    if (GaugeModel* gauge = m_state.channel(channel).Gauge)
        gauge->fill();
}

} // namespace corvex
