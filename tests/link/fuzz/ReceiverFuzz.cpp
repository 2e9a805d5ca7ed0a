// libFuzzer target: arbitrary byte streams in arbitrary chunkings through the receive path of one
// channel, with the identity check on every probe answer. Whatever arrives, no buffer is read or
// written beyond its end and the channel's lengths stay within their buffers.
//
// Input: byte 0 holds the start flags (bit 0: the programmer is identified). Then records of a
// two-byte head and the chunk: length = ((head0 & 0x3F) << 8 | head1) + 1, so 1 to 16,384 bytes
// (longer than any port delivers); head0 bit 7 toggles the identified flag before the chunk, bit 6
// empties the receive buffer as an operator command does. A short last record takes what is left.
#include "FuzzRecords.h"

#include "Discovery.h"
#include "Receiver.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace corvex;

namespace {

constexpr int Channel = 1;

void Check(bool condition) {
    if (!condition)
        std::abort();
}

class Handlers : public PacketHandlers {
public:
    explicit Handlers(HostState& state) : m_state(state) {}

    void HandleProgressReport(int channel) override {
        const ChannelState& ch = Packet(channel);
        Check(ch.PacketBuffer[0] == 0xFD);
    }
    void HandleProbeAnswer(int channel) override {
        ChannelState& ch = Packet(channel);
        Check(!ch.DeviceFound);
        Discovery::IdentityText text{};
        std::strcpy(text.data(), Discovery::ExpectedModel);
        if (Discovery::CheckIdentity(ch.PacketBuffer, ch.PacketLength, text) == 0) {
            Check(std::strlen(text.data()) <= Discovery::NameFieldLength);
            ch.DeviceFound = true;
        }
    }
    void DispatchAnswer(int channel, std::uint8_t) override {
        const ChannelState& ch = Packet(channel);
        Check(ch.DeviceFound);
    }

private:
    ChannelState& Packet(int channel) {
        Check(channel == Channel);
        ChannelState& ch = m_state.channel(channel);
        Check(ch.PacketLength >= 8 && ch.PacketLength <= ch.PacketBuffer.size());
        // Touch every byte of the packet so a stale length would show.
        volatile std::uint8_t sum = 0;
        for (std::size_t i = 0; i < ch.PacketLength; ++i)
            sum = static_cast<std::uint8_t>(sum + ch.PacketBuffer[i]);
        return ch;
    }
    HostState& m_state;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static auto state = std::make_unique<HostState>();
    *state = HostState{};
    Handlers handlers(*state);
    Receiver receiver(*state, handlers);
    ChannelState& ch = state->channel(Channel);
    ch.DeviceFound = (data[0] & 1) != 0;

    test::ForEachRecord(
        data, size, 1,
        [&](std::uint8_t head) {
            if (head & 0x80)
                ch.DeviceFound = !ch.DeviceFound;
            if (head & 0x40)
                ch.RxLength = 0;
        },
        [&](std::span<const std::uint8_t> chunk) {
            receiver.ReceiveData(Channel, chunk);
            Check(ch.RxLength <= ch.RxBuffer.size());
            Check(ch.RxLength <= RxDiscardThreshold + RxChunkMax);
            Check(ch.TimeoutTicks == 1000);
        });
    return 0;
}
