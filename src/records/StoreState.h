// What the record store's three threads share: the queue of events the GUI thread hands in,
// and how far the writer (local file) and the forwarder (line database) have come. Guarded by
// one mutex; the condition variable wakes those who wait for a flush or for forwarding.
#pragma once

#include "ChipEvent.h"

#include <QDateTime>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace corvex::records {

struct StoreState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ChipEvent> queue;
    // Whether the writer has been asked to drain the queue and has not taken it yet.
    bool drainPosted = false;
    std::uint64_t enqueued = 0;
    std::uint64_t written = 0;
    std::int64_t committedSeq = 0;
    std::int64_t forwardedSeq = 0;
};

// A good chip whose serial number a good record of the store already holds.
struct DuplicateSerial {
    int channel = 0;
    QString serial;
    QString earlierStation;
    QDateTime earlierTime;
};

} // namespace corvex::records

Q_DECLARE_METATYPE(corvex::records::DuplicateSerial)
