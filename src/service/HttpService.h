// The station's HTTP server: the status pages, the read-only JSON API, the live event stream
// and /metrics, served on a thread of its own by one asynchronous event loop (Boost.Beast over
// Boost.Asio), so that a slow or hostile client costs a socket and a little memory, never a
// thread and never the GUI thread's time. It reads only what the feed hands over, the static
// files read from the program's resources at start, and what the query thread answers.
#pragma once

#include "ServiceFeed.h"
#include "ServiceQueries.h"

#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace corvex::service {

// What one client may take of the service.
struct ServiceLimits {
    // The request line and the header fields together.
    std::size_t maxHeaderBytes = 16 * 1024;
    // Nothing here takes a body; a small one is read and ignored.
    std::size_t maxBodyBytes = 4 * 1024;
    // Open connections of every kind; beyond, a new connection is closed at once.
    int maxConnections = 512;
    // Event streams at once.
    int maxStreams = 256;
    // A request has to arrive in full within this time of the connection opening or of the
    // previous answer (so an idle keep-alive connection is closed after it too).
    std::chrono::milliseconds requestTimeout{10000};
    // An answer, or a piece of the event stream, has to be taken by the client within this time.
    std::chrono::milliseconds writeTimeout{20000};
    // Event-stream bytes a client has not taken yet; beyond, it is dropped (it reconnects and
    // asks for what it missed with Last-Event-ID).
    std::size_t maxStreamBacklog = 1024 * 1024;
    // A comment on every idle event stream, so that a gone client is noticed.
    std::chrono::milliseconds streamPing{15000};
    // Events go out to a client at most once in this time, one write for all that came
    // meanwhile (after a quiet spell at once). In a flood of results those writes are nearly
    // all the service costs (the kernel's TCP path, some microseconds each, for every client),
    // so the interval is as long as "within a tenth of a second of the log line" allows: an
    // event waits at most this long plus the moment the GUI thread takes to hand it over, with
    // room left for the scheduler.
    std::chrono::milliseconds eventBatch{90};
    // Events kept for clients that reconnect with Last-Event-ID.
    std::size_t replayEvents = 4096;
};

struct StaticFile {
    std::string contentType;
    std::string body;
};
// Request path ("/", "/app.js", ...) -> file.
using StaticFiles = std::map<std::string, StaticFile>;

// The status page's files, from the program's resources.
StaticFiles StationPageFiles();

// "ADDRESS:PORT", "[IPv6]:PORT", ":PORT" or "PORT" (address 127.0.0.1).
struct ListenAddress {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;
};
// Nullopt and the reason for a text that is no such address.
std::optional<ListenAddress> ParseListen(const QString& text, QString* error);

class HttpService {
public:
    HttpService(ServiceFeed& feed, StaticFiles files, ServiceQueries* queries,
                ServiceLimits limits = {});
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Binds the address (port 0: any free one) and starts the server thread. False with the
    // reason when the address cannot be taken.
    bool Start(const ListenAddress& address, QString* error);
    // The port bound (after Start).
    quint16 port() const;
    // Closes every connection and joins the server thread. Also run by the destructor.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace corvex::service
