// Follows the host core on the GUI thread and tells the station service what it needs: every
// chip result and every change of a channel's state as an event the moment the core announces
// it, and a snapshot of the whole station at most every PublishIntervalMs while something
// changed (and at least once a second, for the rates and the free disk space). Each result costs
// a copy of its event and a few comparisons here; everything a client asks for is worked out on
// the server thread from what was handed over.
#pragma once

#include "ServiceFeed.h"
#include "StationSnapshot.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <array>
#include <functional>

namespace corvex {
class ProgrammerHost;
}
namespace corvex::records {
class ProductionStats;
class RecordStore;
} // namespace corvex::records

namespace corvex::service {

// Where the station's figures that the host core does not hold come from. Each may be left
// empty: the service then shows the field as unknown.
struct StationProviders {
    // Who signed the open job.
    std::function<std::optional<QStringList>()> jobSigners;
    // Free bytes on the disk of the logs and records (by default read from diskPath).
    std::function<std::optional<std::int64_t>()> freeDiskBytes;
};

class StationCollector : public QObject {
    Q_OBJECT
public:
    static constexpr int PublishIntervalMs = 100;
    static constexpr int RefreshIntervalMs = 1000;
    static constexpr int DiskRefreshMs = 5000;

    StationCollector(ProgrammerHost& host, records::ProductionStats& stats, ServiceFeed& feed,
                     QObject* parent = nullptr);

    void setStation(const QString& name, const QString& version);
    // The records store (null: records off) and its target ("sqlite" or "postgresql").
    void setRecords(records::RecordStore* store, const QString& target);
    // The folder whose disk's free space is shown, unless a provider says otherwise.
    void setDiskPath(const QString& path);
    void setProviders(StationProviders providers) { m_providers = std::move(providers); }

    // Hands the station as it stands to the feed now (and from then on as it changes).
    void PublishNow();

private:
    // What decides a channel's state, cheap to compare on every tick.
    struct Raw {
        bool found = false;
        bool busy = false;
        bool standAlone = false;
        std::uint8_t pending = 0;
        int percent = 0;
        QString port;
        friend bool operator==(const Raw&, const Raw&) = default;
    };

    void OnChipResult(const ChipEvent& event);
    void CheckChannel(int n);
    Raw RawOf(int n) const;
    ChannelStatus StatusOf(int n, const Raw& raw) const;
    Counters CountersNow() const;
    StationInfo StationNow();
    void MarkDirty();

    ProgrammerHost& m_host;
    records::ProductionStats& m_stats;
    ServiceFeed& m_feed;
    records::RecordStore* m_store = nullptr;
    StationProviders m_providers;
    StationInfo m_station;
    std::array<Raw, Channels> m_raw{};
    // The state last sent as a channel event.
    std::array<ChannelStatus, Channels> m_sent{};
    std::array<std::optional<LastResult>, Channels> m_last{};
    std::array<std::optional<qint64>, Channels> m_busySince{};
    std::optional<Counters> m_sentCounters;
    MetricsFigures m_metrics;
    QElapsedTimer m_clock;
    qint64 m_diskReadAt = -1;
    QTimer m_publish;
    QTimer m_refresh;
};

} // namespace corvex::service
