/*
 * Turns what the settings file, the command line and a station policy say about the records into
 * one Config, or into a message saying why a value cannot be used. LoadConfig starts from the
 * defaults, lets FixedSettings choose the database and station texts, applies the other [Records]
 * values and last passes the database text to ParseDatabase, which tells off, a PostgreSQL URL and
 * a file path apart. The PostgresDatabase filled on that path later makes its own QPSQL connection
 * through AddConnection. Nothing here opens a connection.
 */
#include "RecordsConfig.h"

#include "FixedSettings.h"
#include "ProgramSettings.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>

#include <libpq-fe.h>

namespace corvex::records {

namespace {

const QString OffWord = QStringLiteral("off");
const QString RecordsFileName = QStringLiteral("records.sqlite");
const QString FallbackStation = QStringLiteral("station");
constexpr int DefaultPostgresPort = 5432;
constexpr int MaxConnectTimeoutSeconds = 600;
// A peer that stops answering is given up after about half a minute: keepalive probes on an
// idle connection, and a bound on data sent but not acknowledged.
constexpr int KeepaliveIdleSeconds = 10;
constexpr int KeepaliveIntervalSeconds = 5;
// The probe numbers add up to 10 + 3 * 5 = 25 seconds of silence, just under the 30 seconds of the
// bound below, which libpq takes in milliseconds.
constexpr int KeepaliveCount = 3;
constexpr int TcpUserTimeoutMs = 30000;

bool IsPostgresUrl(const QString& text) {
    return text.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive) ||
           text.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

// Fills a fresh PostgresDatabase and assigns it to db only once every check has passed, so a
// refused URL leaves db as it was.
std::optional<QString> ParsePostgres(const QString& text, PostgresDatabase& db) {
    const QUrl url(text, QUrl::StrictMode);
    const QString shown = QStringLiteral("\"%1\"").arg(url.toDisplayString(QUrl::RemovePassword));
    if (!url.isValid())
        return QStringLiteral("the database URL %1 is not valid").arg(shown);
    if (!url.password().isEmpty())
        return QStringLiteral("the database URL %1 carries a password; put it into the settings "
                              "file ([Records] Password) or PGPASSWORD instead")
            .arg(shown);
    PostgresDatabase parsed;
    parsed.user = url.userName();
    if (!url.host().isEmpty())
        parsed.host = url.host();
    parsed.port = url.port(DefaultPostgresPort);
    // The path starts with the slash that ends the authority: "/line" gives "line". A further
    // slash is refused below.
    parsed.database = url.path().mid(1);
    if (parsed.database.isEmpty() || parsed.database.contains(u'/'))
        return QStringLiteral(
                   "the database URL %1 names no database (postgresql://USER@HOST:PORT/DB)")
            .arg(shown);
    const QUrlQuery query(url);
    // An unknown option is refused rather than skipped, so a misspelt one cannot pass unnoticed.
    // When a key is repeated, the last value wins.
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key == QLatin1String("sslmode")) {
            parsed.sslmode = value;
        } else if (key == QLatin1String("connect_timeout")) {
            bool ok = false;
            parsed.connectTimeoutSeconds = value.toInt(&ok);
            if (!ok || parsed.connectTimeoutSeconds < 1 ||
                parsed.connectTimeoutSeconds > MaxConnectTimeoutSeconds)
                return QStringLiteral("connect_timeout in %1 takes 1 to %2 seconds")
                    .arg(shown)
                    .arg(MaxConnectTimeoutSeconds);
        } else {
            return QStringLiteral("the database URL %1 has an option this program does not know: "
                                  "%2 (known: sslmode, connect_timeout)")
                .arg(shown, key);
        }
    }
    // libpq takes these as connection keywords: keep them to what a name can hold.
    static const QString Forbidden = QStringLiteral(" ;='\\");
    // The parts are checked after percent-decoding, so %3B is caught as ';'. This matters most for
    // sslmode: AddConnection joins its options with ';', and one inside the value would begin
    // another option.
    for (const QString& part : {parsed.user, parsed.host, parsed.database, parsed.sslmode}) {
        for (QChar c : part) {
            if (Forbidden.contains(c) || c.unicode() < 0x20)
                return QStringLiteral("the database URL %1 holds a character that cannot be "
                                      "passed on: '%2'")
                    .arg(shown, QString(c));
        }
    }
    // The URL cannot supply a password, so the one LoadConfig already put into db is carried over;
    // without this line the assignment below would wipe it.
    parsed.password = db.password;
    db = parsed;
    return std::nullopt;
}

} // namespace

QString PostgresDatabase::displayUrl() const {
    QString url = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        url += user + u'@';
    return url + QStringLiteral("%1:%2/%3").arg(host).arg(port).arg(database);
}

QSqlDatabase PostgresDatabase::AddConnection(const QString& connectionName) const {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName);
    db.setHostName(host);
    db.setPort(port);
    db.setDatabaseName(database);
    // Without a user or password nothing is set, which leaves libpq to its own defaults.
    if (!user.isEmpty())
        db.setUserName(user);
    if (!password.isEmpty())
        db.setPassword(password);
    QStringList options{QStringLiteral("connect_timeout=%1").arg(connectTimeoutSeconds),
                        QStringLiteral("application_name=corvex-programmer"),
                        QStringLiteral("keepalives=1"),
                        QStringLiteral("keepalives_idle=%1").arg(KeepaliveIdleSeconds),
                        QStringLiteral("keepalives_interval=%1").arg(KeepaliveIntervalSeconds),
                        QStringLiteral("keepalives_count=%1").arg(KeepaliveCount),
                        QStringLiteral("tcp_user_timeout=%1").arg(TcpUserTimeoutMs)};
    if (!sslmode.isEmpty())
        options << QStringLiteral("sslmode=%1").arg(sslmode);
    db.setConnectOptions(options.join(u';'));
    return db;
}

// The socket still belongs to the connection: a caller may shut it down but must not close it, and
// the number is stale once the connection is closed.
int ConnectionSocket(const QSqlDatabase& db) {
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    // Qt names the type after libpq's struct (pg_conn*) or its typedef (PGconn*).
    if (!handle.isValid() ||
        (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0))
        return -1;
    // constData() points at the pointer stored in the variant, hence the extra dereference. The
    // cast is unchecked, so it relies on the type name test above.
    PGconn* conn = *static_cast<PGconn* const*>(handle.constData());
    return conn ? PQsocket(conn) : -1;
}

// User, host, port and database make up the key; a new password, sslmode or timeout does not
// change it.
QString PostgresDatabase::forwardKey() const {
    return displayUrl();
}

QString Config::DefaultLocalPath() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return QDir(dir).filePath(RecordsFileName);
}

QString Config::DefaultStation() {
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? FallbackStation : host;
}

// The order of the tests decides: the off word, then PostgreSQL URLs, then other schemes, and
// whatever is left is a file path. A file really named "off" has to be given as "./off". The
// target changes only when the text is taken.
std::optional<QString> ParseDatabase(const QString& text, Config& config) {
    const QString value = text.trimmed();
    if (value.isEmpty())
        return QStringLiteral("--records takes off, a file path or a postgresql:// URL");
    if (value.compare(OffWord, Qt::CaseInsensitive) == 0) {
        config.target = Target::Off;
        return std::nullopt;
    }
    if (IsPostgresUrl(value)) {
        if (auto error = ParsePostgres(value, config.postgres))
            return error;
        config.target = Target::Postgres;
        return std::nullopt;
    }
    // A URL of another database would otherwise become a SQLite file named after it, and the
    // records would go there instead of to the line. One letter before ":" is a drive.
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]+)://"));
    if (const QRegularExpressionMatch match = scheme.match(value); match.hasMatch())
        return QStringLiteral("--records does not know the scheme \"%1://\": it takes off, a file "
                              "path or a postgresql:// URL")
            .arg(match.captured(1));
    config.target = Target::Sqlite;
    config.localPath = value;
    return std::nullopt;
}

// result.config is set only at the very end, so a caller gets either a config or an error; notes
// gathered before an error are still returned.
LoadResult LoadConfig(const QString& databaseOption, const QString& stationOption,
                      const Fixed& fixed) {
    LoadResult result;
    Config config;
    config.localPath = Config::DefaultLocalPath();
    config.station = Config::DefaultStation();

    const auto settings = ProgramSettings();
    // Keys below are relative to this group, and childKeys() then sees the [Records] keys alone.
    settings->beginGroup(QStringLiteral("Records"));
    FixedSettings chosen(*settings, QStringLiteral("Records"), fixed.by,
                         QStringLiteral("Records: "));
    const std::optional<QString> database = chosen.Choose(
        QStringLiteral("Database"), databaseOption, QStringLiteral("--records"), fixed.database);
    const std::optional<QString> station = chosen.Choose(
        QStringLiteral("Station"), stationOption, QStringLiteral("--station"), fixed.station);
    result.notes << chosen.notes;
    if (!database || !station) {
        result.error = chosen.error;
        return result;
    }
    // One key in [Records] is enough, even just Station; --station or a fixed station alone does
    // not count.
    config.configured =
        !databaseOption.isEmpty() || fixed.database || !settings->childKeys().isEmpty();
    const QVariant keep = settings->value(QStringLiteral("KeepLocalDays"));
    if (keep.isValid()) {
        bool ok = false;
        // A failed toInt gives 0, which would mean keeping records for ever, so ok has to be
        // tested as well as the sign.
        config.keepLocalDays = keep.toString().trimmed().toInt(&ok);
        if (!ok || config.keepLocalDays < 0) {
            result.error = QStringLiteral("[Records] KeepLocalDays takes a number of days from 0 "
                                          "(keep every record) on, not \"%1\"")
                               .arg(keep.toString());
            return result;
        }
    }
    // Applied before ParseDatabase: a file path in the database text replaces it, while with a
    // PostgreSQL URL it stays as the local spool.
    const QString localFile = settings->value(QStringLiteral("LocalFile")).toString();
    if (!localFile.isEmpty())
        config.localPath = localFile;
    const QString password = settings->value(QStringLiteral("Password")).toString();
    if (!password.isEmpty()) {
        // Loading goes on without the password, since libpq may still find one itself.
        if (ReadableByOthers(settings->fileName()))
            result.notes << QStringLiteral("Records: the database password in %1 is not used: "
                                           "other users may read that file (chmod 600 it).")
                                .arg(QDir::toNativeSeparators(settings->fileName()));
        else
            config.postgres.password = password;
    }
    if (!station->trimmed().isEmpty())
        config.station = station->trimmed();
    // An empty text keeps the default SQLite target, and ParseDatabase would refuse it. Text of
    // blanks alone does go there and ends in an error.
    if (!database->isEmpty()) {
        if (auto error = ParseDatabase(*database, config)) {
            result.error = *error;
            return result;
        }
    }
    result.config = config;
    return result;
}

} // namespace corvex::records
