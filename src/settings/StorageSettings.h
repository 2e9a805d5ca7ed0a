// How the program treats the disk over months of production, from the program's settings file:
// what a production log holds, when old logs are compressed or deleted ([Logs]), and the free
// space below which the program warns and below which it starts no chip command ([Disk]).
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace corvex {

// What each production log holds.
enum class ProductionLogHolds {
    // The message-log lines since the previous production log (the first one: since the start):
    // the production logs of a run together hold the log once, and disk use grows with the run.
    SincePrevious,
    // The whole message log so far in every production log.
    Whole,
};

struct LogKeeping {
    ProductionLogHolds productionLogHolds = ProductionLogHolds::SincePrevious;
    // Production logs and message log files older than this many days are compressed.
    int compressAfterDays = 7;
    // Older than this many days they are deleted; never when unset.
    std::optional<int> deleteAfterDays;
};

struct DiskLevels {
    // Free space, in MB, below which the program warns.
    qint64 warnFreeMB = 2000;
    // Free space, in MB, below which no new chip command starts.
    qint64 stopFreeMB = 300;
};

struct StorageSettings {
    LogKeeping logs;
    DiskLevels disk;
    // One line naming the values of the wrong shape (their defaults are used); empty when none.
    QString problem;

    // [Logs] ProductionLogHolds (since-previous or whole), CompressAfterDays, DeleteAfterDays;
    // [Disk] WarnFreeMB, StopFreeMB.
    static StorageSettings FromSettings();
};

} // namespace corvex
