// libFuzzer target: whatever bytes a programmer sends while the host waits for any step (or for
// nothing, or in stand-alone mode), the host shows a success only for an answer whose status
// means success for that step. The bytes go through the receive path to the answer dispatcher
// and the progress-report handler, wired as the host core wires them.
//
// The oracle is the protocol's, written here from its description, not taken from the code:
// a packet's CRC closes it; an answer's status is its first payload byte when it carries at most
// two payload bytes, and an answer that carries more counts as success, while a payload shorter
// than its length field, or none at all, carries no status; 0 and 6 mean success; the verify
// steps judge by the first payload byte; a read-back success is a whole 4 KB block; a blank
// check inside the automatic sequence erases a chip that is not blank (21) or protected (16, 19);
// a stand-alone chip is good only for result 6 of step 240 in a header that adds up to 0.
// "Shows a success" means any of: a success end of the operation (a blue full gauge and a chip
// result marked good), a success line, the on-line counter counting a chip, or the next request
// of the operation going out.
//
// Input: byte 0 picks the step that waits (low 4 bits: 0 setup, 1 main download, 2 EEP download,
// 3 blank check, 4 erase, 5 program, 6 verify, 7 protection, 8 read-back, 9 chip information,
// 10 EEP write, 11 EEP read-back, 12 EEP verify, 13 stand-alone, 14 and 15 idle); bit 4 sets the
// automatic sequence, bit 5 "Program EEP Data", bit 6 protection after verify, bit 7 puts a block
// transfer at its last block. Byte 1: the channel (low 2 bits). Then records of a two-byte head
// and a chunk for the receive path, length ((head0 & 0x3F) << 8 | head1) + 1; head0 bit 7 lets
// 1,100 timer ticks pass first (more than any step waits), bit 6 empties the receive buffer as a
// command does.
#include "AnswerOracle.h"
#include "FuzzRecords.h"
#include "WireReference.h"

#include "Display.h"
#include "FakePrompt.h"
#include "GaugeModel.h"
#include "Images.h"
#include "MemoryPort.h"
#include "MessageLog.h"
#include "Operations.h"
#include "Packets.h"
#include "ProgressReports.h"
#include "Random.h"
#include "Receiver.h"
#include "Tracker.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

using namespace corvex;
using corvex::test::Bytes;

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

// What the protocol makes of an answer.
struct Answer {
    bool crcOk = false;
    std::size_t declared = 0; // the payload length field
    std::size_t held = 0;     // payload bytes before the CRC
    std::uint8_t first = 0;   // payload byte 0, when held

    explicit Answer(const Bytes& p) {
        if (p.size() < test::RefHeaderLength + 2)
            return;
        crcOk = test::RefCrcOk(p);
        declared = static_cast<std::size_t>(p[6] | (p[7] << 8));
        held = p.size() - test::RefHeaderLength - 2;
        first = held > 0 ? p[test::RefHeaderLength] : 0;
    }
    bool whole() const { return crcOk && held >= declared; }
    // The status of a status answer; nothing for an answer without one.
    std::optional<std::uint8_t> status() const {
        if (!whole() || declared == 0)
            return std::nullopt;
        return declared > 2 ? std::uint8_t{0} : first;
    }
    // Whether the answer means success for the step that waits for it.
    bool success(std::uint8_t pending) const {
        switch (pending) {
        case PendVerify:
        case PendEepVerify:
            return whole() && held >= 1 && test::RefSuccessCode(first);
        case PendReadMain:
        case PendEepRead:
            return whole() && declared >= ImageBlockSize;
        default:
            return status() && test::RefSuccessCode(*status());
        }
    }
};

class World : public PacketHandlers {
public:
    World(Images& images, int channel) : m_images(images), m_channel(channel) {
        m_state.Setup = SetupValues::StartValues();
        for (int n = 1; n <= ChannelCount; ++n) {
            const auto i = static_cast<std::size_t>(n - 1);
            m_ports[i].open();
            ChannelState& ch = m_state.channel(n);
            ch.Port = &m_ports[i];
            ch.Gauge = &m_gauges[i];
            ch.PendingOp = PendIdle;
            ch.DeviceFound = true;
        }
        m_ops.progressReport = [this](int n) { m_reports.HandleProgressReport(n); };
        m_tracker.setOnEnd([this](int, bool failed) { m_goodEnds += failed ? 0 : 1; });
        m_reports.setOnResult([this](int n, bool good) {
            // A good chip only from a report of step 240 with result 6 whose header adds up.
            if (!good)
                return;
            const ChannelState& ch = m_state.channel(n);
            Check(ch.PacketLength >= test::RefHeaderLength);
            std::uint8_t sum = 0;
            for (std::size_t i = 0; i < test::RefHeaderLength; ++i)
                sum = static_cast<std::uint8_t>(sum + ch.PacketBuffer[i]);
            Check(sum == 0 && ch.PacketBuffer[1] == 240 && ch.PacketBuffer[2] == 6);
        });
        QObject::connect(&m_log, &MessageLog::channelLineAppended,
                         [this](int, const QString& text) {
                             m_successLines += test::RefIsSuccessLine(text) ? 1 : 0;
                         });
    }

    // Puts the channel into the step the input asks for, as the commands and starters do.
    void Begin(std::uint8_t flags) {
        const int n = m_channel;
        ChannelState& ch = m_state.channel(n);
        ch.AutoChain = (flags & 0x10) != 0;
        m_state.Setup.EepEnabled = (flags & 0x20) != 0;
        m_state.Setup.ProtectAfterVerify = (flags & 0x40) != 0;
        switch (flags & 0x0F) {
        case 0:
            ch.PendingOp = PendSetup;
            m_tracker.BeginChannelOp(n, StepTimeoutTicks, false);
            m_packets.SendSetupBlock(n, 0x1234);
            break;
        case 1:
            m_ops.StartMainDownload(n);
            break;
        case 2:
            m_ops.StartEepDownload(n);
            break;
        case 3:
            m_ops.StartBlankCheck(n);
            break;
        case 4:
            m_ops.StartErase(n);
            break;
        case 5:
            m_ops.StartProgram(n);
            break;
        case 6:
            m_ops.StartVerify(n);
            break;
        case 7:
            m_ops.StartProtect(n);
            break;
        case 8:
            ch.PendingOp = PendReadMain;
            m_tracker.BeginChannelOp(n, m_state.Setup.FlashSizeKB, true);
            m_packets.SendConfigCmd(n, CmdReadData, 0);
            break;
        case 9:
            ch.PendingOp = PendReadInfo;
            m_tracker.BeginChannelOp(n, ReadInfoTimeoutTicks, false);
            m_packets.SendConfigCmd(n, CmdChipOp, OpReadInfo);
            break;
        case 10:
            m_ops.StartEepWrite(n);
            break;
        case 11:
            ch.PendingOp = PendEepRead;
            m_tracker.BeginChannelOp(n, static_cast<std::uint16_t>(m_state.Setup.EepSize / 1024),
                                     true);
            m_packets.SendConfigCmd(n, CmdReadEepData, 0);
            break;
        case 12:
            m_ops.StartEepVerify(n);
            break;
        case 13:
            ch.PendingOp = PendStandAlone;
            break;
        default:
            break;
        }
        // The last block of a transfer: its success ends the operation.
        const bool block = ch.Busy && ch.BlockCount > 0 &&
                           (ch.PendingOp == PendMainDown || ch.PendingOp == PendProg ||
                            ch.PendingOp == PendReadMain || ch.PendingOp == PendEepDown ||
                            ch.PendingOp == PendEepWrite || ch.PendingOp == PendEepRead);
        if ((flags & 0x80) && block && ch.BlockCount >= 4)
            ch.BlockIndex = static_cast<std::uint16_t>(ch.BlockCount - 4);
    }

    void Receive(std::span<const std::uint8_t> chunk) { m_receiver.ReceiveData(m_channel, chunk); }
    void Tick(int ticks) {
        for (int i = 0; i < ticks; ++i)
            m_tracker.Timer1Timer();
    }
    ChannelState& channel() { return m_state.channel(m_channel); }

private:
    void HandleProgressReport(int channel) override { m_reports.HandleProgressReport(channel); }
    void HandleProbeAnswer(int) override { Check(false); }

    void DispatchAnswer(int channel, std::uint8_t status) override {
        ChannelState& ch = m_state.channel(channel);
        const std::uint8_t pending = ch.PendingOp;
        const bool busy = ch.Busy;
        const Bytes packet(ch.PacketBuffer.begin(), ch.PacketBuffer.begin() + ch.PacketLength);
        const Answer answer(packet);
        const int goodEnds = m_goodEnds;
        const int successLines = m_successLines;
        const std::uint32_t online = m_state.OnlineCounter;
        MemoryPort& port = m_ports[static_cast<std::size_t>(channel - 1)];
        port.takeWritten();

        m_ops.DispatchAnswer(channel, status);

        const bool handled = pending <= PendEepVerify && busy;
        const bool wentOn = !port.takeWritten().isEmpty();
        // Inside the automatic sequence a chip that is not blank or protected is erased.
        const std::optional<std::uint8_t> s = answer.status();
        const bool erased = pending == PendBlank && ch.PendingOp == PendErase && s &&
                            (*s == 21 || *s == 16 || *s == 19);
        const bool shown = m_goodEnds != goodEnds || m_successLines != successLines ||
                           m_state.OnlineCounter != online || (wentOn && !erased);
        if (handled && shown)
            Check(answer.success(pending));
        if (!handled)
            Check(!wentOn && m_goodEnds == goodEnds && m_state.OnlineCounter == online);
    }

    Images& m_images;
    int m_channel;
    HostState m_state;
    MessageLog m_log;
    Display m_display;
    Random m_random{7};
    ProtocolKeys m_keys;
    FakePrompt m_prompt;
    std::array<MemoryPort, ChannelCount> m_ports;
    std::array<GaugeModel, ChannelCount> m_gauges;
    PacketBuilder m_packets{m_state, m_images, m_random, m_keys};
    Tracker m_tracker{m_state, m_log};
    Operations m_ops{m_state, m_images, m_tracker, m_log, m_packets, m_display};
    ProgressReports m_reports{m_state, m_log, m_prompt};
    Receiver m_receiver{m_state, *this};
    int m_goodEnds = 0;
    int m_successLines = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // The images only feed the blocks the host sends; one pair serves every input.
    static auto images = std::make_unique<Images>();
    World world(*images, (data[1] & 3) + 1);
    world.Begin(data[0]);

    test::ForEachRecord(
        data, size, 2,
        [&](std::uint8_t head) {
            if (head & 0x80)
                world.Tick(1100);
            if (head & 0x40)
                world.channel().RxLength = 0;
        },
        [&](std::span<const std::uint8_t> chunk) { world.Receive(chunk); });
    return 0;
}
