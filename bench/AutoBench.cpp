// The automatic sequence (blank check, program 64 KB, verify) on four simulated programmer units
// in the same process, whole, as the operator starts it.
//  - Instant units: the process's CPU time per channel per 4 KB block. The units run in this
//    process too, so the unit models are then run alone on the same traffic and their share is
//    taken off: host_us_per_ch_block is the host with the in-memory ports and the event loop.
//  - Units paced at the line rate (1,000,000 baud 8N2, 11 bits per byte): the sequence's wall
//    time against the wire time of the bytes each channel moved in both directions. The four
//    lines run side by side, so the wire time is that of the busiest channel. The count of 10 ms
//    timer ticks per 10 ms of wall time shows whether the window's timer keeps ticking while the
//    four channels transfer (1.0 when no tick is lost).
#include "HostRig.h"

#include "ProgrammerHost.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <ctime>

using namespace corvex;
using namespace hostrig;

namespace {

constexpr int Channels = 4;
constexpr int BlocksPerChannel = 16;   // 64 KB in 4 KB blocks
constexpr double WireUsPerByte = 11.0; // 1,000,000 baud, 8 data bits, 2 stop bits, start bit
constexpr double TickMs = 10.0;

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Blank chips and an empty record on every unit, so each run does the same work.
void FreshChips(Rig& rig) {
    for (int k = 1; k <= rig.provider.unitCount(); ++k) {
        rig.model(k).chip().reset(sim::ChipState::Blank);
        rig.model(k).clearRecord();
    }
}

void BM_AutoFourChannelsInstant(benchmark::State& state) {
    Rig rig(Channels);
    if (!rig.Start() || !rig.LoadImage(RandomBytes(FlashBytes, 7))) {
        state.SkipWithError("start-up failed");
        return;
    }
    // What the host wrote to each unit during one run, to measure the units' share afterwards.
    std::array<QByteArray, Channels> written;
    for (int k = 1; k <= Channels; ++k) {
        QObject::connect(&rig.unit(k).devicePort(), &SerialPort::dataReceived,
                         [&written, k](const QByteArray& chunk) {
                             written[static_cast<std::size_t>(k - 1)] += chunk;
                         });
    }
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FreshChips(rig);
        for (auto& bytes : written)
            bytes.clear();
        const std::uint32_t counted = rig.host.state().OnlineCounter;
        state.ResumeTiming();
        const double before = ProcessCpuSeconds();
        rig.commands.AutoSpdBtnClick();
        if (!rig.WaitIdle()) {
            state.SkipWithError("Auto did not finish");
            return;
        }
        cpu += ProcessCpuSeconds() - before;
        if (rig.host.state().OnlineCounter != counted + Channels) {
            state.SkipWithError("a channel failed");
            return;
        }
    }
    // The unit models alone on the last run's traffic: their CPU time is not the host's.
    constexpr int Replays = 20;
    const double before = ProcessCpuSeconds();
    for (int r = 0; r < Replays; ++r) {
        for (const QByteArray& bytes : written) {
            sim::ProgrammerModel model;
            model.receive(bytes);
            benchmark::DoNotOptimize(model.takeAllOutput());
        }
    }
    const double unitsPerRun = (ProcessCpuSeconds() - before) / Replays;

    const auto runs = static_cast<double>(state.iterations());
    const double blocks = runs * Channels * BlocksPerChannel;
    state.counters["cpu_ms_per_auto"] = cpu * 1e3 / runs;
    state.counters["cpu_us_per_ch_block"] = cpu * 1e6 / blocks;
    state.counters["units_us_per_ch_block"] = unitsPerRun * runs * 1e6 / blocks;
    state.counters["host_us_per_ch_block"] = (cpu - unitsPerRun * runs) * 1e6 / blocks;
}
BENCHMARK(BM_AutoFourChannelsInstant)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AutoPaced(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    sim::SimKnobs knobs;
    knobs.pacing = true;
    Rig rig(channels, knobs);
    if (!rig.Start() || !rig.LoadImage(RandomBytes(FlashBytes, 7))) {
        state.SkipWithError("start-up failed");
        return;
    }
    // Bytes on each line, both directions: what reached the unit and what it sent.
    std::vector<qint64> lineBytes(static_cast<std::size_t>(channels), 0);
    for (int k = 1; k <= channels; ++k) {
        auto& bytes = lineBytes[static_cast<std::size_t>(k - 1)];
        QObject::connect(&rig.unit(k).devicePort(), &SerialPort::dataReceived,
                         [&bytes](const QByteArray& chunk) { bytes += chunk.size(); });
        QObject::connect(&rig.unit(k), &sim::UnitRunner::sent,
                         [&bytes](const QByteArray& chunk) { bytes += chunk.size(); });
    }
    qint64 ticks = 0;
    QObject::connect(&rig.host.timer(), &QTimer::timeout, [&ticks] { ++ticks; });
    // The sequence is over when its last channel ends, not when the polling loop notices.
    QElapsedTimer wall;
    qint64 lastEndNs = 0;
    QObject::connect(&rig.host, &ProgrammerHost::channelEnded,
                     [&](int, bool) { lastEndNs = wall.nsecsElapsed(); });

    double wallMs = 0;
    double wireMs = 0;
    double tickedMs = 0;
    qint64 totalTicks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FreshChips(rig);
        std::fill(lineBytes.begin(), lineBytes.end(), 0);
        const std::uint32_t counted = rig.host.state().OnlineCounter;
        state.ResumeTiming();
        ticks = 0;
        wall.start();
        rig.commands.AutoSpdBtnClick();
        if (!rig.WaitIdle(60000)) {
            state.SkipWithError("Auto did not finish");
            return;
        }
        tickedMs += static_cast<double>(wall.nsecsElapsed()) * 1e-6;
        wallMs += static_cast<double>(lastEndNs) * 1e-6;
        totalTicks += ticks;
        if (rig.host.state().OnlineCounter != counted + static_cast<std::uint32_t>(channels)) {
            state.SkipWithError("a channel failed");
            return;
        }
        const qint64 busiest = *std::max_element(lineBytes.begin(), lineBytes.end());
        wireMs += static_cast<double>(busiest) * WireUsPerByte * 1e-3;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["wall_ms"] = wallMs / runs;
    state.counters["wire_ms"] = wireMs / runs;
    state.counters["wall_over_wire"] = wallMs / wireMs;
    state.counters["ticks_per_10ms"] = static_cast<double>(totalTicks) / (tickedMs / TickMs);
}
BENCHMARK(BM_AutoPaced)
    ->ArgName("channels")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

} // namespace
