// The host's half of every request-and-answer conversation with a programmer, per channel: the
// step starters that open a step, the dispatcher that hands an answer to the handler of the
// channel's pending operation, and the handlers that walk 4 KB block transfers, chain the steps
// of a download and of the automatic sequence, store read-back data and end the operation
// through the tracker. All four channels run this one machine, each on its own ChannelState.
#pragma once

#include "ChannelState.h"
#include "Images.h"

#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace corvex {

class Display;
class MessageLog;
class PacketBuilder;
class Tracker;

class Operations {
public:
    Operations(HostState& state, Images& images, Tracker& tracker, MessageLog& log,
               PacketBuilder& packets, Display& display);

    // Set by the host: refresh the main view and checksums after a flash read-back, and show the
    // EEP image (and set "Program EEP Data" from it) after an EEP read; both also after a
    // read-back that ended before its last block (ChannelEnded).
    std::function<void()> reportMainImage;
    std::function<void()> showEepImage;
    // Set by the host: where packets go that arrive while no answer is awaited.
    std::function<void(int channel)> progressReport;
    // Set by the host: the command that sets the programmer working on its own went out.
    std::function<void(int channel)> standAloneSent;

    // Hands the packet in the channel's PacketBuffer (PacketLength bytes) to the handler of its
    // pending operation, with the status the receive path took from it.
    void DispatchAnswer(int channel, std::uint8_t status);

    void StartMainDownload(int channel);
    void StartEepDownload(int channel);
    void StartBlankCheck(int channel);
    void StartErase(int channel);
    void StartProgram(int channel);
    void StartEepWrite(int channel);
    void StartVerify(int channel);
    void StartEepVerify(int channel);
    void StartProtect(int channel);

    // Told of every end of the channel's operation (after its record). A read-back that ended
    // before its last block (a failed answer, its time-out, an abort) left the blocks it got in
    // the image: that image is reported as after a completed read-back, with one line that says
    // how much of it came from the chip.
    void ChannelEnded(int channel);

private:
    enum class Transfer { MainDown, EepDown, Prog, EepWrite, ReadMain, EepRead };

    void Start(int channel, std::uint8_t pendingOp, bool gaugeAutoAdvance, std::uint16_t value,
               bool blockMode, const QString& line);
    void SendBlock(int channel, Transfer transfer);
    void HandleBlock(int channel, std::uint8_t status, Transfer transfer);
    void FinishTransfer(int channel, Transfer transfer);
    // Sends the guarded command that sets the programmer working on its own (after a download).
    void SendStandAlone(int channel);
    bool StoreBlock(int channel, Transfer transfer);

    void HandleSetup(int channel, std::uint8_t status);
    void HandleBlank(int channel, std::uint8_t status);
    void HandleErase(int channel, std::uint8_t status);
    void HandleVerify(int channel, std::uint8_t status);
    void HandleProtect(int channel, std::uint8_t status);
    void HandleReadInfo(int channel, std::uint8_t status);
    void HandleEepVerify(int channel, std::uint8_t status);

    // A verify answer's verdict, or nothing (the channel has failed) when there is none.
    std::optional<std::uint8_t> Verdict(int channel, std::uint8_t status);
    // Whether the answer's payload holds byte i.
    bool HasAnswerByte(int channel, std::size_t i) const;
    // Payload byte i of the answer, or 0 when the payload does not hold it.
    std::uint8_t AnswerByte(int channel, std::size_t i) const;
    std::uint16_t EepBlockLimit() const;
    void EndSuccess(int channel);
    void EndFailure(int channel);
    void SetGaugePosition(int channel, int position);
    void FillGauge(int channel);

    HostState& m_state;
    Images& m_images;
    Tracker& m_tracker;
    MessageLog& m_log;
    PacketBuilder& m_packets;
    Display& m_display;
    // The read-back of each channel that has stored a block and not yet been reported.
    std::array<std::optional<Transfer>, ChannelCount> m_unreported{};
};

} // namespace corvex
