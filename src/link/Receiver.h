// The receive path of every channel: received chunks are gathered in the channel's receive
// buffer, complete SLIP frames are cut out, decoded and checked, and each packet is handed to
// the progress-report handler, the probe-answer handler or the channel's answer dispatcher.
//
// Every legal answer completes however the line chunks it: the receive buffer holds the longest
// fully escaped answer with room to spare, noise in front of a frame is dropped as soon as it is
// seen, and only a stream that runs on for more than RxDiscardThreshold bytes without closing a
// frame is thrown away.
//
// The closing END of a frame that does not decode may have been the opening END of the next
// frame, so it opens the next search. A frame that begins at such a reused END is taken only
// when it decodes to a packet with a good CRC; anything else there is line noise between two
// frames and is dropped without a word, so that it can neither pose as an answer nor swallow
// the real one behind it.
#pragma once

#include "ChannelState.h"

#include <QLoggingCategory>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcLinkRx)

namespace corvex {

class PacketHandlers {
public:
    virtual ~PacketHandlers() = default;
    // A packet whose command code is 0xFD (no CRC check), identified or not.
    virtual void HandleProgressReport(int channel) = 0;
    // Any other packet while the channel's programmer is not identified.
    virtual void HandleProbeAnswer(int channel) = 0;
    // Any other packet of an identified programmer, with its status code.
    virtual void DispatchAnswer(int channel, std::uint8_t status) = 0;
};

class Receiver {
public:
    Receiver(HostState& state, PacketHandlers& handlers) : m_state(state), m_handlers(handlers) {}

    // The received-data event of channel n. A port delivers 1 to RxChunkMax bytes; a longer
    // chunk is taken in pieces of RxChunkMax so no buffer can overflow.
    void ReceiveData(int channel, std::span<const std::uint8_t> chunk);
    // Copies the next complete frame (END through the next END) at or after pos into the
    // channel's frame buffer; pos ends just behind it. False when no complete frame is held.
    bool ExtractFrame(int channel, std::size_t& pos, std::size_t& frameLength);

private:
    void ReceivePiece(int channel, std::span<const std::uint8_t> piece);
    // Takes every complete frame out of the receive buffer and keeps the unfinished rest.
    // reusedEnd: the held bytes open at the closing END of a dropped frame.
    void ProcessFrames(int channel, bool reusedEnd);
    // Keeps the unfinished rest from its first END at or after start on.
    void KeepRest(int channel, std::size_t start, bool reusedEnd);

    HostState& m_state;
    PacketHandlers& m_handlers;
    // A handler may cause data to arrive on its own channel before it returns (an in-process
    // peer that answers at once); such data waits here until the running pass is over.
    std::array<bool, ChannelCount> m_inPass{};
    std::array<std::vector<std::uint8_t>, ChannelCount> m_deferred;
    // Whether the bytes kept after the last pass (m_keptLength of them) open at a reused END.
    // Anyone else emptying the receive buffer changes its length, which voids the mark.
    std::array<bool, ChannelCount> m_keptOpensAtReusedEnd{};
    std::array<std::uint16_t, ChannelCount> m_keptLength{};
};

} // namespace corvex
