// What the service tests meet the station with: the OpenAPI check of its answers (Debian's
// python3-jsonschema over docs/station-api.yaml), a real Prometheus that scrapes it, and a real
// headless chromium driven through chromedriver's WebDriver interface. Each program is started
// by the fixture on free ports of 127.0.0.1, in a temporary folder, and stopped at the end.
#pragma once

#include "EventLoopWait.h"
#include "HttpClient.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

namespace corvex::test {

// The bound applies to each wait on its own: OpenApiCheck::Run() and the two Start() methods wait
// once for the process to start and then once more for its end or its readiness, so one call can
// take up to twice this long.
inline constexpr int ToolStartMs = 60000;
// StopProcess() waits this long after terminate() and again after kill(), so a process that
// ignores the first takes up to 20 s to stop.
inline constexpr int ProcessStopMs = 10000;

// With the variable unset this gives an empty string, and paths built on it start at the root of
// the file system, as in "/examples/demo.hex".
inline QString SourceDir() {
    return QString::fromLocal8Bit(qgetenv("CORVEX_SOURCE_DIR"));
}

// Checks answers against the API description. Each entry: path and status, or a schema name.
class OpenApiCheck {
public:
    // Nothing is compared here: the entry waits for Run(). The body travels as text inside a JSON
    // string, not as parsed JSON, so an answer that is not valid JSON can still be handed over.
    void Answer(const QString& path, int status, const QByteArray& body) {
        m_answers.append(QJsonObject{{QStringLiteral("path"), path},
                                     {QStringLiteral("status"), status},
                                     {QStringLiteral("body"), QString::fromUtf8(body)}});
    }
    // For bodies that have no path and status of their own, such as the data of one event in a
    // stream.
    void Schema(const QString& name, const QByteArray& body) {
        m_answers.append(QJsonObject{{QStringLiteral("schema"), name},
                                     {QStringLiteral("body"), QString::fromUtf8(body)}});
    }
    // Empty when every answer matches; else what does not.
    QString Run() const {
        // One python process takes the whole list. The list is kept afterwards, so a second Run()
        // would check the earlier entries again.
        QProcess python;
        python.start(QStringLiteral("python3"),
                     {SourceDir() + QStringLiteral("/tests/service/check_openapi.py"),
                      SourceDir() + QStringLiteral("/docs/station-api.yaml")});
        if (!python.waitForStarted(ToolStartMs))
            return QStringLiteral("python3 does not start");
        python.write(QJsonDocument(m_answers).toJson());
        // Gives the script its end of input once the written data is out; a reader that waits for
        // the end of standard input would otherwise hang until the time bound.
        python.closeWriteChannel();
        if (!python.waitForFinished(ToolStartMs))
            return QStringLiteral("the check did not finish");
        // The exit code means something only after a normal exit, so a crashed interpreter has to
        // be ruled out first.
        if (python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0)
            return {};
        return QString::fromUtf8(python.readAllStandardOutput() + python.readAllStandardError());
    }

private:
    QJsonArray m_answers;
};

// A process that was never started or has already ended is left alone, so a destructor or TearDown
// can call this after a failed start.
inline void StopProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    // On Unix this sends SIGTERM, which lets the program close down in order. kill() cannot be
    // ignored, and the wait after it sees the process gone before its QProcess is destroyed.
    process.terminate();
    if (!process.waitForFinished(ProcessStopMs)) {
        process.kill();
        process.waitForFinished(ProcessStopMs);
    }
}

// A Prometheus server that scrapes one target every second.
class PrometheusServer {
public:
    // The body runs before the members are destroyed, so the server has ended when m_dir deletes
    // the folder it writes to.
    ~PrometheusServer() { StopProcess(m_process); }

    // Returns true once the server reports itself ready, which is not yet the first scrape:
    // callers still have to poll Query(). On false the text is in *error, so the pointer must not
    // be null.
    bool Start(quint16 targetPort, QString* error) {
        const QString config = m_dir.filePath(QStringLiteral("prometheus.yml"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return Fail(error, QStringLiteral("cannot write the configuration"));
        file.write(QStringLiteral("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                  "scrape_configs:\n  - job_name: station\n"
                                  "    static_configs:\n      - targets: ['127.0.0.1:%1']\n")
                       .arg(targetPort)
                       .toUtf8());
        // QFile buffers its writes; closing brings the configuration to disk before the server
        // reads it.
        file.close();
        m_port = FreePort();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("prometheus"),
                        {QStringLiteral("--config.file=") + config,
                         QStringLiteral("--storage.tsdb.path=") + m_dir.filePath("data"),
                         QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(m_port)});
        if (!m_process.waitForStarted(ToolStartMs))
            return Fail(error,
                        QStringLiteral("prometheus does not start: ") + m_process.errorString());
        // The wait also ends when the process is gone, so a refused configuration fails at once
        // and not after 60 s. That is why the state is tested again below: a true result alone
        // does not mean ready.
        const bool ready = WaitFor(
            [&] {
                return m_process.state() != QProcess::Running ||
                       Get(m_port, "/-/ready").status == 200;
            },
            ToolStartMs);
        if (!ready || m_process.state() != QProcess::Running)
            return Fail(error, QStringLiteral("prometheus is not ready: ") +
                                   QString::fromUtf8(m_process.readAll().right(2000)));
        return true;
    }

    // The value of an instant query that gives one sample; nullopt while it gives none.
    std::optional<double> Query(const QString& promql) const {
        // PromQL holds braces, quotes and equals signs, which must be percent-encoded inside a
        // URL.
        const HttpAnswer answer =
            Get(m_port, "/api/v1/query?query=" + QUrl::toPercentEncoding(promql));
        const QJsonArray result = answer.json().value("data").toObject().value("result").toArray();
        // Several samples give nullopt as well as none, so a query has to name one series or fold
        // them into one with sum().
        if (result.size() != 1)
            return std::nullopt;
        // Prometheus writes a sample as a pair of time and value, with the value as a string:
        // [time, "4"] becomes 4.0.
        return result.first().toObject().value("value").toArray().at(1).toString().toDouble();
    }
    // The state of the one scrape target ("up", "down") and the last scrape's error.
    QPair<QString, QString> Target() const {
        // Until the server has set up its target the list is empty, and the result is a pair of
        // empty strings.
        const QJsonArray targets = Get(m_port, "/api/v1/targets")
                                       .json()
                                       .value("data")
                                       .toObject()
                                       .value("activeTargets")
                                       .toArray();
        if (targets.isEmpty())
            return {};
        const QJsonObject t = targets.first().toObject();
        return {t.value("health").toString(), t.value("lastError").toString()};
    }
    // Reading takes the text out of the process's buffer, so a second call gives only what was
    // written since.
    QString output() { return QString::fromUtf8(m_process.readAll()); }

private:
    static bool Fail(QString* error, const QString& text) {
        *error = text;
        return false;
    }
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// Headless chromium through chromedriver: one browser session.
class Browser {
public:
    // The session goes first, because chromedriver closes its chromium when the session is
    // deleted. Both must be finished before m_profile removes the folder the browser works in.
    ~Browser() {
        if (!m_session.isEmpty())
            Request(m_port, "DELETE", "/session/" + m_session);
        StopProcess(m_driver);
    }

    // Three stages, each needing the one before: the driver process, its ready status, then the
    // session. Navigate(), Script() and Screenshot() need the session id that the last stage
    // stores.
    bool Start(QString* error) {
        m_port = FreePort();
        m_driver.setProcessChannelMode(QProcess::MergedChannels);
        m_driver.start(QStringLiteral("chromedriver"), {QStringLiteral("--port=%1").arg(m_port)});
        if (!m_driver.waitForStarted(ToolStartMs))
            return Fail(error, QStringLiteral("chromedriver does not start"));
        if (!WaitFor(
                [&] {
                    return Get(m_port, "/status")
                        .json()
                        .value("value")
                        .toObject()
                        .value("ready")
                        .toBool();
                },
                ToolStartMs))
            return Fail(error, QStringLiteral("chromedriver is not ready: ") +
                                   QString::fromUtf8(m_driver.readAll()));
        // As root in a container without a display or a network: no sandbox, no GPU, nothing
        // fetched in the background, a profile of its own.
        const QJsonArray args{QStringLiteral("--headless"),
                              QStringLiteral("--no-sandbox"),
                              QStringLiteral("--disable-gpu"),
                              QStringLiteral("--disable-quic"),
                              QStringLiteral("--no-first-run"),
                              QStringLiteral("--disable-background-networking"),
                              QStringLiteral("--disable-component-update"),
                              QStringLiteral("--disable-sync"),
                              QStringLiteral("--disable-dev-shm-usage"),
                              QStringLiteral("--window-size=1920,1080"),
                              QStringLiteral("--user-data-dir=") + m_profile.path()};
        const QJsonObject capabilities{
            {"capabilities",
             QJsonObject{{"alwaysMatch", QJsonObject{{"browserName", "chrome"},
                                                     {"goog:chromeOptions",
                                                      QJsonObject{{"binary", "/usr/bin/chromium"},
                                                                  {"args", args}}}}}}}};
        const HttpAnswer answer =
            Request(m_port, "POST", "/session", QJsonDocument(capabilities).toJson());
        // A WebDriver error also answers with a "value" object, but one without a sessionId. The
        // empty id is therefore the sign of failure, and the body tells the reason.
        m_session = answer.json().value("value").toObject().value("sessionId").toString().toUtf8();
        if (m_session.isEmpty())
            return Fail(error, QStringLiteral("no browser session: ") +
                                   QString::fromUtf8(answer.body.left(2000)));
        return true;
    }

    // The driver answers when the page has loaded; what the page's own scripts fetch later may
    // still be missing, so callers poll for it.
    bool Navigate(const QString& url) {
        return Command("POST", "/url", QJsonObject{{"url", url}}).status == 200;
    }
    // Runs a script in the page and gives its return value.
    QJsonValue Script(const QString& script) {
        // WebDriver runs the text as the body of a function, so it needs a "return" to give a
        // value.
        const HttpAnswer answer = Command("POST", "/execute/sync",
                                          QJsonObject{{"script", script}, {"args", QJsonArray()}});
        return answer.json().value("value");
    }
    // The page as a PNG picture.
    QByteArray Screenshot() {
        // The picture comes as Base64 text. After an error "value" is an object, toString() gives
        // an empty string, and so the result is empty.
        const HttpAnswer answer = Command("GET", "/screenshot", {});
        return QByteArray::fromBase64(answer.json().value("value").toString().toLatin1());
    }

private:
    // WebDriver expects a JSON object with a POST and nothing with a GET, which is why the body is
    // dropped for GET.
    HttpAnswer Command(const QByteArray& method, const QByteArray& path, const QJsonObject& body) {
        return Request(m_port, method, "/session/" + m_session + path,
                       method == "GET" ? QByteArray() : QJsonDocument(body).toJson());
    }
    static bool Fail(QString* error, const QString& text) {
        *error = text;
        return false;
    }
    QTemporaryDir m_profile;
    QProcess m_driver;
    quint16 m_port = 0;
    QByteArray m_session;
};

} // namespace corvex::test
