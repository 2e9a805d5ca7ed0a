/*
 * Tallies chip results per channel and per ten-minute bucket, and works out yields and rates only
 * when they are asked for. Add feeds three stores from one event: the channel's running counts,
 * its ring of per-second counts and the shared bucket map. AddHistory feeds only the map, so
 * earlier sessions show in buckets() but not in channel() or totals(). Both prune the map against
 * the clock, which the reading methods also use to place their windows.
 */
#include "ProductionStats.h"

namespace corvex::records {

namespace {

constexpr double SecondsPerHour = 3600.0;

// Second 1250 gives bucket 2; second -1 gives -((1 + 599) / 600) = -1, the bucket that starts at
// -600.
std::int64_t BucketOf(const QDateTime& time) {
    const std::int64_t seconds = time.toSecsSinceEpoch();
    // Floor division, so that a time before the epoch still lands in its own bucket.
    return seconds >= 0 ? seconds / ProductionStats::BucketSeconds
                        : -((-seconds + ProductionStats::BucketSeconds - 1) /
                            ProductionStats::BucketSeconds);
}

QDateTime StartOf(std::int64_t bucket) {
    return QDateTime::fromSecsSinceEpoch(bucket * ProductionStats::BucketSeconds, Qt::UTC);
}

} // namespace

ProductionStats::ProductionStats(QObject* parent)
    : QObject(parent), m_clock([] { return QDateTime::currentDateTimeUtc(); }) {}

QDateTime ProductionStats::BucketStart(const QDateTime& time) {
    return StartOf(BucketOf(time));
}

void ProductionStats::Add(const ChipEvent& event) {
    if (event.channel < 1 || event.channel > Channels || !ProgramsChips(event.command))
        return;
    ChannelCounts& c = m_channels[static_cast<std::size_t>(event.channel - 1)];
    c.port = event.port;
    // An event without a programmer name leaves the last known one in place, while the port is
    // replaced each time.
    if (!event.programmer.isEmpty())
        c.programmer = event.programmer;
    ++(event.ok ? c.ok : c.ng);
    c.lastOk = event.ok;
    c.lastTime = event.timeUtc;

    const std::int64_t second = event.timeUtc.toSecsSinceEpoch();
    // The second modulo keeps the index within 0 to 599 for times before the epoch too, where %
    // gives a negative remainder.
    const auto slot = static_cast<std::size_t>(((second % RateWindowSeconds) + RateWindowSeconds) %
                                               RateWindowSeconds);
    // Seconds 600 apart share a slot, so a count left from another second is cleared before this
    // chip is added.
    if (c.secondOf[slot] != second) {
        c.secondOf[slot] = second;
        c.perSecond[slot] = 0;
    }
    ++c.perSecond[slot];

    const std::int64_t bucket = BucketOf(event.timeUtc);
    auto& counts = m_buckets[bucket];
    ++(event.ok ? counts.first : counts.second);
    // Pruning after the insert drops a result older than the shift from the buckets at once,
    // though the channel's counts keep it.
    Prune(BucketOf(m_clock()));
    emit changed();
}

void ProductionStats::AddHistory(const QList<BucketCount>& buckets) {
    for (const BucketCount& b : buckets) {
        // Counts are added to what the bucket already holds, so passing the same history twice
        // doubles it.
        auto& counts = m_buckets[BucketOf(b.start)];
        counts.first += b.ok;
        counts.second += b.ng;
    }
    Prune(BucketOf(m_clock()));
    emit changed();
}

void ProductionStats::setRecordsState(const QString& text, bool ok) {
    if (text == m_recordsState && ok == m_recordsOk)
        return;
    m_recordsState = text;
    m_recordsOk = ok;
    emit changed();
}

void ProductionStats::setJobName(const QString& name) {
    m_jobName = name;
    emit changed();
}

void ProductionStats::Prune(std::int64_t currentBucket) {
    // With current bucket 100 the oldest kept is 53, which leaves 48 buckets including the current
    // one.
    const std::int64_t oldest = currentBucket - ShiftBuckets + 1;
    m_buckets.erase(m_buckets.begin(), m_buckets.lower_bound(oldest));
}

double ProductionStats::ChipsPerHour(const ChannelCounts& c, std::int64_t nowSecond) const {
    std::uint64_t chips = 0;
    for (std::size_t i = 0; i < c.perSecond.size(); ++i) {
        const std::int64_t age = nowSecond - c.secondOf[i];
        // Slots are not cleared as time passes, so the age check is what leaves out old counts,
        // and seconds ahead of the clock.
        if (age >= 0 && age < RateWindowSeconds)
            chips += c.perSecond[i];
    }
    // The divisor is the full window even early in a session: 10 chips in the first minute give 10
    // * 3600 / 600 = 60 per hour.
    return static_cast<double>(chips) * SecondsPerHour / RateWindowSeconds;
}

ProductionStats::Figures ProductionStats::channel(int n) const {
    Figures f;
    if (n < 1 || n > Channels)
        return f;
    const ChannelCounts& c = m_channels[static_cast<std::size_t>(n - 1)];
    f.programmer = c.programmer;
    f.port = c.port;
    f.ok = c.ok;
    f.ng = c.ng;
    if (c.ok + c.ng > 0)
        f.yield = static_cast<double>(c.ok) / static_cast<double>(c.ok + c.ng);
    f.chipsPerHour = ChipsPerHour(c, m_clock().toSecsSinceEpoch());
    f.lastOk = c.lastOk;
    f.lastTime = c.lastTime;
    return f;
}

ProductionStats::Figures ProductionStats::totals() const {
    Figures t;
    for (int n = 1; n <= Channels; ++n) {
        const Figures f = channel(n);
        t.ok += f.ok;
        t.ng += f.ng;
        t.chipsPerHour += f.chipsPerHour;
        // On equal times the higher channel number supplies the last result.
        if (f.lastTime.isValid() && (!t.lastTime.isValid() || f.lastTime >= t.lastTime)) {
            t.lastTime = f.lastTime;
            t.lastOk = f.lastOk;
        }
    }
    // Yield comes from the summed counts, so busy channels weigh more than in an average of
    // channel yields.
    if (t.ok + t.ng > 0)
        t.yield = static_cast<double>(t.ok) / static_cast<double>(t.ok + t.ng);
    return t;
}

QList<BucketCount> ProductionStats::buckets() const {
    const std::int64_t current = BucketOf(m_clock());
    QList<BucketCount> list;
    list.reserve(ShiftBuckets);
    for (std::int64_t b = current - ShiftBuckets + 1; b <= current; ++b) {
        BucketCount count;
        count.start = StartOf(b);
        // Looking up with find keeps this const and leaves empty buckets at zero, so the list has
        // no gaps.
        if (const auto it = m_buckets.find(b); it != m_buckets.end()) {
            count.ok = it->second.first;
            count.ng = it->second.second;
        }
        list.append(count);
    }
    return list;
}

} // namespace corvex::records
