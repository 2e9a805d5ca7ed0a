// Shared fixture of the packet-builder tests: one host state with the start-up setup values, a
// seeded generator and an open in-memory port on channel 1 whose written frames are decoded back
// into packets. The CRC and the framing are recomputed here from their definitions so that a
// wrong constant in the production code cannot agree with itself.
#pragma once

#include "WireReference.h"

#include "ChannelState.h"
#include "Images.h"
#include "MemoryPort.h"
#include "Packets.h"
#include "Random.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace corvex::test {

inline std::uint16_t RefSum(const std::uint8_t* data, std::size_t count) {
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum = static_cast<std::uint16_t>(sum + data[i]);
    return sum;
}

inline std::uint16_t Get16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

inline std::uint32_t Get32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Undoes SLIP framing of exactly one frame: 0xC0, escaped bytes, 0xC0, five 0xFF.
inline Bytes Unframe(const QByteArray& frame) {
    Bytes packet;
    EXPECT_GE(frame.size(), 7);
    if (frame.size() < 7)
        return packet;
    EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0xC0);
    const qsizetype end = frame.size() - 6;
    EXPECT_EQ(static_cast<std::uint8_t>(frame[end]), 0xC0);
    for (qsizetype i = end + 1; i < frame.size(); ++i)
        EXPECT_EQ(static_cast<std::uint8_t>(frame[i]), 0xFF);
    for (qsizetype i = 1; i < end; ++i) {
        const auto b = static_cast<std::uint8_t>(frame[i]);
        EXPECT_NE(b, 0xC0) << "unescaped END inside the frame at " << i;
        if (b != 0xDB) {
            packet.push_back(b);
            continue;
        }
        const auto next = static_cast<std::uint8_t>(frame[++i]);
        EXPECT_TRUE(next == 0xDC || next == 0xDD);
        packet.push_back(next == 0xDC ? 0xC0 : 0xDB);
    }
    return packet;
}

class BuilderFixture : public ::testing::Test {
protected:
    BuilderFixture() {
        state.Setup = SetupValues::StartValues();
        for (int n = 1; n <= ChannelCount; ++n) {
            ports[static_cast<std::size_t>(n - 1)] = std::make_unique<MemoryPort>();
            ports[static_cast<std::size_t>(n - 1)]->open();
            state.channel(n).Port = ports[static_cast<std::size_t>(n - 1)].get();
        }
    }

    MemoryPort& port(int n) { return *ports[static_cast<std::size_t>(n - 1)]; }

    // The one frame channel n wrote since the last call, unframed, with its CRC checked.
    Bytes Sent(int n = 1) {
        const Bytes packet = Unframe(port(n).takeWritten());
        EXPECT_GE(packet.size(), 10u);
        if (packet.size() >= 10) {
            EXPECT_EQ(Get16(packet, packet.size() - 2), RefCrc(packet.data(), packet.size() - 2))
                << "packet CRC";
        }
        return packet;
    }

    HostState state;
    Images images;
    Random random{12345};
    ProtocolKeys keys;
    PacketBuilder builder{state, images, random, keys};
    std::array<std::unique_ptr<MemoryPort>, ChannelCount> ports;
};

} // namespace corvex::test
