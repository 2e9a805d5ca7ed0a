// Per-channel state of one programmer position: its port and gauge, the operation in progress
// and its time-out, and the buffers of the receive and send paths. One record per channel;
// channel n (1..4) is index n - 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "SetupValues.h"

namespace corvex {

class SerialPort;
class GaugeModel;

inline constexpr int ChannelCount = 4;

// Codes of the step whose answer a channel awaits.
inline constexpr std::uint8_t PendSetup = 0;
inline constexpr std::uint8_t PendMainDown = 5;
inline constexpr std::uint8_t PendEepDown = 10;
inline constexpr std::uint8_t PendBlank = 19;
inline constexpr std::uint8_t PendErase = 21;
inline constexpr std::uint8_t PendProg = 22;
inline constexpr std::uint8_t PendVerify = 26;
inline constexpr std::uint8_t PendProtect = 29;
inline constexpr std::uint8_t PendReadMain = 32;
inline constexpr std::uint8_t PendReadInfo = 37;
inline constexpr std::uint8_t PendEepWrite = 51;
inline constexpr std::uint8_t PendEepRead = 53;
inline constexpr std::uint8_t PendEepVerify = 58;
inline constexpr std::uint8_t PendIdle = 80;
inline constexpr std::uint8_t PendStandAlone = 240;

// Buffer sizes. The longest legal answer is a 4,106-byte read-back packet; fully escaped it
// frames to 8,214 bytes plus fill. Received bytes are discarded only when more than
// RxDiscardThreshold are held as a new chunk (at most RxChunkMax bytes) arrives, so such a
// frame always completes, while an endless stream without frames cannot grow the buffer.
inline constexpr std::size_t RxChunkMax = 2048;
inline constexpr std::size_t RxDiscardThreshold = 16384;
inline constexpr std::size_t RxBufferSize = RxDiscardThreshold + RxChunkMax;
inline constexpr std::size_t FrameBufferSize = RxBufferSize;
inline constexpr std::size_t PacketBufferSize = 6144;
inline constexpr std::size_t MaxPacketLength = 4186;
inline constexpr std::size_t TxFrameSize = 2 * MaxPacketLength + 7;

// Bytes that go to one channel's chip in place of the main image's: the serial number an
// on-line command allotted this channel alone. The shared image stays untouched; the blocks,
// the checksums and the verify of the channel are those of the image with these bytes laid over
// it, so four chips with four numbers need no four copies of the image.
struct ChannelPatch {
    std::uint32_t address = 0;
    std::array<std::uint8_t, 8> bytes{};
    std::uint8_t count = 0;
    std::uint64_t serialNumber = 0;
    // Of the chip range with the patch laid over it.
    std::uint16_t mainCrc = 0;
    std::uint16_t mainSum = 0;

    bool active() const { return count != 0; }
    // Lays the patch's bytes that fall inside a block of the image starting at address start.
    void LayOver(std::span<std::uint8_t> block, std::size_t start) const {
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = std::size_t{address} + i;
            if (at >= start && at - start < block.size())
                block[at - start] = bytes[i];
        }
    }
};

struct ChannelState {
    SerialPort* Port = nullptr;
    GaugeModel* Gauge = nullptr;
    std::uint8_t PendingOp = PendIdle;
    bool Busy = false;
    std::uint16_t TimeoutTicks = 0;
    std::uint16_t BlockIndex = 0;
    std::uint16_t BlockCount = 0;
    bool DeviceFound = false;
    bool AutoChain = false;
    std::uint16_t RxLength = 0;
    // Length of the packet last decoded into PacketBuffer.
    std::uint16_t PacketLength = 0;
    std::array<std::uint8_t, RxBufferSize> RxBuffer{};
    std::array<std::uint8_t, FrameBufferSize> FrameBuffer{};
    std::array<std::uint8_t, PacketBufferSize> PacketBuffer{};
    std::array<std::uint8_t, TxFrameSize> TxFrame{};
    // Chips reported good and failed by this channel's programmer in stand-alone mode.
    std::uint32_t OkCount = 0;
    std::uint32_t NgCount = 0;
    // This channel's own bytes (none: the channel is sent the main image as it is).
    ChannelPatch Patch;
};

// Everything the channels share: the four channel records, the setup values and the few
// counters and flags that are common to all channels.
struct HostState {
    std::array<ChannelState, ChannelCount> Channels{};
    SetupValues Setup;
    std::uint8_t DeviceCount = 0;
    bool GaugeAutoAdvance = false;
    std::uint32_t OnlineCounter = 0;
    std::uint32_t TotalOk = 0;
    std::uint32_t TotalNg = 0;
    std::uint32_t ResultsSinceSave = 0;
    // The first number of the block a stand-alone download was given from an allocation: the
    // programmer on channel n starts at it plus (n - 1) gains, all 64 bits of it. Without one the
    // setup block carries "S/N Initial" as the Parts describe.
    std::optional<std::uint64_t> AllocatedBase;

    ChannelState& channel(int n) { return Channels[static_cast<std::size_t>(n - 1)]; }
    const ChannelState& channel(int n) const { return Channels[static_cast<std::size_t>(n - 1)]; }
};

} // namespace corvex
