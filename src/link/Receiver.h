// The receive path of every channel: received chunks are gathered in the channel's receive
// buffer, complete SLIP frames are cut out, decoded and checked, and each packet is handed to
// the progress-report handler, the probe-answer handler or the channel's answer dispatcher.
#pragma once

#include "ChannelState.h"

#include <cstddef>
#include <cstdint>
#include <span>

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

    // The received-data event of channel n (chunk of 1 to RxChunkMax bytes).
    void ReceiveData(int channel, std::span<const std::uint8_t> chunk);
    // Copies the next complete frame at or after pos into the channel's frame buffer.
    bool ExtractFrame(int channel, std::size_t& pos, std::size_t& frameLength);

private:
    HostState& m_state;
    PacketHandlers& m_handlers;
};

} // namespace corvex
