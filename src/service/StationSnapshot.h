// What the station service shows, as plain values: the station, its four channels, the
// production counters and the figures behind /metrics. The GUI thread fills these from the host
// core and hands them over as immutable copies; the server thread only reads them, so no client
// ever reaches a host object and no lock is held while a client is served.
#pragma once

#include "ChipEvent.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace corvex::service {

inline constexpr int Channels = 4;

// What a channel's tile shows (its data-state attribute on the status page).
enum class TileState { Idle, Working, Ok, Ng, Absent };
QString TileStateName(TileState state);

struct LastResult {
    bool ok = false;
    QDateTime timeUtc;
    QString command;
    // The line the channel showed for a failure; empty for a success.
    QString message;
    std::optional<std::uint8_t> status;
};

struct ChannelStatus {
    int channel = 0;
    QString programmer;
    QString port;
    TileState state = TileState::Absent;
    // The command the channel runs ("auto", "standalone", ...) and the step it waits on
    // ("blank", "program", ...); empty while idle.
    QString operation;
    QString step;
    int progressPercent = 0;
    std::optional<LastResult> last;

    // Whether a watcher of the channel would see a change (the progress is followed apart).
    bool SameState(const ChannelStatus& other) const {
        return state == other.state && operation == other.operation && step == other.step &&
               programmer == other.programmer && port == other.port;
    }
};

struct CountFigures {
    std::uint64_t ok = 0;
    std::uint64_t ng = 0;
    std::optional<double> yield;
    double chipsPerHour = 0;
};

struct Counters {
    std::array<CountFigures, Channels> channels;
    CountFigures total;
};

// The records and the line database, as far as the station knows them.
struct RecordsState {
    // "off", "sqlite" or "postgresql".
    QString target = QStringLiteral("off");
    std::int64_t committed = 0;
    // Whether chip results are kept: the local file opened and its last write went through
    // (nullopt while records are off), and why not.
    std::optional<bool> writable;
    QString writeError;
    // Records of this run that never reached the local file.
    std::int64_t lost = 0;
    // Records in the local file that the line database does not hold yet (PostgreSQL only).
    std::optional<std::int64_t> waiting;
    // Whether the line database answers (PostgreSQL only), and why not.
    std::optional<bool> lineUp;
    QString lineError;
};

struct StationJob {
    QString name;
    // Nullopt while the operator has still to confirm it: its digits are typed from the work
    // order, so the station does not show them first.
    std::optional<QString> digest;
};

struct StationInfo {
    QString name;
    QString version;
    // The open job while it is unchanged; nullopt when there is none.
    std::optional<StationJob> job;
    // Who signed the open job; nullopt where the program does not know signers.
    std::optional<QStringList> jobSigners;
    RecordsState records;
    // Free bytes on the disk that holds the logs and records; nullopt when unknown.
    std::optional<std::int64_t> freeDiskBytes;
    QString diskPath;
};

// Operation durations by command, in seconds, as a Prometheus histogram.
struct DurationHistogram {
    // Upper bounds of the buckets (the +Inf bucket is count).
    static const std::vector<double>& Bounds();
    std::vector<std::uint64_t> buckets = std::vector<std::uint64_t>(Bounds().size());
    std::uint64_t count = 0;
    double sum = 0;
    void Add(double seconds);
};

struct MetricsFigures {
    std::map<QString, DurationHistogram> durations;
    std::int64_t spoolBytes = 0;
};

struct StationSnapshot {
    QDateTime takenUtc;
    StationInfo station;
    std::array<ChannelStatus, Channels> channels;
    Counters counters;
    MetricsFigures metrics;
};
using SnapshotPtr = std::shared_ptr<const StationSnapshot>;

} // namespace corvex::service
