#include "HttpService.h"

#include "MetricsText.h"
#include "StationJson.h"

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <deque>
#include <set>
#include <thread>

#include <pthread.h>

namespace corvex::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

constexpr const char* ServerName = "corvex-programmer";
constexpr const char* JsonType = "application/json; charset=utf-8";
// After a failed accept (out of descriptors), how long before the next.
constexpr std::chrono::milliseconds AcceptRetry{100};
// How long, and how much, a refused request is read on before its connection is closed.
constexpr std::chrono::milliseconds LingerTimeout{2000};
constexpr std::size_t LingerChunk = 64 * 1024;
constexpr std::size_t LingerBytes = 1024 * 1024;
// Events of one moment (a result and its tile's new state) go out in one write.
constexpr std::chrono::milliseconds EventGather{2};
// The room a batch's buffer keeps for the next one (a flood's batch takes some tens of KB).
constexpr std::size_t MaxKeptBatchRoom = 1024 * 1024;

std::string ToStd(const QByteArray& bytes) {
    // The size is passed along so that a zero byte inside the data does not end the string.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// A whole unsigned decimal number, nothing else.
std::optional<std::int64_t> Decimal(std::string_view text) {
    // Eighteen digits reach at most 999999999999999999, which fits a signed 64-bit integer, so the
    // loop needs no overflow test.
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Splits "since=5&limit=10" into its two pairs. Percent signs are not decoded, a name without "="
// gets an empty value, and of a repeated name the last value stays.
std::map<std::string, std::string> QueryParameters(std::string_view query) {
    std::map<std::string, std::string> parameters;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        parameters[std::string(pair.substr(0, eq))] =
            eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return parameters;
}

} // namespace

StaticFiles StationPageFiles() {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".yaml", "application/yaml; charset=utf-8"},
        {".svg", "image/svg+xml"},
    };
    // Request path -> resource; nothing else is ever served as a file.
    static const std::pair<const char*, const char*> files[] = {
        {"/", ":/service/index.html"},
        {"/line", ":/service/line.html"},
        {"/station.css", ":/service/station.css"},
        {"/station.js", ":/service/station.js"},
        {"/line.js", ":/service/line.js"},
        {"/api/v1/openapi.yaml", ":/service/station-api.yaml"},
    };
    StaticFiles out;
    for (const auto& [path, resource] : files) {
        QFile file(QString::fromLatin1(resource));
        // A resource that cannot be opened is left out, and its path is then answered as not
        // found.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        StaticFile f;
        f.body = ToStd(file.readAll());
        const QString name = QString::fromLatin1(resource);
        for (const auto& [suffix, type] : types) {
            if (name.endsWith(QLatin1String(suffix)))
                f.contentType = type;
        }
        out[path] = std::move(f);
    }
    return out;
}

std::optional<ListenAddress> ParseListen(const QString& text, QString* error) {
    // An IPv6 address must stand in brackets, since its colons could not be told from the one
    // before the port: "::1:8080" does not match. The address may be missing, as in "8080" or
    // ":8080", which keeps the default host.
    static const QRegularExpression form(
        QStringLiteral(R"(^(?:(\[[0-9A-Fa-f:.]+\]|[^:\[\]]*):)?(\d{1,5})$)"));
    const QRegularExpressionMatch match = form.match(text.trimmed());
    ListenAddress address;
    // At most five digits match, so the conversion cannot overflow, but 99999 still has to be
    // refused by range.
    const int port = match.hasMatch() ? match.captured(2).toInt() : -1;
    if (!match.hasMatch() || port < 1 || port > 65535) {
        if (error)
            *error = QStringLiteral("\"%1\" is not ADDRESS:PORT (a port from 1 to 65535, e.g. "
                                    "127.0.0.1:8080 or [::1]:8080)")
                         .arg(text);
        return std::nullopt;
    }
    address.port = static_cast<quint16>(port);
    QString host = match.captured(1);
    // "[::1]" has five characters, of which the middle three, "::1", are kept.
    if (host.startsWith(u'['))
        host = host.mid(1, host.size() - 2);
    if (!host.isEmpty()) {
        // Only a literal address passes. No name is looked up, so "localhost:8080" is refused.
        if (QHostAddress(host).isNull()) {
            if (error)
                *error = QStringLiteral("\"%1\" is not an IP address").arg(host);
            return std::nullopt;
        }
        address.host = host;
    }
    return address;
}

struct HttpService::Impl {
    class Session;
    class Stream;

    ServiceFeed& feed;
    StaticFiles files;
    ServiceQueries* queries;
    ServiceLimits limits;
    // Counted by the sessions, which the io_context may still destroy after everything below.
    int connections = 0;
    // Set on the server thread by Stop; handlers already queued by then look at it and start
    // nothing new.
    bool stopping = false;

    // The hint of 1 tells asio that a single thread runs this context. The acceptor and the timers
    // are built on it and so must be declared after it.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    asio::steady_timer batchTimer{io};
    std::thread thread;
    quint16 boundPort = 0;

    std::set<std::shared_ptr<Stream>> streams;
    // The newest events, each as its place in the batch it went out with.
    struct Sent {
        std::uint64_t id;
        std::shared_ptr<const std::string> batch;
        std::size_t at;
        std::size_t size;
    };
    std::deque<Sent> replay;
    // Taken from the feed; its buffers go back to the feed, with their room, at the next take.
    EventText taken;
    // The streams a batch goes to, kept for its capacity.
    std::vector<std::shared_ptr<Stream>> targets;
    bool batchArmed = false;
    std::chrono::steady_clock::time_point lastBroadcast;

    // The JSON and metrics of the snapshot they were written from.
    SnapshotPtr rendered;
    std::string stationJson, channelsJson, countersJson, metricsText;

    Impl(ServiceFeed& f, StaticFiles s, ServiceQueries* q, ServiceLimits l)
        : feed(f), files(std::move(s)), queries(q), limits(l) {}

    void Accept();
    void OnEvents();
    void ArmBatch(std::chrono::steady_clock::time_point due);
    void Broadcast();
    bool Render();
};

// A connection that asks and is answered, one request after another.
class HttpService::Impl::Session : public std::enable_shared_from_this<Session> {
public:
    Session(Impl& impl, tcp::socket socket) : m_impl(impl), m_stream(std::move(socket)) {
        ++m_impl.connections;
    }
    ~Session() { --m_impl.connections; }

    void Read() {
        // A parser takes one message only, so each request gets a new one. The buffer stays, as it
        // may already hold the start of the next request.
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(m_impl.limits.maxHeaderBytes));
        m_parser->body_limit(m_impl.limits.maxBodyBytes);
        // One deadline covers the wait for a request and its whole arrival, so a kept connection
        // that stays idle this long is closed too.
        m_stream.expires_after(m_impl.limits.requestTimeout);
        http::async_read(
            m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](error_code ec, std::size_t) { self->OnRead(ec); });
    }

    // Answers the request in hand; the connection goes on if the client asked so.
    void Answer(http::status status, const std::string& type, std::string body, bool head = false,
                bool close = false) {
        // The write goes on after this method returns, so the response is shared with the handler,
        // which holds it until the last byte is out.
        auto res = std::make_shared<http::response<http::string_body>>(status, 11);
        res->set(http::field::server, ServerName);
        res->set(http::field::content_type, type);
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        if (type.rfind("text/html", 0) == 0)
            res->set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
        // HTTP requires a 405 answer to name the methods that are allowed.
        if (status == http::status::method_not_allowed)
            res->set(http::field::allow, "GET, HEAD");
        // Taken before the body is moved away. An answer to HEAD thus states the length GET would
        // have, say 1200, and carries no bytes.
        const std::size_t length = body.size();
        if (!head)
            res->body() = std::move(body);
        res->content_length(length);
        res->keep_alive(!close && m_keepAlive);
        m_stream.expires_after(m_impl.limits.writeTimeout);
        http::async_write(m_stream, *res,
                          [self = shared_from_this(), res, close](error_code ec, std::size_t) {
                              // Tested before keep_alive, which is false here too: the general
                              // case below would close at once and skip the lingering.
                              if (!ec && close)
                                  return self->Linger();
                              if (ec || !res->keep_alive())
                                  return self->Close();
                              // The next request is read only after this answer is out, so answers
                              // keep the order of their requests.
                              self->Read();
                          });
    }

    // A refused request may still be arriving: what follows is read and dropped for a moment,
    // so that the client reads the refusal instead of a reset.
    void Linger() {
        error_code ec;
        // Ends the sending side only: the client sees that the answer is complete while this side
        // still reads. On later rounds it changes nothing, and its result is ignored.
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        // Set anew each round, so it limits the silence between two pieces, while LingerBytes
        // limits their sum.
        m_stream.expires_after(LingerTimeout);
        // What was read is never committed to the buffer, so emptying it here drops the rest of
        // the request and lets each round use the same space.
        m_buffer.consume(m_buffer.size());
        m_stream.async_read_some(m_buffer.prepare(LingerChunk),
                                 [self = shared_from_this()](error_code e, std::size_t n) {
                                     self->m_lingered += n;
                                     if (e || self->m_lingered > LingerBytes)
                                         return self->Close();
                                     self->Linger();
                                 });
    }

    void AnswerJson(http::status status, const std::string& body, bool head) {
        Answer(status, JsonType, body, head);
    }

    void Problem(http::status status, const QString& message, bool close = false) {
        Answer(status, JsonType, ToStd(Compact(QJsonObject{{QStringLiteral("error"), message}})),
               false, close);
    }

    // Hands a query's answer back to this session, on the server thread.
    ServiceQueries::Done AnswerFromQuery(bool head) {
        // The callback may run on the query thread, where the session must not be touched, so it
        // only posts the answer. Its reference keeps the session alive while the question waits,
        // with no read under way.
        return [self = shared_from_this(), head](QueryAnswer answer) {
            asio::post(self->m_impl.io, [self, head, answer = std::move(answer)] {
                self->AnswerJson(static_cast<http::status>(answer.status), ToStd(answer.body),
                                 head);
            });
        };
    }
    // A question the query thread did not take (too many wait) is refused at once.
    void Asked(bool taken) {
        // For a question that was taken nothing is written here, since its answer comes later
        // through the callback and one request must not start two writes.
        if (!taken)
            Problem(http::status::service_unavailable, QStringLiteral("too many questions wait"));
    }

    void Close() {
        error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        m_stream.close();
    }

private:
    void OnRead(error_code ec) {
        // The two limits are tested first because they deserve an answer. The rest of such a
        // request is still unread, so the connection cannot serve another and is closed after
        // lingering.
        if (ec == http::error::header_limit)
            return Problem(http::status::request_header_fields_too_large,
                           QStringLiteral("request header too large"), true);
        if (ec == http::error::body_limit)
            return Problem(http::status::payload_too_large, QStringLiteral("request too large"),
                           true);
        // A client that has gone, a deadline that has passed and a malformed request all end
        // without an answer.
        if (ec == http::error::end_of_stream || ec)
            return Close();
        // Kept for Answer, which does not see the request and may run much later, after a query.
        m_keepAlive = m_parser->get().keep_alive();
        Route(m_parser->get());
    }

    void Route(const http::request<http::string_body>& req);

    Impl& m_impl;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    // Optional so that Read can replace it in place. The request Route works on lives in it, until
    // the next Read.
    std::optional<http::request_parser<http::string_body>> m_parser;
    bool m_keepAlive = false;
    std::size_t m_lingered = 0;

    friend struct Impl;
};

// An event stream: the answer's header, then events as they come, until the client goes. What
// waits goes out in one non-blocking gathering write the moment it comes; only what the socket
// cannot take at once waits for the reactor, under the write time-out. A client that keeps up
// costs one system call per batch, no timer and no completion handler.
class HttpService::Impl::Stream : public std::enable_shared_from_this<Stream> {
public:
    Stream(Impl& impl, tcp::socket socket)
        : m_impl(impl), m_socket(std::move(socket)), m_ping(impl.io), m_stall(impl.io) {
        ++m_impl.connections;
    }
    ~Stream() { --m_impl.connections; }

    void Begin(std::string first) {
        m_impl.streams.insert(shared_from_this());
        error_code ec;
        m_socket.non_blocking(true, ec);
        if (ec)
            return End();
        Send(std::move(first));
        // A first piece the socket refused, or one over the backlog limit, ended the stream:
        // nothing may be armed for it any more, or it would hold its connection until then.
        if (m_ended)
            return;
        Ping();
        // Reading tells when the client goes: it sends nothing more.
        m_socket.async_wait(tcp::socket::wait_read,
                            [self = shared_from_this()](error_code) { self->End(); });
    }

    // The same bytes go to every stream: shared, not copied.
    void Send(std::shared_ptr<const std::string> bytes) {
        if (m_ended || bytes->empty())
            return;
        m_backlog += bytes->size();
        if (m_backlog > m_impl.limits.maxStreamBacklog)
            return Drop();
        m_pending.push_back(std::move(bytes));
        if (!m_blocked)
            Flush();
    }
    void Send(std::string bytes) { Send(std::make_shared<const std::string>(std::move(bytes))); }

    void End() {
        if (m_ended)
            return;
        m_ended = true;
        m_ping.cancel();
        m_stall.cancel();
        m_impl.streams.erase(shared_from_this());
        error_code ec;
        if (m_dropping)
            m_socket.set_option(asio::socket_base::linger(true, 0), ec);
        else
            m_socket.shutdown(tcp::socket::shutdown_both, ec);
        m_socket.close(ec);
    }

private:
    // A client that does not keep up is reset rather than closed: what it has not taken is of
    // no use to it (it reconnects and asks for what it missed), and a closed socket would go on
    // holding it until the client read it all.
    void Drop() {
        m_dropping = true;
        m_pending.clear();
        End();
    }

    // Asio hands at most this many buffers to one system call.
    static constexpr std::size_t MaxGather = 64;

    // Writes what waits until it is all out or the socket takes no more.
    void Flush() {
        while (!m_pending.empty()) {
            m_gather.clear();
            std::size_t skip = m_offset;
            for (const auto& bytes : m_pending) {
                if (m_gather.size() == MaxGather)
                    break;
                m_gather.push_back(asio::buffer(*bytes) + skip);
                skip = 0;
            }
            error_code ec;
            const std::size_t written = m_socket.write_some(m_gather, ec);
            Consume(written);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                return WaitWritable();
            if (ec)
                return End();
        }
        if (m_stallArmed) {
            m_stallArmed = false;
            m_stall.cancel();
        }
    }

    void Consume(std::size_t written) {
        if (written == 0)
            return;
        m_lastProgress = std::chrono::steady_clock::now();
        m_backlog -= std::min(written, m_backlog);
        while (written > 0) {
            const std::size_t left = m_pending.front()->size() - m_offset;
            if (written < left) {
                m_offset += written;
                return;
            }
            written -= left;
            m_offset = 0;
            m_pending.pop_front();
        }
    }

    // The socket is full: the rest goes when it can take more, as long as the client takes
    // something within the write time-out.
    void WaitWritable() {
        m_blocked = true;
        if (!m_stallArmed) {
            m_stallArmed = true;
            m_lastProgress = std::chrono::steady_clock::now();
            WatchStall();
        }
        m_socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
            self->m_blocked = false;
            if (ec || self->m_ended)
                return self->End();
            self->Flush();
        });
    }

    void WatchStall() {
        m_stall.expires_at(m_lastProgress + m_impl.limits.writeTimeout);
        m_stall.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->m_ended || !self->m_stallArmed)
                return;
            if (std::chrono::steady_clock::now() - self->m_lastProgress >=
                self->m_impl.limits.writeTimeout)
                return self->Drop();
            self->WatchStall();
        });
    }

    void Ping() {
        m_ping.expires_after(m_impl.limits.streamPing);
        m_ping.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->m_ended)
                return;
            if (!self->m_blocked)
                self->Send(PingComment());
            self->Ping();
        });
    }

    static const std::shared_ptr<const std::string>& PingComment() {
        static const auto ping = std::make_shared<const std::string>(": ping\n\n");
        return ping;
    }

    Impl& m_impl;
    tcp::socket m_socket;
    asio::steady_timer m_ping;
    asio::steady_timer m_stall;
    std::deque<std::shared_ptr<const std::string>> m_pending;
    std::vector<asio::const_buffer> m_gather;
    // Bytes of the first piece waiting that are out already.
    std::size_t m_offset = 0;
    std::size_t m_backlog = 0;
    std::chrono::steady_clock::time_point m_lastProgress;
    bool m_blocked = false;
    bool m_stallArmed = false;
    bool m_dropping = false;
    bool m_ended = false;
};

bool HttpService::Impl::Render() {
    const SnapshotPtr snapshot = feed.snapshot();
    if (!snapshot)
        return false;
    if (snapshot != rendered) {
        rendered = snapshot;
        stationJson = StationJson(snapshot->station);
        channelsJson = ChannelsJson(*snapshot);
        countersJson = CountersJson(snapshot->counters);
        metricsText = ToStd(MetricsText(*snapshot));
    }
    return true;
}

void HttpService::Impl::Session::Route(const http::request<http::string_body>& req) {
    const bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !head)
        return Problem(http::status::method_not_allowed,
                       QStringLiteral("the service only answers GET and HEAD"));
    const std::string_view target(req.target().data(), req.target().size());
    const std::size_t question = target.find('?');
    const std::string path(target.substr(0, question));
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    if (path == "/api/v1/station" || path == "/api/v1/channels" || path == "/api/v1/counters" ||
        path == "/metrics") {
        if (!m_impl.Render())
            return Problem(http::status::service_unavailable,
                           QStringLiteral("the station is starting"));
        if (path == "/metrics")
            return Answer(http::status::ok, MetricsContentType, m_impl.metricsText, head);
        const std::string& body = path == "/api/v1/station"    ? m_impl.stationJson
                                  : path == "/api/v1/channels" ? m_impl.channelsJson
                                                               : m_impl.countersJson;
        return AnswerJson(http::status::ok, body, head);
    }
    if (path == "/api/v1/events") {
        if (static_cast<int>(m_impl.streams.size()) >= m_impl.limits.maxStreams)
            return Problem(http::status::service_unavailable,
                           QStringLiteral("too many event streams"), true);
        std::optional<std::int64_t> lastId;
        if (const auto it = req.find("Last-Event-ID"); it != req.end())
            lastId = Decimal(std::string_view(it->value().data(), it->value().size()));
        std::string first =
            "HTTP/1.1 200 OK\r\nServer: corvex-programmer\r\nContent-Type: text/event-stream\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Connection: keep-alive\r\n\r\nretry: 2000\n\n";
        if (head) {
            return Answer(http::status::ok, "text/event-stream", {}, true);
        }
        // What was missed, if all of it is still kept and the client may have it waiting at
        // once; else the state as it stands. A replay over the backlog limit would reset the
        // client before its header, and again on every reconnect.
        const auto& replay = m_impl.replay;
        const std::uint64_t seen = lastId ? static_cast<std::uint64_t>(*lastId) : 0;
        const bool kept =
            lastId && !replay.empty() && replay.front().id <= seen + 1 && replay.back().id >= seen;
        const auto missed =
            std::partition_point(replay.begin(), replay.end(),
                                 [seen](const Impl::Sent& sent) { return sent.id <= seen; });
        std::size_t firstBytes = first.size();
        for (auto it = missed; kept && it != replay.end(); ++it)
            firstBytes += it->size;
        if (kept && firstBytes <= m_impl.limits.maxStreamBacklog) {
            first.reserve(firstBytes);
            for (auto it = missed; it != replay.end(); ++it)
                first.append(*it->batch, it->at, it->size);
        } else if (const SnapshotPtr snapshot = m_impl.feed.snapshot()) {
            // Numbered as the newest event sent so far, so that a client that reconnects is
            // given what came after it.
            const std::uint64_t newest = replay.empty() ? 0 : replay.back().id;
            const auto state = [&](const auto& what) {
                if (newest != 0)
                    AppendSseId(first, newest);
                AppendSseBody(first, what);
            };
            for (const ChannelStatus& c : snapshot->channels)
                state(c);
            state(snapshot->counters);
        }
        auto stream = std::make_shared<Stream>(m_impl, m_stream.release_socket());
        return stream->Begin(std::move(first));
    }
    if (path == "/api/v1/records") {
        const auto parameters = QueryParameters(query);
        std::optional<std::int64_t> since;
        int limit = 100;
        for (const auto& [name, value] : parameters) {
            const auto number = Decimal(value);
            if (name == "since" && number) {
                since = *number;
            } else if (name == "limit" && number && *number >= 1 &&
                       *number <= ServiceQueries::MaxRecordsPage) {
                limit = static_cast<int>(*number);
            } else {
                return Problem(http::status::bad_request,
                               QStringLiteral("since takes a sequence number and limit a number "
                                              "from 1 to %1")
                                   .arg(ServiceQueries::MaxRecordsPage));
            }
        }
        return Asked(m_impl.queries->Records(since, limit, AnswerFromQuery(head)));
    }
    if (path == "/api/v1/line" || (path == "/line" && !m_impl.queries->hasLine())) {
        return Asked(m_impl.queries->Line(AnswerFromQuery(head)));
    }
    // Static files only by their exact name: no part of the path ever reaches a file system.
    if (const auto it = m_impl.files.find(path); it != m_impl.files.end())
        return Answer(http::status::ok, it->second.contentType, it->second.body, head);
    Problem(http::status::not_found, QStringLiteral("no such page"));
}

void HttpService::Impl::Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        // Closing the acceptor completes this wait with an error, which must not be taken for a
        // failed accept and retried.
        if (stopping)
            return;
        if (ec) {
            // Out of descriptors or memory: try again shortly rather than spin.
            acceptRetry.expires_after(AcceptRetry);
            acceptRetry.async_wait([this](error_code e) {
                if (!e && !stopping)
                    Accept();
            });
            // The timer's handler goes on accepting; falling through would start a second accept
            // beside it.
            return;
        }
        // Open streams count here too. A connection over the limit is closed without an answer,
        // and accepting goes on.
        if (connections >= limits.maxConnections) {
            error_code ignored;
            socket.close(ignored);
        } else {
            // Sends small pieces such as single events at once instead of holding them back to
            // fill a packet. A failure is ignored, as the connection works without it.
            socket.set_option(tcp::no_delay(true), ec);
            std::make_shared<Session>(*this, std::move(socket))->Read();
        }
        Accept();
    });
}

// Called on the GUI thread's side by the feed: hands over to the server thread. Events that come
// after a quiet spell go out at once (with what comes in the same moment); in a flood they go out
// once per batch interval, so every client costs the same few writes a second however many
// events there are.
void HttpService::Impl::OnEvents() {
    asio::post(io, [this] {
        if (!batchArmed && !stopping)
            ArmBatch(std::max(std::chrono::steady_clock::now() + EventGather,
                              lastBroadcast + limits.eventBatch));
    });
}

void HttpService::Impl::ArmBatch(std::chrono::steady_clock::time_point due) {
    batchArmed = true;
    batchTimer.expires_at(due);
    batchTimer.async_wait([this](error_code ec) {
        batchArmed = false;
        if (!ec && !stopping)
            Broadcast();
    });
}

void HttpService::Impl::Broadcast() {
    // While events keep coming the feed does not wake this thread: it looks again by itself
    // once the batch interval has passed, until it finds none. A wake from the GUI thread for
    // every batch would also draw this thread onto the GUI thread's processor, whose caches the
    // writes to the clients then wipe.
    if (!feed.TakeEvents(taken))
        return;
    lastBroadcast = std::chrono::steady_clock::now();
    ArmBatch(lastBroadcast + limits.eventBatch);
    // One copy of the exact size for the replay and the streams; the feed's buffer keeps its
    // room for the next batch, unless a stalled server once made it huge.
    const auto batch = std::make_shared<const std::string>(taken.text);
    for (const EventText::Mark& mark : taken.marks)
        replay.push_back({mark.id, batch, mark.at, mark.size});
    if (taken.text.capacity() > MaxKeptBatchRoom)
        taken.text = std::string();
    while (replay.size() > limits.replayEvents)
        replay.pop_front();
    // Send may end a stream (and take it out of the set).
    targets.assign(streams.begin(), streams.end());
    for (const auto& stream : targets)
        stream->Send(batch);
    targets.clear();
}

HttpService::HttpService(ServiceFeed& feed, StaticFiles files, ServiceQueries* queries,
                         ServiceLimits limits)
    : m_impl(std::make_unique<Impl>(feed, std::move(files), queries, limits)) {}

HttpService::~HttpService() {
    // Joins the server thread before Impl goes, since its handlers hold plain pointers to it.
    Stop();
}

bool HttpService::Start(const ListenAddress& address, QString* error) {
    Impl& d = *m_impl;
    error_code ec;
    const auto ip = asio::ip::make_address(address.host.toStdString(), ec);
    const tcp::endpoint endpoint(ip, address.port);
    if (!ec)
        d.acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        d.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        d.acceptor.bind(endpoint, ec);
    if (!ec)
        d.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        if (error)
            *error = QString::fromStdString(ec.message());
        error_code ignored;
        d.acceptor.close(ignored);
        return false;
    }
    d.boundPort = d.acceptor.local_endpoint().port();
    d.feed.setWake([&d] { d.OnEvents(); });
    d.Accept();
    d.thread = std::thread([&d] { d.io.run(); });
    // Named, so that top, perf and the flood benchmark tell its CPU time from the window's.
    pthread_setname_np(d.thread.native_handle(), "corvex-service");
    return true;
}

quint16 HttpService::port() const {
    return m_impl->boundPort;
}

void HttpService::Stop() {
    Impl& d = *m_impl;
    // Nothing to do when Start never succeeded or Stop has already run, so the destructor may call
    // this after an explicit Stop.
    if (!d.thread.joinable())
        return;
    // First of all, so that the feed posts no further work while the rest is taken down.
    d.feed.setWake({});
    // Sockets and timers must not be used from two threads at once, so they are closed on the
    // thread that runs them.
    asio::post(d.io, [&d] {
        d.stopping = true;
        error_code ec;
        d.acceptor.close(ec);
        d.acceptRetry.cancel();
        d.batchTimer.cancel();
        // A copy, because End takes each stream out of the set while this loop walks it.
        const auto streams = d.streams;
        for (const auto& s : streams)
            s->End();
        // Handlers not yet run are left in the context and go with it, so answers still being
        // written are cut off.
        d.io.stop();
    });
    // No handler runs after this returns. Stop must not be called from the server thread, which
    // cannot wait for itself.
    d.thread.join();
}

} // namespace corvex::service
