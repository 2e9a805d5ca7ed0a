// The message log's own cost, to set against the goal of a few microseconds per line:
//  - one channel line (time text, prefix, memory, the line written to the spool file), with a
//    spool and, for comparison, in memory only. There is no event loop here, so every line is
//    written on its own: the upper bound, as the program writes the lines of one event loop
//    turn together;
//  - a log file copied from a spool of N lines (the production log at the 2,000th result of a
//    long run holds the whole log), as the message log file at close and the production logs
//    are written.
// The spool lives in a temporary folder.
#include "MessageLog.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace corvex;

namespace {

const QString StepText = QStringLiteral("Do Main Flash Programming....");
// A spool is restarted after this many lines, so a long run does not fill the disk.
constexpr int LinesPerSpool = 1000000;

void BM_ChannelLine(benchmark::State& state) {
    const bool spooled = state.range(0) != 0;
    QTemporaryDir dir;
    MessageLog log;
    if (spooled && !log.OpenSpool(dir.filePath(QStringLiteral("spool")))) {
        state.SkipWithError("no spool");
        return;
    }
    int lines = 0;
    for (auto _ : state) {
        log.ChannelMsg(2, StepText);
        if (++lines == LinesPerSpool) {
            state.PauseTiming();
            log.Clear();
            lines = 0;
            state.ResumeTiming();
        }
    }
    state.SetLabel(spooled ? "spool" : "memory only");
}
BENCHMARK(BM_ChannelLine)->Arg(1)->Arg(0);

void BM_LogFileFromSpool(benchmark::State& state) {
    QTemporaryDir dir;
    MessageLog log;
    if (!log.OpenSpool(dir.filePath(QStringLiteral("spool")))) {
        state.SkipWithError("no spool");
        return;
    }
    for (int i = 0; i < state.range(0); ++i)
        log.ChannelMsg(i % 4 + 1, StepText);
    const QString path = dir.filePath(QStringLiteral("RuzUDi_bench.log"));
    for (auto _ : state) {
        if (!log.SaveToFile(path)) {
            state.SkipWithError("could not write the file");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * log.Snapshot().size());
}
// 14,000 lines: 2,000 results; 1,400,000 lines: 200,000 results.
BENCHMARK(BM_LogFileFromSpool)->Arg(14000)->Arg(1400000)->Unit(benchmark::kMillisecond);

} // namespace
