#include "StationService.h"

#include "ProgramSettings.h"
#include "ProgrammerHost.h"
#include "RecordStore.h"

#include <QDir>
#include <QSettings>

namespace corvex::service {

ServiceSetting LoadServiceSetting(bool serveSet, const QString& serveOption) {
    ServiceSetting setting;
    QString text = serveOption;
    QString origin = QStringLiteral("--serve");
    // A given --serve wins outright, even if its text is empty. Only an empty setting in the file
    // means off, with neither address nor error set.
    if (!serveSet) {
        const auto settings = ProgramSettings();
        text = settings->value(QStringLiteral("Service/Listen")).toString().trimmed();
        origin = QStringLiteral("[Service] Listen in %1").arg(settings->fileName());
        if (text.isEmpty())
            return setting;
    }
    QString error;
    setting.listen = ParseListen(text, &error);
    if (!setting.listen)
        setting.error = QStringLiteral("%1: %2").arg(origin, error);
    return setting;
}

StationService::StationService(ProgrammerHost& host, records::ProductionStats& stats,
                               records::RecordStore* store, const records::Config& records,
                               const QString& version, ServiceLimits limits)
    : m_collector(host, stats, m_feed) {
    m_collector.setStation(records.station, version);
    const bool line = store && records.target == records::Target::Postgres;
    m_collector.setRecords(store, line ? QStringLiteral("postgresql") : QStringLiteral("sqlite"));
    // The message log files and production logs go to the start-up folder.
    m_collector.setDiskPath(QDir::currentPath());
    // The host watches the free space of every folder it writes (start-up, spool, records);
    // the station shows the one that runs out first, as the watch last read it.
    StationProviders providers;
    // Who signed the open job, as the job session checked them (none for an unsigned job).
    providers.jobSigners = [&host]() -> std::optional<QStringList> {
        const std::optional<JobIdentity> job = host.jobs().currentJob();
        return job ? job->signers : QStringList();
    };
    DiskWatch& disk = host.disk();
    providers.freeDiskBytes = [&disk]() -> std::optional<std::int64_t> {
        if (const std::optional<FolderSpace> lowest = disk.lowestFolder())
            return lowest->freeBytes;
        return std::nullopt;
    };
    providers.diskPath = [&disk] {
        const std::optional<FolderSpace> lowest = disk.lowestFolder();
        return lowest ? QDir::toNativeSeparators(lowest->path) : QString();
    };
    m_collector.setProviders(std::move(providers));
    m_queries =
        std::make_unique<ServiceQueries>(store ? records.localPath : QString(),
                                         line ? std::optional(records.postgres) : std::nullopt);
    m_http = std::make_unique<HttpService>(m_feed, StationPageFiles(), m_queries.get(), limits);
}

StationService::~StationService() {
    // No new question after the server thread has ended; the last answer still finds the
    // server's event loop (stopped) to be handed to.
    m_http->Stop();
    m_queries.reset();
    m_http.reset();
}

bool StationService::Start(const ListenAddress& address, QString* error) {
    // Published first so that a snapshot is in the feed before the server starts.
    m_collector.PublishNow();
    return m_http->Start(address, error);
}

} // namespace corvex::service
