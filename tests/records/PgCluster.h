// A throw-away PostgreSQL server for tests: initdb and pg_ctl of the installed server
// (/usr/lib/postgresql/*/bin), data and socket in a fresh temporary folder, listening on a free
// port of 127.0.0.1 only, password login for the test's role. As root the server runs as the
// unprivileged postgres user (initdb refuses root). A small watcher stops the server and removes
// its folder should the test program die without stopping it; the destructor stops it as well.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace corvex::test {

class PgCluster {
public:
    static constexpr const char* Role = "corvex";

    // durable: the server syncs its commits to the disk as a production server does (the tests
    // leave that off, for speed; a benchmark of commits wants it on).
    explicit PgCluster(bool durable = false)
        : m_dir(QDir::tempPath() + QStringLiteral("/corvex-pg-XXXXXX")), m_durable(durable) {}
    ~PgCluster() {
        if (m_running)
            Stop(false);
    }
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // Creates the cluster and starts it. False with the reason in error().
    bool Init() {
        if (!m_dir.isValid())
            return Failed(QStringLiteral("no temporary folder"));
        m_bin = FindBinDir();
        if (m_bin.isEmpty())
            return Failed(QStringLiteral("no PostgreSQL server under /usr/lib/postgresql"));
        m_password = QUuid::createUuid().toString(QUuid::Id128);
        const QString pwfile = m_dir.filePath(QStringLiteral("pwfile"));
        {
            QFile file(pwfile);
            if (!file.open(QIODevice::WriteOnly) || file.write(m_password.toLatin1()) < 0)
                return Failed(QStringLiteral("cannot write the password file"));
        }
        QFile::setPermissions(pwfile, QFile::ReadOwner | QFile::WriteOwner);
        if (::geteuid() == 0 && !GiveToPostgres())
            return false;
        if (!Run(m_bin + QStringLiteral("/initdb"),
                 {QStringLiteral("-D"), dataDir(), QStringLiteral("-U"), QString::fromLatin1(Role),
                  QStringLiteral("--pwfile=") + pwfile, QStringLiteral("--auth-local=trust"),
                  QStringLiteral("--auth-host=scram-sha-256"), QStringLiteral("-E"),
                  QStringLiteral("UTF8"), QStringLiteral("--locale=C"),
                  QStringLiteral("--no-sync")},
                 InitBoundMs))
            return false;
        QFile::remove(pwfile);
        // A port that is free now may be taken before the server binds it: try a few.
        for (int attempt = 0; attempt < PortAttempts; ++attempt) {
            m_port = FreePort();
            if (Start())
                break;
        }
        if (!m_running)
            return false;
        StartWatcher();
        return true;
    }

    bool Start() {
        const QString options =
            QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1%3")
                .arg(m_port)
                .arg(m_dir.path())
                .arg(m_durable ? QString() : QStringLiteral(" -c fsync=off -c full_page_writes=off"));
        m_running = Run(m_bin + QStringLiteral("/pg_ctl"),
                        {QStringLiteral("-D"), dataDir(), QStringLiteral("-l"),
                         m_dir.filePath(QStringLiteral("server.log")), QStringLiteral("-w"),
                         QStringLiteral("-t"), QString::number(StartBoundMs / 1000),
                         QStringLiteral("-o"), options, QStringLiteral("start")},
                        StartBoundMs + 5000);
        return m_running;
    }

    // Stops the server: at once, as a crash or a pulled cable would (immediate), or cleanly.
    bool Stop(bool immediate) {
        const bool ok = Run(m_bin + QStringLiteral("/pg_ctl"),
                            {QStringLiteral("-D"), dataDir(), QStringLiteral("-m"),
                             immediate ? QStringLiteral("immediate") : QStringLiteral("fast"),
                             QStringLiteral("-w"), QStringLiteral("stop")},
                            StartBoundMs);
        m_running = !ok && m_running;
        return ok;
    }

    int port() const { return m_port; }
    // The server's process id while it runs (from postmaster.pid), 0 when unknown.
    qint64 serverPid() const {
        QFile file(QDir(dataDir()).filePath(QStringLiteral("postmaster.pid")));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return file.readLine().trimmed().toLongLong();
    }
    const QString& password() const { return m_password; }
    const QString& error() const { return m_error; }
    QString serverLog() const {
        QFile file(m_dir.filePath(QStringLiteral("server.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    }

    // Creates a database of that name; false with the reason in error().
    bool CreateDatabase(const QString& name) {
        const QString connection = QStringLiteral("pgcluster-admin-%1").arg(++m_connections);
        bool ok = false;
        {
            QSqlDatabase db = Connect(connection, QStringLiteral("postgres"));
            if (!db.open()) {
                m_error = db.lastError().text();
            } else {
                QSqlQuery query(db);
                // A name cannot be a bound parameter; it is the test's own, quoted as one.
                ok = query.exec(
                    QStringLiteral("CREATE DATABASE %1")
                        .arg(db.driver()->escapeIdentifier(name, QSqlDriver::TableName)));
                if (!ok)
                    m_error = query.lastError().text();
            }
        }
        QSqlDatabase::removeDatabase(connection);
        return ok;
    }

    // A connection to one of the cluster's databases (added, not opened).
    QSqlDatabase Connect(const QString& connection, const QString& database) const {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(m_port);
        db.setUserName(QString::fromLatin1(Role));
        db.setPassword(m_password);
        db.setDatabaseName(database);
        return db;
    }

    QString Url(const QString& database) const {
        return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3")
            .arg(QString::fromLatin1(Role))
            .arg(m_port)
            .arg(database);
    }

private:
    static constexpr int InitBoundMs = 180000;
    static constexpr int StartBoundMs = 120000;
    static constexpr int PortAttempts = 3;

    QString dataDir() const { return m_dir.filePath(QStringLiteral("data")); }

    bool Failed(const QString& why) {
        m_error = why;
        return false;
    }

    static QString FindBinDir() {
        QDir root(QStringLiteral("/usr/lib/postgresql"));
        QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        std::sort(versions.begin(), versions.end(),
                  [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
        for (const QString& v : versions) {
            const QString bin = root.filePath(v + QStringLiteral("/bin"));
            if (QFile::exists(bin + QStringLiteral("/initdb")) &&
                QFile::exists(bin + QStringLiteral("/pg_ctl")))
                return bin;
        }
        return {};
    }

    static int FreePort() {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        return server.serverPort();
    }

    // As root: the folder goes to the postgres user, who runs every server program.
    bool GiveToPostgres() {
        const passwd* pw = ::getpwnam("postgres");
        if (!pw)
            return Failed(QStringLiteral("running as root, but there is no postgres user to run "
                                         "the server as (install the postgresql package)"));
        m_uid = pw->pw_uid;
        m_gid = pw->pw_gid;
        for (const QString& path : {m_dir.path(), m_dir.filePath(QStringLiteral("pwfile"))}) {
            if (::chown(QFile::encodeName(path).constData(), m_uid, m_gid) != 0)
                return Failed(QStringLiteral("cannot give %1 to the postgres user").arg(path));
        }
        ::chmod(QFile::encodeName(m_dir.path()).constData(), S_IRWXU);
        return true;
    }

    static QString RunUser() {
        for (const char* path : {"/usr/sbin/runuser", "/sbin/runuser"}) {
            if (QFile::exists(QString::fromLatin1(path)))
                return QString::fromLatin1(path);
        }
        return {};
    }

    // The program with its arguments, as the postgres user when running as root.
    std::pair<QString, QStringList> AsServerUser(const QString& program,
                                                 const QStringList& arguments) const {
        if (::geteuid() != 0)
            return {program, arguments};
        const QString runuser = RunUser();
        if (!runuser.isEmpty())
            return {runuser, QStringList{QStringLiteral("-u"), QStringLiteral("postgres"),
                                         QStringLiteral("--"), program} +
                                 arguments};
        return {QStringLiteral("setpriv"),
                QStringList{QStringLiteral("--reuid=%1").arg(m_uid),
                            QStringLiteral("--regid=%1").arg(m_gid),
                            QStringLiteral("--clear-groups"), QStringLiteral("--"), program} +
                    arguments};
    }

    bool Run(const QString& program, const QStringList& arguments, int boundMs) {
        const auto [command, args] = AsServerUser(program, arguments);
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        env.remove(QStringLiteral("PGPASSWORD"));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(m_dir.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(command, args);
        if (!process.waitForFinished(boundMs) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            if (process.state() != QProcess::NotRunning) {
                process.kill();
                process.waitForFinished();
            }
            return Failed(
                QStringLiteral("%1 failed: %2\n%3")
                    .arg(program, QString::fromLocal8Bit(process.readAll()), serverLog()));
        }
        return true;
    }

    // Stops the server and removes its folder once this test program is gone, however it went.
    void StartWatcher() {
        const QString script =
            QStringLiteral("while [ -d /proc/%1 ]; do sleep 1; done; "
                           "\"%2/pg_ctl\" -D \"%3\" -m immediate -w stop >/dev/null 2>&1; "
                           "rm -rf \"%4\"")
                .arg(QCoreApplication::applicationPid())
                .arg(m_bin, dataDir(), m_dir.path());
        const auto [command, args] =
            AsServerUser(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
        QProcess watcher;
        watcher.setProgram(command);
        watcher.setArguments(args);
        watcher.setStandardInputFile(QProcess::nullDevice());
        watcher.setStandardOutputFile(QProcess::nullDevice());
        watcher.setStandardErrorFile(QProcess::nullDevice());
        watcher.startDetached();
    }

    QTemporaryDir m_dir;
    bool m_durable = false;
    QString m_bin;
    QString m_password;
    QString m_error;
    int m_port = 0;
    bool m_running = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    int m_connections = 0;
};

} // namespace corvex::test
