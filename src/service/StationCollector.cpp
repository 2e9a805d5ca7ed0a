/*
 * Turns the host's signals and timer ticks into events and whole-station snapshots for the feed. A
 * chip result or a change of a channel's state is pushed as soon as it is seen, while MarkDirty
 * arms a short timer that ends in PublishNow, which rebuilds the snapshot and pushes what the
 * quick paths left out, such as progress. The paths share m_raw, the last look at each channel,
 * and m_sent, the last status pushed, so that a state already sent is not repeated. The steady
 * refresh runs only from the first PublishNow on.
 */
#include "StationCollector.h"

#include "ProductionStats.h"
#include "ProgrammerHost.h"
#include "RecordStore.h"

#include <QStorageInfo>

namespace corvex::service {

namespace {

// Channel numbers start at 1 and the arrays at 0, so channel 1 uses slot 0. There is no range
// check here: 0 would wrap to a huge index, so n has to be checked before.
std::size_t Index(int n) {
    return static_cast<std::size_t>(n - 1);
}

// The step a channel waits on, by its pending-operation code.
QString StepName(std::uint8_t pending) {
    switch (pending) {
    case PendSetup:
        return QStringLiteral("setup");
    case PendMainDown:
        return QStringLiteral("download");
    case PendEepDown:
        return QStringLiteral("eep-download");
    case PendBlank:
        return QStringLiteral("blank");
    case PendErase:
        return QStringLiteral("erase");
    case PendProg:
        return QStringLiteral("program");
    case PendVerify:
        return QStringLiteral("verify");
    case PendProtect:
        return QStringLiteral("protect");
    case PendReadMain:
        return QStringLiteral("read");
    case PendReadInfo:
        return QStringLiteral("read-info");
    case PendEepWrite:
        return QStringLiteral("eep-write");
    case PendEepRead:
        return QStringLiteral("eep-read");
    case PendEepVerify:
        return QStringLiteral("eep-verify");
    case PendStandAlone:
        return QStringLiteral("standalone");
    default:
        return {};
    }
}

CountFigures FromFigures(const records::ProductionStats::Figures& f) {
    return {f.ok, f.ng, f.yield, f.chipsPerHour};
}

// Leaves out the yield and the hourly rate: a rate that moves while no chip is counted reaches
// clients with the next snapshot and causes no counters event.
bool SameCounts(const CountFigures& a, const CountFigures& b) {
    return a.ok == b.ok && a.ng == b.ng;
}

} // namespace

StationCollector::StationCollector(ProgrammerHost& host, records::ProductionStats& stats,
                                   ServiceFeed& feed, QObject* parent)
    : QObject(parent), m_host(host), m_stats(stats), m_feed(feed) {
    // Has to run before a signal arrives, since busy times and the age of the disk reading are
    // both taken from it.
    m_clock.start();
    for (int n = 1; n <= Channels; ++n) {
        m_sent[Index(n)].channel = n;
        m_raw[Index(n)].pending = PendIdle;
    }
    m_publish.setSingleShot(true);
    m_publish.setInterval(PublishIntervalMs);
    connect(&m_publish, &QTimer::timeout, this, &StationCollector::PublishNow);
    // Only set up here; PublishNow starts it. Its tick goes through MarkDirty, so it joins a
    // publish that is already pending instead of adding a second one.
    m_refresh.setInterval(RefreshIntervalMs);
    connect(&m_refresh, &QTimer::timeout, this, &StationCollector::MarkDirty);

    connect(&host, &ProgrammerHost::chipResult, this, &StationCollector::OnChipResult);
    // A channel's state changes with a line of its own (a step begins or ends) or without one
    // (a programmer found or gone, the gauge moving): both are looked at, the line at once.
    connect(&host.log(), &MessageLog::channelLineAppended, this,
            [this](int n, const QString&) { CheckChannel(n); });
    connect(&host.timer(), &QTimer::timeout, this, [this] {
        for (int n = 1; n <= Channels; ++n)
            CheckChannel(n);
    });
    connect(&stats, &records::ProductionStats::changed, this, &StationCollector::MarkDirty);
    connect(&host.jobs(), &JobSession::currentJobChanged, this, &StationCollector::MarkDirty);
}

void StationCollector::setStation(const QString& name, const QString& version) {
    m_station.name = name;
    m_station.version = version;
}

void StationCollector::setRecords(records::RecordStore* store, const QString& target) {
    m_store = store;
    m_station.records = {};
    m_station.records.target = store ? target : QStringLiteral("off");
    if (!store)
        return;
    // A number here marks the backlog as known, and StationNow works it out only when one is set.
    if (target == QLatin1String("postgresql"))
        m_station.records.waiting = 0;
    // The store was opened, or failed to open, before the signals below were connected, so its
    // state at the start has to be asked for.
    m_station.records.writable = store->isOpen();
    m_station.records.writeError = store->isOpen() ? QString() : store->openError();
    connect(store, &records::RecordStore::writeFailed, this, [this](const QString& reason) {
        m_station.records.writable = false;
        m_station.records.writeError = reason;
        MarkDirty();
    });
    connect(store, &records::RecordStore::writeRecovered, this, [this] {
        m_station.records.writable = true;
        m_station.records.writeError.clear();
        MarkDirty();
    });
    connect(store, &records::RecordStore::recordsLost, this, [this](qint64 count) {
        // The signal carries the newly lost records, so they are added up: 3 and then 2 make 5.
        m_station.records.lost += count;
        MarkDirty();
    });
    connect(store, &records::RecordStore::lineUp, this, [this](bool) {
        m_station.records.lineUp = true;
        m_station.records.lineError.clear();
        MarkDirty();
    });
    connect(store, &records::RecordStore::lineDown, this, [this](const QString& reason) {
        m_station.records.lineUp = false;
        m_station.records.lineError = reason;
        MarkDirty();
    });
}

void StationCollector::setDiskPath(const QString& path) {
    m_station.diskPath = path;
    // Makes the next StationNow read the new path at once instead of showing the old disk's figure
    // until DiskRefreshMs has passed.
    m_diskReadAt = -1;
}

StationCollector::Raw StationCollector::RawOf(int n) const {
    const ChannelState& ch = m_host.channel(n);
    Raw raw;
    raw.found = ch.DeviceFound;
    raw.busy = ch.Busy;
    raw.pending = ch.PendingOp;
    raw.standAlone = m_host.standAloneOpen(n);
    const GaugeModel& gauge = m_host.gauge(n);
    // Whole percent, rounded down: position 37 of 150 gives 3700 / 150 = 24. A gauge without a
    // range counts as 0, which also avoids dividing by zero.
    raw.percent = gauge.maximum() > 0 ? gauge.position() * 100 / gauge.maximum() : 0;
    raw.port = m_host.port(n).portName();
    return raw;
}

// The order of the tests decides the tile: a missing programmer hides everything else, work in
// progress hides the last result, and idle is left for a channel that has had no result yet. The
// last result comes from m_last, so that has to be up to date before the call.
ChannelStatus StationCollector::StatusOf(int n, const Raw& raw) const {
    ChannelStatus s;
    s.channel = n;
    s.port = raw.port;
    s.programmer = raw.found ? m_host.chipEvents().programmerOn(raw.port) : QString();
    s.last = m_last[Index(n)];
    s.progressPercent = raw.percent;
    if (!raw.found)
        s.state = TileState::Absent;
    else if (raw.busy)
        s.state = TileState::Working;
    else if (s.last)
        s.state = s.last->ok ? TileState::Ok : TileState::Ng;
    else
        s.state = TileState::Idle;
    if (raw.busy) {
        // Without a known command the operation stays empty, but the step is still shown.
        if (const auto command = m_host.chipEvents().startedCommand(n))
            s.operation = OperatorCommandName(*command);
        s.step = StepName(raw.pending);
    } else if (raw.standAlone) {
        s.operation = OperatorCommandName(OperatorCommand::StandAlone);
    }
    return s;
}

// Compares a fresh look at the channel with the previous one and stops at the first sign that
// there is nothing to tell. It runs for every channel on each host tick, so the usual case, no
// change, ends before a status is built.
void StationCollector::CheckChannel(int n) {
    if (n < 1 || n > Channels)
        return;
    const Raw raw = RawOf(n);
    Raw& before = m_raw[Index(n)];
    if (raw == before)
        return;
    // Set at the first change seen here with the channel busy and kept through later steps, so a
    // duration spans the whole operation and not just its last step.
    auto& since = m_busySince[Index(n)];
    if (raw.busy && !since)
        since = m_clock.elapsed();
    else if (!raw.busy)
        since.reset();
    // Puts the old percent into a copy of the new look: if the two are then equal, as when only 40
    // became 41, nothing but the gauge moved. This has to come before the old look is overwritten
    // below.
    const bool onlyProgress = [&] {
        Raw same = raw;
        same.percent = before.percent;
        return same == before;
    }();
    before = raw;
    MarkDirty();
    if (onlyProgress)
        return; // sent with the next snapshot, not on every step of the gauge
    ChannelStatus status = StatusOf(n, raw);
    if (status.SameState(m_sent[Index(n)]))
        return;
    // Pushed from m_sent because status is empty-handed after the move.
    m_sent[Index(n)] = std::move(status);
    m_feed.Push(m_sent[Index(n)]);
}

void StationCollector::OnChipResult(const ChipEvent& event) {
    const int n = event.channel;
    if (n < 1 || n > Channels)
        return;
    LastResult last;
    last.ok = event.ok;
    last.timeUtc = event.timeUtc;
    last.command = OperatorCommandName(event.command);
    last.message = event.failureLine;
    last.status = event.status;
    // Stored before StatusOf is called below, which takes ok or ng from it.
    m_last[Index(n)] = last;
    // Only on-line results are timed. Without a start time no duration is added; with one, a start
    // at 12000 ms and a result at 14500 ms add 2.5 seconds under the command's name. Clearing the
    // start keeps a second result from counting the same time again.
    if (event.mode == ChipMode::OnLine) {
        auto& since = m_busySince[Index(n)];
        if (since) {
            m_metrics.durations[last.command].Add(static_cast<double>(m_clock.elapsed() - *since) /
                                                  1000.0);
            since.reset();
        }
    }
    m_feed.Push(event);
    // The tile turns ok or ng with the result; a watcher hears of it right after the result.
    ChannelStatus status = StatusOf(n, RawOf(n));
    if (!status.SameState(m_sent[Index(n)])) {
        m_sent[Index(n)] = std::move(status);
        m_feed.Push(m_sent[Index(n)]);
    }
    MarkDirty();
}

Counters StationCollector::CountersNow() const {
    Counters c;
    for (int n = 1; n <= Channels; ++n)
        c.channels[Index(n)] = FromFigures(m_stats.channel(n));
    c.total = FromFigures(m_stats.totals());
    return c;
}

// Starts from the settings and record states kept in m_station and fills in what has to be asked
// for each time. Not const, because it also keeps the disk reading.
StationInfo StationCollector::StationNow() {
    StationInfo info = m_station;
    const JobSession& jobs = m_host.jobs();
    if (const auto job = jobs.currentJob()) {
        info.job = StationJob{job->name, std::nullopt};
        // Until the job is confirmed its name is shown without a digest.
        if (!jobs.confirmationPending())
            info.job->digest = job->digest;
    }
    if (m_providers.jobSigners)
        info.jobSigners = m_providers.jobSigners();
    if (m_store) {
        // With 120 committed and 115 forwarded, 5 are waiting. The forwarded number is read second
        // and may be ahead by then, so the difference is held at 0 or above.
        info.records.committed = m_store->committedSeq();
        if (info.records.waiting)
            info.records.waiting =
                std::max<std::int64_t>(0, info.records.committed - m_store->forwardedSeq());
    }
    if (m_providers.freeDiskBytes) {
        info.freeDiskBytes = m_providers.freeDiskBytes();
        if (m_providers.diskPath) {
            if (QString path = m_providers.diskPath(); !path.isEmpty())
                info.diskPath = std::move(path);
        }
    } else if (!m_station.diskPath.isEmpty()) {
        // statvfs is quick on a local disk but need not be on every tick.
        const qint64 now = m_clock.elapsed();
        // Below zero means not read yet. The time is noted before the reading, so a disk that
        // fails to answer is also left alone for DiskRefreshMs; its free space is then unknown,
        // not 0.
        if (m_diskReadAt < 0 || now - m_diskReadAt >= DiskRefreshMs) {
            m_diskReadAt = now;
            const QStorageInfo storage(m_station.diskPath);
            m_station.freeDiskBytes = storage.isValid() && storage.isReady()
                                          ? std::optional<std::int64_t>(storage.bytesAvailable())
                                          : std::nullopt;
        }
        info.freeDiskBytes = m_station.freeDiskBytes;
    }
    return info;
}

// A running timer is not restarted: changes at 0, 30 and 90 ms share one snapshot at about 100 ms,
// and a steady stream of changes cannot put it off for ever.
void StationCollector::MarkDirty() {
    if (!m_publish.isActive())
        m_publish.start();
}

void StationCollector::PublishNow() {
    // A direct call also covers a publish that was pending, so the timer need not fire for it.
    m_publish.stop();
    if (!m_refresh.isActive())
        m_refresh.start();
    auto snapshot = std::make_shared<StationSnapshot>();
    snapshot->takenUtc = QDateTime::currentDateTimeUtc();
    snapshot->station = StationNow();
    for (int n = 1; n <= Channels; ++n) {
        const Raw raw = RawOf(n);
        // Later calls of CheckChannel compare with this look, so what is handled here does not
        // count as a change again.
        m_raw[Index(n)] = raw;
        ChannelStatus status = StatusOf(n, raw);
        ChannelStatus& sent = m_sent[Index(n)];
        // Progress is compared on its own here, which is how gauge steps held back by CheckChannel
        // reach the event stream, at most one per channel and publish.
        if (!status.SameState(sent) || status.progressPercent != sent.progressPercent) {
            sent = status;
            m_feed.Push(status);
        }
        snapshot->channels[Index(n)] = std::move(status);
    }
    snapshot->counters = CountersNow();
    const Counters& c = snapshot->counters;
    // While nothing has been sent this is true at once, so the loop below never reads an empty
    // m_sentCounters. It also stops at the first channel that differs.
    bool countersChanged = !m_sentCounters || !SameCounts(c.total, m_sentCounters->total);
    for (int n = 1; n <= Channels && !countersChanged; ++n)
        countersChanged = !SameCounts(c.channels[Index(n)], m_sentCounters->channels[Index(n)]);
    if (countersChanged) {
        m_sentCounters = c;
        m_feed.Push(c);
    }
    m_metrics.spoolBytes = m_host.log().spoolBytes();
    snapshot->metrics = m_metrics;
    // Handed over last: from here on the server thread may read the snapshot, so nothing may
    // change it any more.
    m_feed.Publish(std::move(snapshot));
}

} // namespace corvex::service
