// The service's questions to the databases, on a thread of their own so that neither the server
// thread nor the GUI thread waits for a disk or a network: the newest production records from the
// local SQLite file (read only, beside the writer, as write-ahead logging allows) and the line's
// stations from the shared PostgreSQL database. Answers come back through a callback on the
// query thread. Few questions wait at once and the line's answer is kept for a few seconds, so
// clients that ask often cannot load the line database.
#pragma once

#include "RecordsConfig.h"

#include <QByteArray>
#include <QObject>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace corvex::service {

// An HTTP status and a JSON body.
struct QueryAnswer {
    int status = 200;
    QByteArray body;
};

class ServiceQueries {
public:
    static constexpr int MaxWaiting = 16;
    static constexpr int MaxRecordsPage = 1000;
    static constexpr int LineCacheMs = 3000;
    static constexpr int StatementTimeoutMs = 5000;
    static constexpr int ShiftHours = 8;
    static constexpr int LineFailures = 20;

    // localFile: the records file (empty: records off); line: the line database, if any.
    ServiceQueries(QString localFile, std::optional<records::PostgresDatabase> line);
    ~ServiceQueries();
    ServiceQueries(const ServiceQueries&) = delete;
    ServiceQueries& operator=(const ServiceQueries&) = delete;

    bool hasRecords() const { return !m_localFile.isEmpty(); }
    bool hasLine() const { return m_line.has_value(); }

    using Done = std::function<void(QueryAnswer)>;
    // The records after sequence number since (oldest first), or without since the newest ones;
    // at most limit. False (and done is not called) when too many questions wait already.
    bool Records(std::optional<std::int64_t> since, int limit, Done done);
    // Every station of the line with its last record, yield and rates, and the last failures.
    bool Line(Done done);

private:
    struct Worker;
    bool Submit(std::function<void(Worker&)> job);

    QString m_localFile;
    std::optional<records::PostgresDatabase> m_line;
    QThread m_thread;
    QObject* m_context = nullptr;
    std::unique_ptr<Worker> m_worker;
    std::atomic<int> m_waiting{0};
};

} // namespace corvex::service
