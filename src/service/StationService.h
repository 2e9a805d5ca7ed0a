// The station service as the program starts it: the collector on the GUI thread, the query
// thread and the HTTP server thread, wired together; and where its address comes from
// (--serve, or [Service] Listen= in the settings file). Off unless one of them names an address.
#pragma once

#include "HttpService.h"
#include "RecordsConfig.h"
#include "ServiceFeed.h"
#include "ServiceQueries.h"
#include "StationCollector.h"

#include <memory>

namespace corvex {
class ProgrammerHost;
}
namespace corvex::records {
class ProductionStats;
class RecordStore;
} // namespace corvex::records

namespace corvex::service {

struct ServiceSetting {
    // Nullopt: the service is off.
    std::optional<ListenAddress> listen;
    // Not empty: the address given cannot be used.
    QString error;
};
// The address of --serve (when serveSet) or else of the settings file's [Service] Listen=.
ServiceSetting LoadServiceSetting(bool serveSet, const QString& serveOption);

class StationService {
public:
    // store is null while records are off; records says where they go.
    StationService(ProgrammerHost& host, records::ProductionStats& stats,
                   records::RecordStore* store, const records::Config& records,
                   const QString& version, ServiceLimits limits = {});
    ~StationService();

    bool Start(const ListenAddress& address, QString* error);
    quint16 port() const { return m_http->port(); }
    StationCollector& collector() { return m_collector; }

private:
    ServiceFeed m_feed;
    StationCollector m_collector;
    std::unique_ptr<ServiceQueries> m_queries;
    std::unique_ptr<HttpService> m_http;
};

} // namespace corvex::service
