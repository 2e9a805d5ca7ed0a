// The station service on a host with four simulated units in this process, as the program wires
// it: the JSON API and the event stream after an Auto in which channel 2 fails, checked against
// docs/station-api.yaml; clients that misbehave while the GUI thread keeps its 10 ms timer; the
// status page in a real headless chromium; and /line from a real PostgreSQL server.
#include "HttpClient.h"
#include "PgCluster.h"
#include "RecordsTestSupport.h"
#include "ServiceFixtures.h"

#include "CanonicalJson.h"
#include "DiskWatch.h"
#include "RecordSchema.h"
#include "ServiceFeed.h"
#include "StationJson.h"
#include "StationService.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <sys/socket.h>

using namespace corvex;
using namespace corvex::test;
using corvex::service::ListenAddress;

namespace {

// Channels count from 1 and JSON arrays from 0, so this channel's entry is at index FaultyChannel
// - 1.
constexpr int FaultyChannel = 2;
const QString ChecksumError = QStringLiteral("Chip checksum error!");

// A station with its records in SQLite and the service on a free port.
class ServiceStation {
public:
    // m_recorded is built from m_dir.path(). Members are initialised in the order of their
    // declaration, so m_dir has to stay declared before it.
    explicit ServiceStation(service::ServiceLimits limits = {})
        : m_recorded(SqliteConfig(m_dir.path(), QStringLiteral("bench-7"))), m_limits(limits) {}

    // The order matters: the service is built from the host, statistics and store that
    // m_recorded.Start() brings up, and the port is known only after the service listens, since
    // port 0 lets the system choose one. RunAuto() needs the image loaded at the end.
    bool Start(QString* error) {
        if (!m_recorded.Start()) {
            *error = QStringLiteral("host: ") + m_recorded.error;
            return false;
        }
        service = std::make_unique<service::StationService>(
            host(), m_recorded.stats, m_recorded.store.get(), m_recorded.config,
            QStringLiteral("1.4"), m_limits);
        if (!service->Start(ListenAddress{QStringLiteral("127.0.0.1"), 0}, error))
            return false;
        port = service->port();
        // The failing channel fails its verify, as a chip whose checksum does not match.
        m_recorded.rig.model(FaultyChannel)
            .overrideStatus(sim::Command::ChipOp, sim::ChipOp::Verify, 52);
        return m_recorded.rig.LoadImage(hostrig::RandomBytes(hostrig::FlashBytes, 7));
    }

    // Auto on every channel, until all are idle again.
    bool RunAuto() {
        m_recorded.rig.commands.AutoSpdBtnClick();
        return m_recorded.rig.WaitIdle();
    }

    ProgrammerHost& host() { return m_recorded.rig.host; }
    records::RecordStore& store() { return *m_recorded.store; }
    const QString& recordsFile() const { return m_recorded.config.localPath; }

    std::unique_ptr<service::StationService> service;
    quint16 port = 0;

private:
    QTemporaryDir m_dir;
    RecordedRig m_recorded;
    service::ServiceLimits m_limits;
};

// The channels' data-state and reasons as the page shows them.
QJsonArray TilesOf(Browser& browser) {
    // The array follows the order of the tiles in the document. Data attributes are strings, hence
    // Number() for the channel. If the script fails, its value is no array and toArray() gives an
    // empty one, so a caller that polls simply tries again.
    return browser
        .Script(QStringLiteral(
            "return [...document.querySelectorAll('[data-channel]')].map(t => ({channel: "
            "Number(t.dataset.channel), state: t.dataset.state, reason: "
            "t.querySelector('.reason').textContent}));"))
        .toArray();
}

// Order and count are kept, so comparing with a list of four states also fails when a tile is
// missing or out of place.
QStringList StatesOf(const QJsonArray& tiles) {
    QStringList states;
    for (const QJsonValue& t : tiles)
        states << t.toObject().value("state").toString();
    return states;
}

TEST(StationServiceTest, AutoShowsInTheApiAndTheEventStreamAsDescribed) {
    ServiceStation station;
    QString error;
    ASSERT_TRUE(station.Start(&error)) << error.toStdString();
    SseReader events;
    ASSERT_TRUE(events.Open(station.port));
    // The stream starts with the state as it stands: a channel event per channel.
    ASSERT_TRUE(WaitFor([&] { return events.events().size() >= 5; }));
    const std::size_t before = events.events().size();

    ASSERT_TRUE(station.RunAuto());
    ASSERT_TRUE(station.store().Flush(10000));

    // The snapshot follows within its publishing interval; the records' commit (no event of its
    // own) within its refresh interval.
    ASSERT_TRUE(WaitFor([&] {
        return Get(station.port, "/api/v1/counters").json().value("total").toObject().value("ng") ==
                   1 &&
               Get(station.port, "/api/v1/station")
                       .json()
                       .value("records")
                       .toObject()
                       .value("committed") == 4;
    }));
    OpenApiCheck check;
    const QStringList paths = {"/api/v1/station", "/api/v1/channels", "/api/v1/counters",
                               "/api/v1/records", "/api/v1/records?since=1&limit=2"};
    std::map<QString, HttpAnswer> answers;
    for (const QString& path : paths) {
        answers[path] = Get(station.port, path.toUtf8());
        EXPECT_EQ(answers[path].status, 200) << path.toStdString();
        EXPECT_TRUE(answers[path].header("Content-Type").startsWith("application/json"));
        check.Answer(path.section(u'?', 0, 0), 200, answers[path].body);
    }

    const QJsonObject stationJson = answers["/api/v1/station"].json();
    EXPECT_EQ(stationJson.value("name"), "bench-7");
    EXPECT_EQ(stationJson.value("records").toObject().value("target"), "sqlite");
    EXPECT_EQ(stationJson.value("records").toObject().value("committed"), 4);
    EXPECT_GT(stationJson.value("disk").toObject().value("free_bytes").toDouble(), 0);

    const QJsonArray channels = answers["/api/v1/channels"].json().value("channels").toArray();
    ASSERT_EQ(channels.size(), 4);
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        const QJsonObject c = channels.at(n - 1).toObject();
        const QJsonObject last = c.value("last_result").toObject();
        EXPECT_EQ(c.value("channel"), n);
        EXPECT_EQ(c.value("port"), QStringLiteral("SIM%1").arg(n));
        EXPECT_FALSE(c.value("programmer").toString().isEmpty());
        EXPECT_EQ(last.value("command"), "auto");
        if (n == FaultyChannel) {
            EXPECT_EQ(c.value("state"), "ng");
            EXPECT_EQ(last.value("result"), "NG");
            EXPECT_EQ(last.value("message"), ChecksumError);
            EXPECT_EQ(last.value("status"), 52);
        } else {
            EXPECT_EQ(c.value("state"), "ok");
            EXPECT_EQ(last.value("result"), "OK");
        }
    }
    const QJsonObject total = answers["/api/v1/counters"].json().value("total").toObject();
    EXPECT_EQ(total.value("ok"), 3);
    EXPECT_EQ(total.value("ng"), 1);
    EXPECT_DOUBLE_EQ(total.value("yield").toDouble(), 0.75);

    // Records: the newest page, then paged from a sequence number on.
    const QJsonArray newest = answers["/api/v1/records"].json().value("records").toArray();
    ASSERT_EQ(newest.size(), 4);
    EXPECT_EQ(newest.at(0).toObject().value("seq"), 1);
    const QJsonObject page = answers["/api/v1/records?since=1&limit=2"].json();
    ASSERT_EQ(page.value("records").toArray().size(), 2);
    EXPECT_EQ(page.value("records").toArray().at(0).toObject().value("seq"), 2);
    EXPECT_EQ(page.value("next_since"), 3);
    EXPECT_EQ(Get(station.port, "/api/v1/records?since=4").json().value("records").toArray().size(),
              0);

    // Every chip result came as an event, with the failing channel's reason.
    ASSERT_TRUE(WaitFor([&] {
        int results = 0;
        for (const SseEvent& e : events.events())
            results += e.name == "result";
        return results == 4;
    }));
    EXPECT_TRUE(events.head().contains("Content-Type: text/event-stream"));
    std::uint64_t lastId = 0;
    const auto all = events.events();
    for (std::size_t i = before; i < all.size(); ++i) {
        const SseEvent& e = all[i];
        const std::uint64_t id = e.id.toULongLong();
        EXPECT_GT(id, lastId) << "event ids rise";
        lastId = id;
        check.Schema(e.name == "result"    ? "Result"
                     : e.name == "channel" ? "Channel"
                                           : "Counters",
                     e.data);
        if (e.name == "result") {
            const QJsonObject r = QJsonDocument::fromJson(e.data).object();
            EXPECT_EQ(r.value("result"), r.value("channel") == FaultyChannel ? "NG" : "OK");
            if (r.value("channel") == FaultyChannel) {
                EXPECT_EQ(r.value("message"), ChecksumError);
            }
        }
    }

    // A client that comes back with the last id it saw gets exactly what followed it.
    const SseEvent third = all[before + 2];
    SseReader again;
    ASSERT_TRUE(again.Open(station.port, "Last-Event-ID: " + third.id + "\r\n"));
    ASSERT_TRUE(WaitFor([&] {
        const auto replayed = again.events();
        return !replayed.empty() && replayed.back().id == events.events().back().id;
    }));
    QList<QByteArray> expected, replayed;
    for (const SseEvent& e : events.events()) {
        if (e.id.toULongLong() > third.id.toULongLong())
            expected << e.id;
    }
    for (const SseEvent& e : again.events())
        replayed << e.id;
    EXPECT_EQ(replayed, expected);

    // Errors are described too: a bad page of records, an unknown path, a method not taken.
    const HttpAnswer badLimit = Get(station.port, "/api/v1/records?limit=0");
    EXPECT_EQ(badLimit.status, 400);
    check.Answer("/api/v1/records", 400, badLimit.body);
    for (const QByteArray target : {"/api/v1/records?since=-1", "/api/v1/records?limit=1001",
                                    "/api/v1/records?limit=x", "/api/v1/records?what=1"})
        EXPECT_EQ(Get(station.port, target).status, 400) << target.constData();
    EXPECT_EQ(Get(station.port, "/api/v1/nothing").status, 404);
    EXPECT_EQ(Request(station.port, "POST", "/api/v1/station", "{}").status, 405);
    EXPECT_EQ(Get(station.port, "/api/v1/line").status, 404) << "no line database here";

    const QString mismatches = check.Run();
    EXPECT_TRUE(mismatches.isEmpty()) << mismatches.toStdString();
}

// The free space the station reports is the host's own watch of the folders it writes: the one
// that runs out first, with its path, in the API and as the /metrics gauge; unknown (no gauge)
// while no folder's space can be read.
TEST(StationServiceTest, FreeDiskIsTheWatchedFolderThatRunsOutFirst) {
    ServiceStation station;
    QString error;
    ASSERT_TRUE(station.Start(&error)) << error.toStdString();
    DiskWatch& disk = station.host().disk();
    QString startup;
    QString spool;
    for (const FolderSpace& folder : disk.state().folders) {
        if (folder.role == QStringLiteral("start-up folder"))
            startup = folder.path;
        else if (folder.role == QStringLiteral("spool folder"))
            spool = folder.path;
    }
    ASSERT_FALSE(startup.isEmpty());
    ASSERT_FALSE(spool.isEmpty());
    ASSERT_NE(startup, spool);

    std::map<QString, std::optional<qint64>> reported;
    disk.setFreeBytes([&reported](const QString& folder) { return reported[folder]; });
    constexpr qint64 MB = DiskWatch::BytesPerMB;
    struct Case {
        const char* what;
        std::optional<qint64> startupFree;
        std::optional<qint64> spoolFree;
        QString expectPath;
        std::optional<qint64> expectFree;
    };
    const Case cases[] = {
        {"spool lowest", 5000 * MB, 700 * MB + 123, spool, 700 * MB + 123},
        {"start-up lowest, to the byte", 900 * MB + 1, 900 * MB + 2, startup, 900 * MB + 1},
        {"spool unreadable", 1024 * MB, std::nullopt, startup, 1024 * MB},
        {"nothing readable", std::nullopt, std::nullopt, QDir::currentPath(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reported[startup] = c.startupFree;
        reported[spool] = c.spoolFree;
        disk.Check();
        const QJsonValue expected =
            c.expectFree ? QJsonValue(static_cast<double>(*c.expectFree)) : QJsonValue();
        QJsonObject seen;
        EXPECT_TRUE(WaitFor([&] {
            seen = Get(station.port, "/api/v1/station").json().value("disk").toObject();
            return seen.value("free_bytes") == expected &&
                   seen.value("path") == QDir::toNativeSeparators(c.expectPath);
        })) << QJsonDocument(seen).toJson().toStdString();

        const QByteArray metrics = Get(station.port, "/metrics").body;
        if (c.expectFree)
            EXPECT_TRUE(metrics.contains("\ncorvex_disk_free_bytes{path=\"" +
                                         QDir::toNativeSeparators(c.expectPath).toUtf8() + "\"} " +
                                         QByteArray::number(*c.expectFree) + '\n'))
                << metrics.toStdString();
        else
            EXPECT_FALSE(metrics.contains("corvex_disk_free_bytes")) << metrics.toStdString();
    }
}

// A records file that cannot be written shows in the station's records and in /metrics, with the
// reason, until the records are written again.
TEST(StationServiceTest, RecordsThatCannotBeWrittenShowUntilTheyAreWrittenAgain) {
    ServiceStation station;
    QString error;
    ASSERT_TRUE(station.Start(&error)) << error.toStdString();
    const auto records = [&] {
        return Get(station.port, "/api/v1/station").json().value("records").toObject();
    };
    const auto writableMetric = [&] {
        return Get(station.port, "/metrics").body.contains("\ncorvex_records_writable 1\n");
    };
    QJsonObject seen = records();
    EXPECT_EQ(seen.value("writable"), true);
    EXPECT_EQ(seen.value("write_error"), "");
    EXPECT_EQ(seen.value("lost"), 0);
    EXPECT_TRUE(writableMetric());
    EXPECT_TRUE(Get(station.port, "/metrics").body.contains("\ncorvex_records_lost_total 0\n"));

    // Another program holds the file's write lock for longer than the writer waits.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("lock"));
    db.setDatabaseName(station.recordsFile());
    ASSERT_TRUE(db.open());
    QSqlQuery lock(db);
    ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    ASSERT_TRUE(station.RunAuto());
    EXPECT_TRUE(WaitFor(
        [&] {
            seen = records();
            return seen.value("writable") == false &&
                   !seen.value("write_error").toString().isEmpty();
        },
        60000))
        << QJsonDocument(seen).toJson().toStdString();
    EXPECT_TRUE(Get(station.port, "/metrics").body.contains("\ncorvex_records_writable 0\n"));
    OpenApiCheck check;
    check.Answer("/api/v1/station", 200, Get(station.port, "/api/v1/station").body);

    ASSERT_TRUE(lock.exec(QStringLiteral("COMMIT")));
    lock.finish();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("lock"));
    EXPECT_TRUE(WaitFor(
        [&] {
            seen = records();
            return seen.value("writable") == true && seen.value("write_error") == "" &&
                   seen.value("committed") == 4;
        },
        60000))
        << QJsonDocument(seen).toJson().toStdString();
    EXPECT_TRUE(writableMetric());
    const QString mismatches = check.Run();
    EXPECT_TRUE(mismatches.isEmpty()) << mismatches.toStdString();
}

// The misbehaving clients use blocking calls and sleeps, so they run in threads of their own. This
// thread keeps the event loop and its timer, and the clients' own waiting does not count as a
// stall.
TEST(StationServiceTest, HostileClientsNeitherStallTheEventLoopNorOtherClients) {
    service::ServiceLimits limits;
    // Short limits, so that they can run out while the test lasts: the idle connections at the end
    // are expected to have been closed by the request time-out.
    limits.requestTimeout = std::chrono::milliseconds(2000);
    limits.writeTimeout = std::chrono::milliseconds(3000);
    ServiceStation station(limits);
    QString error;
    ASSERT_TRUE(station.Start(&error)) << error.toStdString();
    const quint16 port = station.port;

    // The GUI thread's 10 ms timer, and the longest it was kept waiting.
    QElapsedTimer sinceTick;
    qint64 longestGapMs = 0;
    QTimer tick;
    tick.setInterval(10);
    // Measures the time from one tick to the next, about 10 ms when nothing holds the loop up. A
    // QElapsedTimer that was not started is invalid, so the first tick only starts the clock.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (sinceTick.isValid())
            longestGapMs = std::max(longestGapMs, sinceTick.elapsed());
        sinceTick.restart();
    });
    tick.start();

    // 200 connections that never ask anything.
    std::vector<int> idle;
    // The sockets stay open until the end of the test, where each must turn out closed by the
    // service. A failed connect gives -1, which the count below rules out.
    for (int i = 0; i < 200; ++i)
        idle.push_back(Connect(port));
    ASSERT_EQ(std::count(idle.begin(), idle.end(), -1), 0);

    // The counters are atomic because the client threads write them while this thread reads them
    // in WaitFor(). A bigStatus of -1 means that the big client has no answer yet.
    std::atomic<bool> done{false};
    // A header of 10 MB: refused long before it is all sent.
    std::atomic<int> bigStatus{-1};
    std::atomic<qint64> bigSent{0};
    std::thread big([&] {
        const int fd = Connect(port);
        // The header has no closing blank line, so the request never becomes complete and the
        // service has to decide while it is still arriving. 160 blocks of 64 KiB make 10 MiB; the
        // loop ends early once sending fails.
        QByteArray header = "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: ";
        bool ok = SendAll(fd, header);
        const QByteArray block(64 * 1024, 'a');
        for (int i = 0; ok && i < 160; ++i) {
            ok = SendAll(fd, block);
            if (ok)
                bigSent += block.size();
        }
        bigStatus = ParseAnswer(ReadToEnd(fd)).status;
        ::close(fd);
    });
    // A client that asks for many answers and takes one byte a second.
    std::atomic<int> slowBytes{0};
    std::thread slow([&] {
        const int fd = Connect(port);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // 200 requests are sent down one connection without reading an answer. With the small
        // receive buffer the answers soon back up on the service's side, which is the situation
        // under test.
        QByteArray requests;
        for (int i = 0; i < 200; ++i)
            requests += "GET /api/v1/openapi.yaml HTTP/1.1\r\nHost: x\r\n\r\n";
        SendAll(fd, requests);
        char byte;
        // Four bytes at one a second keep the connection open for about 4 s, and then the client
        // hangs up on the rest of its answers.
        for (int i = 0; i < 4 && ::recv(fd, &byte, 1, 0) == 1; ++i) {
            ++slowBytes;
            std::this_thread::sleep_for(std::chrono::seconds(1)); // the hostile client's pace
        }
        ::close(fd);
    });
    // Meanwhile other clients are answered, again and again, paths with ".." among them.
    std::atomic<int> answered{0}, refusedDots{0}, otherFailures{0};
    // Runs until "done" is set. A round is one ordinary request and four paths that try to climb
    // out: plain dots, encoded dots, dots below a file name and an encoded slash.
    std::thread others([&] {
        while (!done) {
            const HttpAnswer a = Get(port, "/api/v1/channels");
            (a.status == 200 ? answered : otherFailures)++;
            for (const QByteArray target :
                 {"/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd",
                  "/station.js/../../../etc/passwd", "/..%2fetc/passwd"}) {
                const HttpAnswer d = Get(port, target);
                // The status alone would not do: the body must also be free of "root:", which the
                // system's password file would contain.
                if (d.status == 404 && !d.body.contains("root:"))
                    ++refusedDots;
                else
                    ++otherFailures;
            }
        }
    });

    // EXPECT and not ASSERT: an ASSERT would leave the function with the threads still joinable,
    // and destroying a joinable std::thread ends the whole program.
    EXPECT_TRUE(
        WaitFor([&] { return slowBytes >= 4 && bigStatus != -1 && answered >= 20; }, 60000));
    // Must be set before the join, since the loop in "others" has no other end.
    done = true;
    others.join();
    big.join();
    slow.join();

    EXPECT_EQ(otherFailures, 0);
    // One full round of the "others" thread gives four refusals.
    EXPECT_GE(refusedDots, 4);
    // 431 is HTTP's "Request Header Fields Too Large".
    EXPECT_EQ(bigStatus, 431) << "sent " << bigSent << " bytes";
    // bigSent counts blocks that went out whole, so staying below 10 MiB means that sending broke
    // off before the last block.
    EXPECT_LT(bigSent, 10 * 1024 * 1024);
    // Every request above took a turn while the slow client held its answers back; had the GUI
    // thread waited for it even once, a tick would have come a second late.
    EXPECT_LT(longestGapMs, 1000);

    // The idle connections are closed once their time to ask is over.
    for (const int fd : idle) {
        char byte;
        // recv() gives 0 when the other side has closed in order. A 1 would be an unexpected byte
        // of an answer and -1 an error, such as a reset connection.
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
    // After all this the service must still answer a plain request.
    EXPECT_EQ(Get(port, "/api/v1/station").status, 200);
}

// Shows that the page follows the event stream by itself: it is opened once, before the Auto, and
// then only read through scripts.
TEST(StationServiceTest, StatusPageInChromiumFollowsAnAutoWithoutReloading) {
    ServiceStation station;
    QString error;
    ASSERT_TRUE(station.Start(&error)) << error.toStdString();
    Browser browser;
    ASSERT_TRUE(browser.Start(&error)) << error.toStdString();
    ASSERT_TRUE(browser.Navigate(QStringLiteral("http://127.0.0.1:%1/").arg(station.port)));
    // The tiles may be filled after the page has loaded, so the start state is waited for and not
    // read once.
    ASSERT_TRUE(WaitFor([&] {
        return StatesOf(TilesOf(browser)) == QStringList{"idle", "idle", "idle", "idle"};
    })) << QJsonDocument(TilesOf(browser)).toJson().toStdString();
    // A mark in the page that a reload would wipe.
    browser.Script(QStringLiteral("window.stationMark = 'kept'; return true;"));

    ASSERT_TRUE(station.RunAuto());
    ASSERT_TRUE(WaitFor([&] {
        return StatesOf(TilesOf(browser)) == QStringList{"ok", "ng", "ok", "ok"};
    })) << QJsonDocument(TilesOf(browser)).toJson().toStdString();
    const QJsonArray tiles = TilesOf(browser);
    EXPECT_EQ(tiles.at(FaultyChannel - 1).toObject().value("reason"), ChecksumError);
    EXPECT_EQ(tiles.at(0).toObject().value("reason"), "");
    // A property of "window" lives as long as the document, so a reload during the Auto would make
    // this undefined.
    EXPECT_EQ(browser.Script(QStringLiteral("return window.stationMark;")), "kept");
    // The station's yield follows with the counters.
    const QString yieldScript =
        QStringLiteral("return document.getElementById('yield').textContent;");
    // 3 good of 4 is shown as "75.0 %". This is polled on its own because the counters can reach
    // the page later than the channels' states.
    EXPECT_TRUE(WaitFor([&] { return browser.Script(yieldScript) == "75.0 %"; }))
        << browser.Script(yieldScript).toString().toStdString();
    // The README's picture of the page, when asked for.
    if (const QString shot = qEnvironmentVariable("CORVEX_PAGE_SCREENSHOT"); !shot.isEmpty()) {
        QFile file(shot);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(browser.Screenshot());
    }
}

// No simulated units here: the service's parts are put together by hand, and what /line shows
// comes from rows seeded into the database.
TEST(StationServiceTest, LinePageShowsEveryStationFromThePostgresDatabase) {
    PgCluster cluster;
    ASSERT_TRUE(cluster.Init()) << cluster.error().toStdString();
    ASSERT_TRUE(cluster.CreateDatabase(QStringLiteral("line")));
    records::Config config;
    // The result converts to false when the URL could be read, hence ASSERT_FALSE.
    ASSERT_FALSE(records::ParseDatabase(cluster.Url(QStringLiteral("line")), config));
    config.postgres.password = cluster.password();
    {
        QSqlDatabase db = cluster.Connect(QStringLiteral("seed"), QStringLiteral("line"));
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        QString migrateError;
        // Creates the schema that the INSERT below relies on, so it has to come first.
        ASSERT_TRUE(records::Migrate(db, records::Dialect::Postgres, &migrateError))
            << migrateError.toStdString();
        // bench-1: three good chips this hour, one failure two hours ago. bench-2: a good chip
        // and then a failure, its last record.
        const QString insert = QStringLiteral(
            "INSERT INTO records (station, seq, time_utc, channel, port, programmer, mode, "
            "command, result, status, message, image, serial_derived, job, job_digest, store_id) "
            "VALUES ('%1', %2, now() - interval '%3 minutes', %4, 'SIM1', 'Corvex718KLT', "
            "'stand-alone', 'standalone', '%5', %6, '%7', 'demo.hex', false, '', '', 's%1')");
        const struct {
            const char* station;
            int seq, minutesAgo, channel;
            const char* result;
            int status;
            const char* message;
        } rows[] = {{"bench-1", 1, 120, 3, "NG", 44, "Programming failed"},
                    {"bench-1", 2, 30, 1, "OK", 6, ""},
                    {"bench-1", 3, 20, 2, "OK", 6, ""},
                    {"bench-1", 4, 10, 1, "OK", 6, ""},
                    {"bench-2", 1, 15, 1, "OK", 6, ""},
                    {"bench-2", 2, 5, 4, "NG", 52, "Chip checksum error!"}};
        QSqlQuery query(db);
        for (const auto& r : rows)
            ASSERT_TRUE(query.exec(insert.arg(r.station)
                                       .arg(r.seq)
                                       .arg(r.minutesAgo)
                                       .arg(r.channel)
                                       .arg(r.result)
                                       .arg(r.status)
                                       .arg(r.message)))
                << query.lastError().text().toStdString();
    }
    // Qt wants no QSqlDatabase or QSqlQuery of a connection alive when it is removed; the block
    // above ends both before this line.
    QSqlDatabase::removeDatabase(QStringLiteral("seed"));

    // Nothing is published into this feed, so the line's figures cannot come from it.
    service::ServiceFeed feed;
    service::ServiceQueries queries(QString(), config.postgres);
    service::HttpService http(feed, service::StationPageFiles(), &queries);
    QString error;
    ASSERT_TRUE(http.Start(ListenAddress{QStringLiteral("127.0.0.1"), 0}, &error));

    const HttpAnswer answer = Get(http.port(), "/api/v1/line");
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    OpenApiCheck check;
    check.Answer("/api/v1/line", 200, answer.body);
    const QString mismatches = check.Run();
    EXPECT_TRUE(mismatches.isEmpty()) << mismatches.toStdString();

    const QJsonObject line = answer.json();
    const QJsonArray stations = line.value("stations").toArray();
    ASSERT_EQ(stations.size(), 2);
    const QJsonObject one = stations.at(0).toObject();
    const QJsonObject two = stations.at(1).toObject();
    EXPECT_EQ(one.value("station"), "bench-1");
    EXPECT_EQ(one.value("last").toObject().value("result"), "OK");
    // The rows of 30, 20 and 10 minutes ago fall into the hour. The failure of 120 minutes ago
    // does not, but it counts in the shift: 3 good and 1 failed give the yield of 0.75.
    EXPECT_EQ(one.value("hour").toObject().value("ok"), 3);
    EXPECT_EQ(one.value("hour").toObject().value("ng"), 0);
    EXPECT_DOUBLE_EQ(one.value("hour").toObject().value("chips_per_hour").toDouble(), 3);
    EXPECT_EQ(one.value("shift").toObject().value("ng"), 1);
    EXPECT_DOUBLE_EQ(one.value("shift").toObject().value("yield").toDouble(), 0.75);
    EXPECT_EQ(two.value("last").toObject().value("result"), "NG");
    EXPECT_EQ(two.value("last").toObject().value("message"), ChecksumError);
    const QJsonArray failures = line.value("failures").toArray();
    ASSERT_EQ(failures.size(), 2);
    // The failure of bench-2 is 5 minutes old and that of bench-1 120 minutes, so bench-2 leads
    // although its name sorts second.
    EXPECT_EQ(failures.at(0).toObject().value("station"), "bench-2") << "newest first";

    // The page shows them in a real browser.
    Browser browser;
    ASSERT_TRUE(browser.Start(&error)) << error.toStdString();
    ASSERT_TRUE(browser.Navigate(QStringLiteral("http://127.0.0.1:%1/line").arg(http.port())));
    // Folds the table into one string, so a single comparison covers the number of rows, their
    // order and each station's last result.
    const QString rowsScript = QStringLiteral(
        "return [...document.querySelectorAll('#stations tbody tr')].map(r => r.dataset.station "
        "+ ':' + r.dataset.result).join(',');");
    EXPECT_TRUE(WaitFor([&] { return browser.Script(rowsScript) == "bench-1:OK,bench-2:NG"; }))
        << browser.Script(rowsScript).toString().toStdString();

    // Without a line database there is no line page.
    service::ServiceQueries alone(QString(), std::nullopt);
    service::HttpService single(feed, service::StationPageFiles(), &alone);
    ASSERT_TRUE(single.Start(ListenAddress{QStringLiteral("127.0.0.1"), 0}, &error));
    EXPECT_EQ(Get(single.port(), "/line").status, 404);
}

// Results with every kind of text in their fields, pushed into a feed as the collector does, and
// what their messages read as once they arrive.
class TextFlood {
public:
    // Pushes results until about bytes of their text have gone in.
    void Push(service::ServiceFeed& feed, qint64 bytes) {
        for (qint64 pushed = 0; pushed < bytes;) {
            const std::size_t i = m_sent.size();
            ChipEvent e;
            e.timeUtc = TimeOf(i);
            e.channel = static_cast<int>(i % 4 + 1);
            e.port = QStringLiteral("/dev/ttyUSB%1").arg(i % 4);
            e.programmer = ProgrammerOf(i);
            e.mode = ChipMode::StandAlone;
            e.command = OperatorCommand::StandAlone;
            e.ok = i % 3 != 0;
            e.status = static_cast<std::uint8_t>(i % 256);
            e.failureLine = i % 50 == 7 ? HalfPair() : Texts()[i % Texts().size()];
            e.serialNumber = SerialOf(i);
            pushed += e.failureLine.toUtf8().size() + e.programmer.toUtf8().size() + 300;
            m_sent.push_back(e.failureLine == HalfPair() ? QStringLiteral("half \uFFFD pair")
                                                         : e.failureLine);
            feed.Push(e);
            // Paced a little, so that batches go out while stopped readers' sockets fill.
            if (i % 2000 == 1999)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::size_t count() const { return m_sent.size(); }

    // Every result pushed, each once and in order, with its fields as they were sent.
    void Check(const std::vector<SseEvent>& results) const {
        ASSERT_EQ(results.size(), m_sent.size());
        const std::uint64_t firstId = results.front().id.toULongLong();
        for (std::size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(results[i].id.toULongLong(), firstId + i) << "in order, each once";
            QJsonParseError parse{};
            const QJsonObject r = QJsonDocument::fromJson(results[i].data, &parse).object();
            ASSERT_EQ(parse.error, QJsonParseError::NoError) << results[i].data.toStdString();
            ASSERT_EQ(r.value("message").toString(), m_sent[i]);
            ASSERT_EQ(r.value("programmer").toString(), ProgrammerOf(i));
            ASSERT_EQ(r.value("channel").toInt(), static_cast<int>(i % 4 + 1));
            ASSERT_EQ(r.value("status").toInt(), static_cast<int>(i % 256));
            ASSERT_EQ(r.value("serial_number").toString(), QString::number(SerialOf(i)));
            ASSERT_EQ(r.value("time").toString(), TimeOf(i).toString(Qt::ISODateWithMs));
        }
    }

private:
    static const std::vector<QString>& Texts() {
        static const std::vector<QString> texts = {
            QStringLiteral("plain"),
            QStringLiteral("a \"quoted\" word and a back\\slash \\\" \\\\"),
            QStringLiteral("line\nbreak, \r\n and \r return"),
            QStringLiteral("tab\t bell\a escape\x1b unit\x1f del\x7f ") + QChar(0) +
                QStringLiteral(" nul"),
            QStringLiteral("芯片校验错误！编程失败"),
            QStringLiteral("astral 😀 𝄞"),
            QStringLiteral("\n\ndata: {}\n\nevent: result\nid: 1\n\n"),
            QStringLiteral("</script><b>&amp;"),
            QString(),
        };
        return texts;
    }
    // A half surrogate pair cannot be written as UTF-8: it arrives as U+FFFD.
    static QString HalfPair() {
        return QStringLiteral("half ") + QChar(0xD83D) + QStringLiteral(" pair");
    }
    static QString ProgrammerOf(std::size_t i) { return Texts()[(i + 4) % Texts().size()]; }
    static std::uint64_t SerialOf(std::size_t i) { return 0xFFFFFFFFFFFFFF00ULL + i % 256; }
    static QDateTime TimeOf(std::size_t i) {
        return QDateTime::fromMSecsSinceEpoch(1714552200250 + static_cast<qint64>(i), Qt::UTC);
    }

    std::vector<QString> m_sent;
};

std::vector<SseEvent> ResultsOf(const SseReader& reader) {
    std::vector<SseEvent> results;
    for (const SseEvent& e : reader.events()) {
        if (e.name == "result")
            results.push_back(e);
    }
    return results;
}

// Bytes of events that surely fill a stopped reader's socket: twice the largest send buffer the
// kernel may give the server's side, and a megabyte for the reader's receive buffer and more.
qint64 MoreThanTheSocketsHold() {
    QFile file(QStringLiteral("/proc/sys/net/ipv4/tcp_wmem"));
    const qint64 largest =
        file.open(QIODevice::ReadOnly)
            ? QString::fromLatin1(file.readAll()).simplified().section(u' ', 2, 2).toLongLong()
            : 4 * 1024 * 1024;
    return 2 * largest + 1024 * 1024;
}

// A service of its own with these limits, and readers on its event stream (with the size of their
// receive buffer, 0 for the system's).
struct StreamBench {
    explicit StreamBench(service::ServiceLimits limits) : http(feed, {}, &queries, limits) {}
    bool Start(std::initializer_list<std::pair<SseReader*, int>> readers) {
        EnsureCoreApp();
        QString error;
        if (!http.Start(ListenAddress{QStringLiteral("127.0.0.1"), 0}, &error))
            return false;
        for (const auto& [reader, receiveBuffer] : readers) {
            if (!reader->Open(http.port(), {}, receiveBuffer))
                return false;
        }
        // Each stream has begun once its header is in.
        return WaitFor([&] {
            for (const auto& [reader, receiveBuffer] : readers) {
                if (!reader->head().contains("200 OK"))
                    return false;
            }
            return true;
        });
    }
    service::ServiceFeed feed;
    service::ServiceQueries queries{QString(), std::nullopt};
    service::HttpService http;
};

// Every result pushed arrives at every reader exactly once and in order, its texts as they were
// whatever they hold: at a reader that keeps up, and at one with a 4 KB buffer that stops reading
// until far more has come than the sockets hold (the server then queues the rest for it).
TEST(StationServiceTest, EveryEventArrivesOnceInOrderWithItsTextsAlsoAtAReaderThatStops) {
    service::ServiceLimits limits;
    limits.maxStreamBacklog = 256 * 1024 * 1024;
    limits.writeTimeout = std::chrono::milliseconds(120000);
    StreamBench bench(limits);
    SseReader fast;
    SseReader stopping;
    ASSERT_TRUE(bench.Start({{&fast, 0}, {&stopping, 4096}}));
    stopping.Hold(true);

    TextFlood flood;
    flood.Push(bench.feed, MoreThanTheSocketsHold());
    ASSERT_TRUE(WaitFor([&] { return ResultsOf(fast).size() >= flood.count(); }, 60000));
    {
        SCOPED_TRACE("the reader that keeps up");
        flood.Check(ResultsOf(fast));
    }
    stopping.Hold(false);
    ASSERT_TRUE(WaitFor([&] { return ResultsOf(stopping).size() >= flood.count(); }, 60000));
    {
        SCOPED_TRACE("the reader that stopped for a while");
        flood.Check(ResultsOf(stopping));
    }
    EXPECT_FALSE(stopping.closed());
}

// A reader that stops for good is reset once the write time-out has passed without it taking
// anything; the others do not notice.
TEST(StationServiceTest, AReaderThatStopsForGoodIsResetAfterTheWriteTimeOut) {
    service::ServiceLimits limits;
    limits.maxStreamBacklog = 256 * 1024 * 1024;
    limits.writeTimeout = std::chrono::milliseconds(1000);
    StreamBench bench(limits);
    SseReader fast;
    SseReader gone;
    ASSERT_TRUE(bench.Start({{&fast, 0}, {&gone, 4096}}));
    gone.Hold(true);

    TextFlood flood;
    flood.Push(bench.feed, MoreThanTheSocketsHold());
    EXPECT_TRUE(WaitFor([&] { return gone.reset(); }, 30000));
    flood.Push(bench.feed, 1);
    ASSERT_TRUE(WaitFor([&] { return ResultsOf(fast).size() >= flood.count(); }, 60000));
    flood.Check(ResultsOf(fast));
    EXPECT_FALSE(fast.closed());
}

// A reader that comes back after missing more than it may have waiting at once (a long flood of
// results) is given the state as it stands, as one whose events are no longer kept, and then the
// live events: its missed events would only get it reset before its header, on every reconnect.
TEST(StationServiceTest, AReaderThatMissedMoreThanItsBacklogGetsTheStateAndThenLiveEvents) {
    service::ServiceLimits limits;
    limits.maxStreamBacklog = 64 * 1024;
    StreamBench bench(limits);
    auto snapshot = std::make_shared<service::StationSnapshot>();
    for (int n = 1; n <= service::Channels; ++n)
        snapshot->channels[static_cast<std::size_t>(n - 1)].channel = n;
    bench.feed.Publish(snapshot);
    SseReader watcher;
    ASSERT_TRUE(bench.Start({{&watcher, 0}}));

    // In pieces the watcher takes one by one, so that it never falls behind itself.
    TextFlood flood;
    for (qint64 pushed = 0; pushed < 4 * static_cast<qint64>(limits.maxStreamBacklog);
         pushed += 8 * 1024) {
        flood.Push(bench.feed, 8 * 1024);
        ASSERT_TRUE(WaitFor([&] { return ResultsOf(watcher).size() >= flood.count(); }));
    }
    flood.Check(ResultsOf(watcher));
    const QByteArray firstId = ResultsOf(watcher).front().id;
    const QByteArray newestId = ResultsOf(watcher).back().id;

    SseReader late;
    ASSERT_TRUE(late.Open(bench.http.port(), "Last-Event-ID: " + firstId + "\r\n"));
    WaitFor([&] {
        return late.events().size() >= service::Channels + 1 || late.closed() || late.reset();
    });
    ASSERT_FALSE(late.closed() || late.reset());
    EXPECT_TRUE(late.head().contains("200 OK"));
    QList<QByteArray> names;
    for (const SseEvent& e : late.events()) {
        names << e.name;
        EXPECT_EQ(e.id, newestId) << "numbered as the newest event sent";
    }
    EXPECT_EQ(names, (QList<QByteArray>{"channel", "channel", "channel", "channel", "counters"}));

    flood.Push(bench.feed, 1);
    ASSERT_TRUE(WaitFor([&] { return !ResultsOf(late).empty(); }));
    EXPECT_EQ(ResultsOf(late).front().id.toULongLong(), newestId.toULongLong() + 1);
    EXPECT_FALSE(late.closed());
}

// A stream whose first piece is already more than a client may leave waiting is reset as it
// begins, and its connection is free for the next client at once, not only at its next ping.
TEST(StationServiceTest, AStreamResetAsItBeginsHoldsNoConnection) {
    service::ServiceLimits limits;
    limits.maxConnections = 1;
    // Less than the stream's header alone.
    limits.maxStreamBacklog = 64;
    limits.streamPing = std::chrono::milliseconds(60000);
    StreamBench bench(limits);
    ASSERT_TRUE(bench.Start({}));
    SseReader refused;
    ASSERT_TRUE(refused.Open(bench.http.port()));
    ASSERT_TRUE(WaitFor([&] { return refused.closed() || refused.reset(); }));
    EXPECT_TRUE(refused.head().isEmpty());
    // Answered (the service has no snapshot yet), not closed unanswered.
    EXPECT_EQ(Get(bench.http.port(), "/api/v1/station").status, 503);
}

// The feed numbers events in order and hands them over as their stream text, waking the server
// once per burst; one that nobody takes fills up and then loses the newest, whose numbers show
// the gap to a client.
TEST(ServiceFeedTest, EventsAreNumberedInOrderAndAFullFeedLosesTheNewest) {
    service::ServiceFeed feed;
    int wakes = 0;
    feed.setWake([&wakes] { ++wakes; });
    ChipEvent result;
    result.channel = 3;
    result.timeUtc = QDateTime::fromMSecsSinceEpoch(1714552200250, Qt::UTC);
    result.failureLine = QStringLiteral("Chip \"3\" : ") + ChecksumError;
    service::ChannelStatus channel;
    channel.channel = 3;
    channel.state = service::TileState::Ng;
    service::Counters counters;
    counters.total.ng = 1;
    feed.Push(result);
    feed.Push(channel);
    feed.Push(counters);
    EXPECT_EQ(wakes, 1);

    service::EventText taken;
    ASSERT_TRUE(feed.TakeEvents(taken));
    const auto message = [](std::uint64_t id, const auto& what) {
        std::string text;
        service::AppendSseId(text, id);
        service::AppendSseBody(text, what);
        return text;
    };
    const std::pair<std::uint64_t, std::string> expected[] = {
        {1, message(1, result)}, {2, message(2, channel)}, {3, message(3, counters)}};
    ASSERT_EQ(taken.marks.size(), std::size(expected));
    std::size_t end = 0;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(taken.marks[i].id, expected[i].first);
        EXPECT_EQ(taken.marks[i].at, end);
        EXPECT_EQ(taken.text.substr(taken.marks[i].at, taken.marks[i].size), expected[i].second);
        end = taken.marks[i].at + taken.marks[i].size;
    }
    EXPECT_EQ(end, taken.text.size());
    // The server comes back by itself while events came; a take that finds none lets the next
    // push wake it again.
    EXPECT_FALSE(feed.TakeEvents(taken));
    EXPECT_TRUE(taken.marks.empty() && taken.text.empty());

    for (std::size_t i = 0; i < service::ServiceFeed::MaxQueued + 2; ++i)
        feed.Push(counters);
    EXPECT_EQ(wakes, 2);
    ASSERT_TRUE(feed.TakeEvents(taken));
    ASSERT_EQ(taken.marks.size(), service::ServiceFeed::MaxQueued);
    EXPECT_EQ(taken.marks.front().id, 4u);
    EXPECT_EQ(taken.marks.back().id, 3 + service::ServiceFeed::MaxQueued);
    feed.Push(channel);
    ASSERT_TRUE(feed.TakeEvents(taken));
    ASSERT_EQ(taken.marks.size(), 1u);
    EXPECT_EQ(taken.marks.front().id, 6 + service::ServiceFeed::MaxQueued);
}

// The service writes its texts as the job files' canonical form does, byte for byte; only half a
// surrogate pair, which the canonical form refuses, comes out as U+FFFD.
TEST(StationServiceTest, JsonTextsAreTheCanonicalFormWithHalfPairsReplaced) {
    QString everyAscii;
    for (char16_t c = 0; c < 0x80; ++c)
        everyAscii += QChar(c);
    const QString pair = QStringLiteral("😀");
    const QString wide = QStringLiteral("é 中 \u00a0\u2028\uFFFD\uFFFF 𝄞") + pair;
    const QChar high(0xD83D);
    const QChar low(0xDE00);
    const struct {
        QString text;
        QString read; // what a JSON reader gets back
    } cases[] = {
        {everyAscii, everyAscii},
        {wide, wide},
        {QString(), QString()},
        {QStringLiteral("a") + high, QStringLiteral("a\uFFFD")},
        {QString(low) + QStringLiteral("b"), QStringLiteral("\uFFFDb")},
        {QString(low) + high, QStringLiteral("\uFFFD\uFFFD")},
        {QString(high) + high + low, QStringLiteral("\uFFFD") + pair},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        std::string written;
        AppendJsonString(written, c.text);
        QByteArray bytes;
        AppendJsonString(bytes, c.text);
        EXPECT_EQ(QByteArray::fromStdString(written), bytes);
        EXPECT_EQ(CanonicalJson(QJsonValue(c.read)), std::optional<QByteArray>(bytes));
        const QJsonDocument read = QJsonDocument::fromJson("[" + bytes + "]");
        EXPECT_EQ(read.array().at(0).toString(), c.read);
        EXPECT_FALSE(bytes.contains('\n'));
    }
}

TEST(StationServiceTest, ListenAddressesAreReadStrictly) {
    // A bare port, with or without the colon, means the loopback address. An IPv6 address needs
    // brackets, since in "::1:80" the port could be part of the address. Host names are refused,
    // and so are the ports on either side of the range 1 to 65535. Port 0 is refused only in this
    // text form; the tests above pass it to Start() directly.
    const struct {
        const char* text;
        const char* host; // nullptr: refused
        int port;
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {"8080", "127.0.0.1", 8080},
        {":8080", "127.0.0.1", 8080},
        {"0.0.0.0:80", "0.0.0.0", 80},
        {"[::1]:9000", "::1", 9000},
        {"[::]:9000", "::", 9000},
        {"host.example:80", nullptr, 0},
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {"::1:80", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QString error;
        const auto address = service::ParseListen(QString::fromLatin1(c.text), &error);
        // An ASSERT, so the first text judged wrongly ends the test; SCOPED_TRACE puts that text
        // into the report.
        ASSERT_EQ(address.has_value(), c.host != nullptr) << error.toStdString();
        if (address) {
            EXPECT_EQ(address->host, QString::fromLatin1(c.host));
            EXPECT_EQ(address->port, c.port);
        } else {
            // A refusal has to come with a reason.
            EXPECT_FALSE(error.isEmpty());
        }
    }
}

} // namespace
