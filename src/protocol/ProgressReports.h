// The programmers' progress reports in stand-alone mode: each programming step shown on the
// channel's gauge and log line, every chip result counted per channel and over all channels,
// the running totals written to the log, and a production log file in the start-up directory
// after every 2,000 results. A production log holds the log's lines since the previous one, so
// that the logs of a long run hold its log once and take disk space in step with the work; the
// settings can ask for the whole log in each instead. A production log that cannot be written is
// reported in an error box once the receive path has returned, so that no modal box holds up the
// programmers' data.
#pragma once

#include "ChannelState.h"
#include "MessageLog.h"
#include "StorageSettings.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

namespace corvex {

class Prompt;

// Results between two production-log saves.
inline constexpr std::uint32_t ResultsPerProductionLog = 2000;

class ProgressReports {
public:
    ProgressReports(HostState& state, MessageLog& log, Prompt& prompt,
                    QString startupDirectory = {});

    void setStartupDirectory(const QString& directory) { m_startupDirectory = directory; }
    void setProductionLogHolds(ProductionLogHolds holds) { m_holds = holds; }
    ProductionLogHolds productionLogHolds() const { return m_holds; }
    const QString& startupDirectory() const { return m_startupDirectory; }

    // Shows the report in the channel's PacketBuffer. Only the eight header bytes are read, and
    // only when they add up to 0 modulo 256. Never changes the channel's pending operation,
    // busy state or time-out.
    void HandleProgressReport(int channel);
    // Counts one chip result of any channel, writes the totals line and saves the production
    // log when its turn has come.
    void RecordResult();

    // Called for every chip result a programmer reports (good or failed), after it was counted,
    // logged and, on its turn, saved to the production log.
    void setOnResult(std::function<void(int channel, bool good)> f) { m_onResult = std::move(f); }

    // The channel line that shows a chip result: "Progrmming Completed : ", with the channel's
    // success suffix for a good chip.
    static QString CompletedLine(int channel, bool good);

    // Path of the last production log written (or attempted), empty before the first.
    const QString& lastProductionLog() const { return m_lastProductionLog; }

private:
    void SaveProductionLog();

    HostState& m_state;
    MessageLog& m_log;
    Prompt& m_prompt;
    QString m_startupDirectory;
    QString m_lastProductionLog;
    ProductionLogHolds m_holds = ProductionLogHolds::SincePrevious;
    // Where the next production log starts: the end of the last one written or being written.
    LogMark m_nextFrom;
    // Counts the production logs begun, so that a failed one gives its lines to the next only
    // when no later one has begun meanwhile.
    quint64 m_saves = 0;
    std::function<void(int, bool)> m_onResult;
    // Holds the error boxes that wait for the receive path to return; they go with this object.
    QObject m_boxes;
};

} // namespace corvex
