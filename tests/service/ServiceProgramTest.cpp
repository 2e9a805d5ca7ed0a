// The program binary with --serve, as a station is started: four demo units run an Auto while
// the service answers, a real Prometheus scrapes /metrics every second and is asked for the chip
// counter, and Prometheus's own tool reads the exposition. Also what --serve refuses, the
// signers of a released job under a station policy, and a job's digest kept back until the
// operator confirmed it.
#include "HttpClient.h"
#include "ServiceFixtures.h"

#include "JobFile.h"
#include "JobSession.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace corvex::test;

namespace {

constexpr int RunBoundMs = 120000;

QString ProgrammerBinary() {
    return QString::fromLocal8Bit(qgetenv("CORVEX_BINARY_DIR")) +
           QStringLiteral("/src/app/corvex-programmer");
}

class ServiceProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureCoreApp();
        ASSERT_TRUE(QFile::exists(ProgrammerBinary())) << "run through ctest";
        ASSERT_TRUE(m_work.isValid());
    }
    void TearDown() override { StopProcess(m_program); }

    void StartProgram(const QStringList& arguments, const QProcessEnvironment& extra = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(extra);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        const QString home = m_work.filePath(QStringLiteral(".home"));
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
        m_program.setProcessEnvironment(env);
        m_program.setWorkingDirectory(m_work.path());
        m_program.start(ProgrammerBinary(), arguments);
        ASSERT_TRUE(m_program.waitForStarted(ToolStartMs));
    }

    QString Output() {
        return QString::fromLocal8Bit(m_program.readAllStandardOutput() +
                                      m_program.readAllStandardError());
    }

    // Runs a program of the package to its end in the work folder: its output.
    QString Tool(const QString& program, const QStringList& arguments) {
        QProcess p;
        p.setWorkingDirectory(m_work.path());
        p.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), m_work.filePath(QStringLiteral(".home")));
        p.setProcessEnvironment(env);
        p.start(program, arguments);
        EXPECT_TRUE(p.waitForFinished(RunBoundMs));
        EXPECT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
        return QString::fromLocal8Bit(p.readAll());
    }

    QTemporaryDir m_work;
    QProcess m_program;
};

TEST_F(ServiceProgramTest, DemoAutoIsServedAndScrapedByPrometheus) {
    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    const QString demoHex = SourceDir() + QStringLiteral("/examples/demo.hex");
    StartProgram({"--demo", "4", "--load", demoHex, "--run", "auto", "--station", "line-3",
                  "--serve", QStringLiteral("127.0.0.1:%1").arg(port)});

    // The four demo chips are counted, as the API says.
    ASSERT_TRUE(WaitFor(
        [&] {
            return Get(port, "/api/v1/counters").json().value("total").toObject().value("ok") == 4;
        },
        RunBoundMs))
        << Output().toStdString();
    const HttpAnswer station = Get(port, "/api/v1/station");
    EXPECT_EQ(station.json().value("name"), "line-3");
    EXPECT_EQ(station.json().value("version"), "1.4");
    OpenApiCheck check;
    check.Answer("/api/v1/station", 200, station.body);
    check.Answer("/api/v1/channels", 200, Get(port, "/api/v1/channels").body);
    const QString mismatches = check.Run();
    EXPECT_TRUE(mismatches.isEmpty()) << mismatches.toStdString();
    EXPECT_EQ(Get(port, "/").status, 200);

    // Prometheus's own reader of the text format finds nothing wrong.
    const HttpAnswer metrics = Get(port, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_TRUE(metrics.header("Content-Type").startsWith("text/plain; version=0.0.4"));
    QProcess promtool;
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start(QStringLiteral("promtool"),
                   {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(promtool.waitForStarted(ToolStartMs));
    promtool.write(metrics.body);
    promtool.closeWriteChannel();
    ASSERT_TRUE(promtool.waitForFinished(ToolStartMs));
    EXPECT_EQ(promtool.exitCode(), 0)
        << promtool.readAll().toStdString() << metrics.body.toStdString();

    // A real Prometheus scrapes the station and is asked for the chip counter.
    PrometheusServer prometheus;
    QString error;
    ASSERT_TRUE(prometheus.Start(port, &error)) << error.toStdString();
    EXPECT_TRUE(WaitFor(
        [&] {
            return prometheus.Query(QStringLiteral("sum(corvex_chips_total{job=\"station\","
                                                   "result=\"ok\"})")) == 4.0;
        },
        RunBoundMs))
        << prometheus.Target().first.toStdString() << ": "
        << prometheus.Target().second.toStdString();
    EXPECT_EQ(prometheus.Target().first, "up") << prometheus.Target().second.toStdString();
    EXPECT_EQ(prometheus.Query(QStringLiteral("corvex_chips_total{channel=\"2\",result=\"ng\"}")),
              0.0);
    EXPECT_EQ(prometheus.Query(
                  QStringLiteral("corvex_operation_duration_seconds_count{command=\"auto\"}")),
              4.0);
    // Bucket bounds as a person writes them, so that a query can name them; every chip of the
    // Auto is in the last bucket.
    for (const char* le : {"0.05", "2.5", "60"})
        EXPECT_TRUE(prometheus
                        .Query(QStringLiteral("corvex_operation_duration_seconds_bucket{"
                                              "command=\"auto\",le=\"%1\"}")
                                   .arg(QLatin1String(le)))
                        .has_value())
            << le;
    EXPECT_EQ(prometheus.Query(QStringLiteral(
                  "corvex_operation_duration_seconds_bucket{command=\"auto\",le=\"+Inf\"}")),
              4.0);

    // The program closes as usual; the message log names the service's address.
    m_program.terminate();
    ASSERT_TRUE(m_program.waitForFinished(RunBoundMs));
    EXPECT_EQ(m_program.exitCode(), 143);
    EXPECT_TRUE(
        Output().contains(QStringLiteral("Station service: http://127.0.0.1:%1/").arg(port)));
}

TEST_F(ServiceProgramTest, ServeAddressesThatCannotBeUsed) {
    // Not an address: a usage error, nothing runs.
    StartProgram({"--demo", "1", "--serve", "somewhere:80", "--quit"});
    ASSERT_TRUE(m_program.waitForFinished(RunBoundMs));
    EXPECT_EQ(m_program.exitCode(), 2);
    EXPECT_TRUE(Output().contains("--serve: \"somewhere\" is not an IP address"));

    // A port another program holds: said plainly, and the station works on without it.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    StartProgram({"--demo", "1", "--load", SourceDir() + QStringLiteral("/examples/demo.hex"),
                  "--run", "download", "--quit", "--serve",
                  QStringLiteral("127.0.0.1:%1").arg(holder.serverPort())});
    ASSERT_TRUE(m_program.waitForFinished(RunBoundMs));
    EXPECT_EQ(m_program.exitCode(), 0);
    const QString out = Output();
    EXPECT_TRUE(out.contains(QStringLiteral("The station service cannot listen on "
                                            "http://127.0.0.1:%1/")
                                 .arg(holder.serverPort())))
        << out.toStdString();
}

// A job released by process engineering, on a station whose policy trusts that key: the API
// names the signer as the policy knows it.
TEST_F(ServiceProgramTest, TheStationNamesWhoSignedItsJob) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a station policy belongs to root; making one takes root";
    const QString bin = QString::fromLocal8Bit(qgetenv("CORVEX_BINARY_DIR"));
    Tool(ProgrammerBinary(), {"--load", SourceDir() + QStringLiteral("/examples/demo.hex"), "--run",
                              "save-job=line.cvxjob", "--quit"});
    const QString keygen = Tool(bin + "/src/jobtool/corvex-job", {"keygen", "engineering"});
    const QString id = QRegularExpression("key id ([0-9a-f]{16})").match(keygen).captured(1);
    ASSERT_EQ(id.size(), 16) << keygen.toStdString();
    Tool(bin + "/src/jobtool/corvex-job", {"sign", "--key", "engineering.key", "line.cvxjob"});
    const QString policy = m_work.filePath(QStringLiteral("policy"));
    ASSERT_TRUE(QDir().mkpath(policy + "/keys"));
    ASSERT_TRUE(QFile::copy(m_work.filePath("engineering.pub"), policy + "/keys/engineering.pub"));
    {
        QFile file(policy + "/policy.ini");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Jobs]\nRequireSigned=true\n");
    }
    for (const QString& path :
         {policy, policy + "/keys", policy + "/policy.ini", policy + "/keys/engineering.pub"})
        ASSERT_TRUE(QFile::setPermissions(
            path, QFileInfo(path).isDir()
                      ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                            QFile::ExeOther
                      : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));

    const quint16 port = FreePort();
    ASSERT_NE(port, 0);
    QProcessEnvironment env;
    env.insert(QStringLiteral("CORVEX_POLICY_FILE"), policy + "/policy.ini");
    StartProgram({"--demo", "1", "--job", m_work.filePath("line.cvxjob"), "--serve",
                  QStringLiteral("127.0.0.1:%1").arg(port)},
                 env);
    const QString signer = QStringLiteral("engineering (key %1)").arg(id);
    HttpAnswer station;
    ASSERT_TRUE(WaitFor(
        [&] {
            station = Get(port, "/api/v1/station");
            return station.json().value("job").toObject().value("signers") == QJsonArray{signer};
        },
        RunBoundMs))
        << station.body.toStdString() << Output().toStdString();
    EXPECT_EQ(station.json().value("job").toObject().value("name"), "line");
    OpenApiCheck check;
    check.Answer("/api/v1/station", 200, station.body);
    const QString mismatches = check.Run();
    EXPECT_TRUE(mismatches.isEmpty()) << mismatches.toStdString();
}

// A job whose digest the operator confirms from the work order: until the digits are typed the
// station does not show them, in the API as on the screen; once they are, it does.
TEST_F(ServiceProgramTest, TheStationShowsAJobsDigestOnlyOnceTheOperatorConfirmedIt) {
    const QString path = m_work.filePath(QStringLiteral("confirm.cvxjob"));
    Tool(ProgrammerBinary(), {"--load", SourceDir() + QStringLiteral("/examples/demo.hex"), "--run",
                              "save-job=" + path, "--quit"});
    // Saved again as the window's Save Job saves it with "confirm digest" ticked.
    corvex::JobReadResult read = corvex::ReadJobFile(path);
    ASSERT_TRUE(read.ok()) << read.message(path).toStdString();
    read.job.confirmDigest = true;
    const corvex::SerializedJob sealed = corvex::SerializeJob(read.job);
    ASSERT_EQ(sealed.digest.size(), 64);
    QString error;
    ASSERT_TRUE(corvex::WriteJobFile(path, sealed.text, &error)) << error.toStdString();

    const auto station = [&](const QStringList& confirm) {
        const quint16 port = FreePort();
        EXPECT_NE(port, 0);
        StartProgram(QStringList{"--demo", "1", "--job", path, "--serve",
                                 QStringLiteral("127.0.0.1:%1").arg(port)} +
                     confirm);
        HttpAnswer answer;
        EXPECT_TRUE(WaitFor(
            [&] {
                answer = Get(port, "/api/v1/station");
                return answer.json().value("job").toObject().value("name") == "confirm";
            },
            RunBoundMs))
            << answer.body.toStdString() << Output().toStdString();
        StopProcess(m_program);
        return answer;
    };
    OpenApiCheck check;
    const HttpAnswer pending = station({});
    EXPECT_TRUE(pending.json().value("job").toObject().value("digest").isNull())
        << pending.body.toStdString();
    EXPECT_FALSE(
        pending.body.contains(sealed.digest.left(corvex::JobSession::ConfirmDigits).toUtf8()))
        << pending.body.toStdString();
    check.Answer("/api/v1/station", 200, pending.body);

    const HttpAnswer confirmed =
        station({"--job-confirm", sealed.digest.left(corvex::JobSession::ConfirmDigits)});
    EXPECT_EQ(confirmed.json().value("job").toObject().value("digest"), sealed.digest)
        << confirmed.body.toStdString();
    check.Answer("/api/v1/station", 200, confirmed.body);
    const QString mismatches = check.Run();
    EXPECT_TRUE(mismatches.isEmpty()) << mismatches.toStdString();
}

} // namespace
