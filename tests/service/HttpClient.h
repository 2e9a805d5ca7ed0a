// A plain HTTP/1.1 client for the service tests, on blocking sockets with a time-out, usable from
// any thread: one request per connection (Connection: close), the answer read to its end. Also a
// free-port finder and an event-stream reader that collects Server-Sent Events on a thread of its
// own. Deliberately not Qt's network stack: a client that shares nothing with the server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTcpServer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvex::test {

inline constexpr int HttpTimeoutMs = 30000;

// A port of 127.0.0.1 that is free now (another program may still take it first).
inline quint16 FreePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// A connected TCP socket to 127.0.0.1:port, or -1; with receiveBuffer, the socket's receive
// buffer is that small (set before connecting, so that the window offered is small too).
inline int Connect(quint16 port, int timeoutMs = HttpTimeoutMs, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const QByteArray& bytes) {
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent,
                                 static_cast<std::size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Reads until the peer closes (or the time-out, or an error): what arrived.
inline QByteArray ReadToEnd(int fd) {
    QByteArray all;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        all.append(buffer, n);
    }
    return all;
}

struct HttpAnswer {
    int status = 0; // 0: no answer
    QByteArray head;
    QByteArray body;

    QByteArray header(const QByteArray& name) const {
        for (const QByteArray& line : head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

inline HttpAnswer ParseAnswer(const QByteArray& raw) {
    HttpAnswer answer;
    const int end = raw.indexOf("\r\n\r\n");
    if (end < 0 || !raw.startsWith("HTTP/1.1 "))
        return answer;
    answer.head = raw.left(end);
    answer.status = raw.mid(9, 3).toInt();
    answer.body = raw.mid(end + 4);
    return answer;
}

// Reads one answer: its head, then a body of Content-Length bytes, or chunks, or up to the end
// (peers such as chromedriver keep the connection open whatever the request said).
inline HttpAnswer ReadAnswer(int fd) {
    QByteArray raw;
    char buffer[16384];
    const auto more = [&] {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            raw.append(buffer, n);
        return n > 0;
    };
    while (!raw.contains("\r\n\r\n")) {
        if (!more())
            return ParseAnswer(raw);
    }
    HttpAnswer answer = ParseAnswer(raw);
    const int bodyStart = raw.indexOf("\r\n\r\n") + 4;
    const QByteArray length = answer.header("Content-Length");
    if (!length.isEmpty()) {
        const qsizetype want = bodyStart + length.toLongLong();
        while (raw.size() < want && more()) {
        }
        answer.body = raw.mid(bodyStart, length.toLongLong());
        return answer;
    }
    if (answer.header("Transfer-Encoding").toLower() == "chunked") {
        QByteArray body;
        qsizetype at = bodyStart;
        for (;;) {
            qsizetype line;
            while ((line = raw.indexOf("\r\n", at)) < 0 && more()) {
            }
            if (line < 0)
                break;
            const qsizetype size = raw.mid(at, line - at).trimmed().toLongLong(nullptr, 16);
            if (size == 0)
                break;
            while (raw.size() < line + 2 + size + 2 && more()) {
            }
            body += raw.mid(line + 2, size);
            at = line + 2 + size + 2;
        }
        answer.body = body;
        return answer;
    }
    while (more()) {
    }
    answer.body = raw.mid(bodyStart);
    return answer;
}

// One request: method, target, body (JSON when given), extra header lines ("Name: value\r\n").
inline HttpAnswer Request(quint16 port, const QByteArray& method, const QByteArray& target,
                          const QByteArray& body = {}, const QByteArray& extraHeaders = {}) {
    const int fd = Connect(port);
    if (fd < 0)
        return {};
    QByteArray request = method + ' ' + target +
                         " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                         "\r\nConnection: close\r\n" + extraHeaders;
    if (!body.isEmpty() || method == "POST")
        request +=
            "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
            "\r\n";
    request += "\r\n" + body;
    HttpAnswer answer;
    if (SendAll(fd, request))
        answer = ReadAnswer(fd);
    ::close(fd);
    return answer;
}

inline HttpAnswer Get(quint16 port, const QByteArray& target) {
    return Request(port, "GET", target);
}

// One Server-Sent Event as it arrived.
struct SseEvent {
    QByteArray id;
    QByteArray name;
    QByteArray data;
};

// Reads an event stream on a thread of its own until stopped or the server closes it; while held,
// it reads nothing (and the server meets a full socket).
class SseReader {
public:
    bool Open(quint16 port, const QByteArray& extraHeaders = {}, int receiveBuffer = 0) {
        m_fd = Connect(port, 500, receiveBuffer);
        if (m_fd < 0)
            return false;
        if (!SendAll(m_fd,
                     "GET /api/v1/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n" +
                         extraHeaders + "\r\n"))
            return false;
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    ~SseReader() { Close(); }
    void Close() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    std::vector<SseEvent> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    QByteArray head() const {
        std::lock_guard lock(m_mutex);
        return m_head;
    }
    bool closed() const { return m_closed; }
    void Hold(bool hold) { m_hold = hold; }
    // Whether the server reset the connection (an abortive close), seen without reading: only
    // a reset closes the socket at once, an orderly end waits for this side.
    bool reset() const {
        tcp_info info{};
        socklen_t size = sizeof info;
        return ::getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
               info.tcpi_state == TCP_CLOSE;
    }

private:
    void Run() {
        QByteArray buffer;
        bool inBody = false;
        char chunk[8192];
        while (!m_stop) {
            if (m_hold) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Short reads (the socket's time-out is 500 ms) so that Close is heard.
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                m_closed = true;
                return;
            }
            if (n < 0)
                continue;
            buffer.append(chunk, n);
            if (!inBody) {
                const int end = buffer.indexOf("\r\n\r\n");
                if (end < 0)
                    continue;
                std::lock_guard lock(m_mutex);
                m_head = buffer.left(end);
                buffer.remove(0, end + 4);
                inBody = true;
            }
            int end;
            while ((end = buffer.indexOf("\n\n")) >= 0) {
                const QByteArray message = buffer.left(end);
                buffer.remove(0, end + 2);
                SseEvent event;
                for (const QByteArray& line : message.split('\n')) {
                    if (line.startsWith("id: "))
                        event.id = line.mid(4);
                    else if (line.startsWith("event: "))
                        event.name = line.mid(7);
                    else if (line.startsWith("data: "))
                        event.data += line.mid(6);
                }
                if (event.name.isEmpty())
                    continue; // a comment or the retry line
                std::lock_guard lock(m_mutex);
                m_events.push_back(event);
            }
        }
    }

    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_hold{false};
    mutable std::mutex m_mutex;
    QByteArray m_head;
    std::vector<SseEvent> m_events;
};

} // namespace corvex::test
