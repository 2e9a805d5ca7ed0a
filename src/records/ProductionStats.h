// The figures of the "Production" page: per channel the programmer, good and failed chips,
// yield, chips per hour over the last ten minutes and the last result with its time, the totals
// over the channels, and good and failed chips per ten-minute bucket over the last shift.
// Counted from the chips programmed (Auto, Prog and stand-alone results) of this session; the
// buckets also from the records of earlier sessions. Every update is a few counter steps, so
// following 2,000 results a second costs little whether the page is shown or not.
#pragma once

#include "ChipEvent.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace corvex::records {

// Good and failed chips in the bucket that starts at start (UTC).
struct BucketCount {
    QDateTime start;
    std::uint64_t ok = 0;
    std::uint64_t ng = 0;
};

class ProductionStats : public QObject {
    Q_OBJECT
public:
    static constexpr int Channels = 4;
    static constexpr int BucketSeconds = 600;
    static constexpr int ShiftBuckets = 48; // eight hours
    static constexpr int RateWindowSeconds = 600;

    struct Figures {
        QString programmer;
        QString port;
        std::uint64_t ok = 0;
        std::uint64_t ng = 0;
        // Good chips per chip, nullopt before the first chip.
        std::optional<double> yield;
        double chipsPerHour = 0;
        std::optional<bool> lastOk;
        QDateTime lastTime;
    };

    explicit ProductionStats(QObject* parent = nullptr);

    // Where "now" comes from (tests may fix it).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

    // Counts a chip result (results of other commands are not chips programmed).
    void Add(const ChipEvent& event);
    // Adds the buckets of earlier sessions, as the records hold them.
    void AddHistory(const QList<BucketCount>& buckets);

    // Channel n (1..4), or the totals over all channels.
    Figures channel(int n) const;
    Figures totals() const;
    // The last shift's buckets, oldest first, the current one last (ShiftBuckets of them).
    QList<BucketCount> buckets() const;

    const QString& jobName() const { return m_jobName; }
    void setJobName(const QString& name);

    // Where the records go and whether they can be kept there, in one line for the page; ok is
    // false while something is wrong with them.
    const QString& recordsState() const { return m_recordsState; }
    bool recordsOk() const { return m_recordsOk; }
    void setRecordsState(const QString& text, bool ok);

    // The start of the bucket that holds the time.
    static QDateTime BucketStart(const QDateTime& time);

signals:
    void changed();

private:
    struct ChannelCounts {
        QString programmer;
        QString port;
        std::uint64_t ok = 0;
        std::uint64_t ng = 0;
        std::optional<bool> lastOk;
        QDateTime lastTime;
        // Chips per second of the last RateWindowSeconds, by the second they fell in.
        std::array<std::uint32_t, RateWindowSeconds> perSecond{};
        std::array<std::int64_t, RateWindowSeconds> secondOf{};
    };

    double ChipsPerHour(const ChannelCounts& c, std::int64_t nowSecond) const;
    void Prune(std::int64_t currentBucket);

    std::function<QDateTime()> m_clock;
    std::array<ChannelCounts, Channels> m_channels;
    // Bucket number (seconds since the epoch / BucketSeconds) -> good, failed.
    std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> m_buckets;
    QString m_jobName;
    QString m_recordsState;
    bool m_recordsOk = true;
};

} // namespace corvex::records
