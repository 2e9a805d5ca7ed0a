// Host-side cost of one block on the programmer link, to set against its time on the wire
// (1,000,000 baud, 8N2: 11 bits per byte, so a 4,186-byte packet frames to about 46 ms):
//  - building, CRC-ing and SLIP-encoding a 4,186-byte CmdProgData packet and handing it to a port;
//  - receiving a 4,106-byte read answer through the receive path in 2,048-byte chunks.
// Each runs on ordinary image data and on data made entirely of bytes that must be escaped.
#include "Framing.h"
#include "Images.h"
#include "Packets.h"
#include "Random.h"
#include "Receiver.h"
#include "SerialPort.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <random>
#include <vector>

using namespace corvex;

namespace {

// A port that accepts every frame and drops it, so only the host's own work is measured.
class NullPort : public SerialPort {
public:
    QString portName() const override { return QStringLiteral("NULL"); }
    void setPortName(const QString&) override {}
    bool open() override { return true; }
    bool isOpen() const override { return true; }
    void close() override {}
    bool write(std::span<const std::uint8_t> block) override {
        benchmark::DoNotOptimize(block.data());
        bytes += block.size();
        return true;
    }
    std::size_t bytes = 0;
};

class CountingHandlers : public PacketHandlers {
public:
    void HandleProgressReport(int) override {}
    void HandleProbeAnswer(int) override {}
    void DispatchAnswer(int, std::uint8_t status) override {
        ++answers;
        lastStatus = status;
    }
    std::size_t answers = 0;
    std::uint8_t lastStatus = 0xFF;
};

enum class Data { Ordinary, AllEscaped };

void FillImage(std::vector<std::uint8_t>& image, Data data) {
    std::mt19937 gen(1);
    for (std::uint8_t& b : image)
        b = data == Data::AllEscaped ? 0xC0 : static_cast<std::uint8_t>(gen());
}

void BM_SendProgData(benchmark::State& st) {
    const auto data = static_cast<Data>(st.range(0));
    auto state = std::make_unique<HostState>();
    state->Setup = SetupValues::StartValues();
    auto images = std::make_unique<Images>();
    FillImage(images->Main, data);
    Random random(1);
    const ProtocolKeys keys;
    PacketBuilder builder(*state, *images, random, keys);
    NullPort port;
    state->channel(1).Port = &port;
    std::uint16_t block = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(builder.SendProgData(1, CmdProgData, block));
        block = static_cast<std::uint16_t>((block + 4) % 64);
    }
    st.counters["frame_bytes"] =
        static_cast<double>(port.bytes) / static_cast<double>(st.iterations());
    // Wire time of one frame in microseconds: 11 bits per byte at 1,000,000 baud.
    st.counters["wire_us"] =
        static_cast<double>(port.bytes) * 11.0 / static_cast<double>(st.iterations());
}
BENCHMARK(BM_SendProgData)->Arg(0)->Arg(1)->ArgNames({"escaped"})->Unit(benchmark::kMicrosecond);

// The framed 4,106-byte answer to a read request: header, 4,096 data bytes, CRC.
std::vector<std::uint8_t> ReadAnswerFrame(Data data) {
    std::vector<std::uint8_t> packet(4106);
    packet[0] = 0x9B;
    packet[3] = 0x45;
    packet[6] = 0x00;
    packet[7] = 0x10;
    std::vector<std::uint8_t> payload(4096);
    FillImage(payload, data);
    std::copy(payload.begin(), payload.end(), packet.begin() + 8);
    const std::uint16_t crc = CalcCrc16(packet, 0, 4103);
    packet[4104] = static_cast<std::uint8_t>(crc);
    packet[4105] = static_cast<std::uint8_t>(crc >> 8);
    std::vector<std::uint8_t> frame(2 * packet.size() + 7);
    frame.resize(SlipEncode(packet, frame));
    return frame;
}

void BM_ReceiveReadAnswer(benchmark::State& st) {
    const auto data = static_cast<Data>(st.range(0));
    auto state = std::make_unique<HostState>();
    state->channel(1).DeviceFound = true;
    CountingHandlers handlers;
    Receiver receiver(*state, handlers);
    const std::vector<std::uint8_t> frame = ReadAnswerFrame(data);
    for (auto _ : st) {
        for (std::size_t at = 0; at < frame.size(); at += RxChunkMax) {
            const std::size_t n = std::min(RxChunkMax, frame.size() - at);
            receiver.ReceiveData(1, std::span(frame.data() + at, n));
        }
    }
    if (handlers.answers != static_cast<std::size_t>(st.iterations()) || handlers.lastStatus != 0)
        st.SkipWithError("the answer did not come through");
    st.counters["frame_bytes"] = static_cast<double>(frame.size());
    st.counters["wire_us"] = static_cast<double>(frame.size()) * 11.0;
}
BENCHMARK(BM_ReceiveReadAnswer)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"escaped"})
    ->Unit(benchmark::kMicrosecond);

} // namespace
