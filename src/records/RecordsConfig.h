// Where the production records go, as the operator chooses it: off, a local SQLite file, or a
// PostgreSQL database shared by a line of stations (records then go to the local file first and
// are forwarded from there), and the station name they carry. Read from the settings file's
// [Records] section; --records and --station on the command line take precedence.
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <optional>

namespace corvex::records {

enum class Target { Off, Sqlite, Postgres };

// A PostgreSQL database, as postgresql://USER@HOST:PORT/DB names it. The password never comes
// from the URL: it comes from the settings file, or libpq finds it itself (PGPASSWORD,
// ~/.pgpass).
struct PostgresDatabase {
    QString user;
    QString host = QStringLiteral("localhost");
    int port = 5432;
    QString database;
    QString sslmode;
    int connectTimeoutSeconds = 5;
    QString password;

    // The URL without any secret, for log lines and messages.
    QString displayUrl() const;
    // A QPSQL connection of this name to the database, added and not yet opened, with TCP
    // keepalives and a bound on unacknowledged data, so that a line that went away is noticed.
    // Without a password of its own, libpq looks in PGPASSWORD and ~/.pgpass itself.
    QSqlDatabase AddConnection(const QString& connectionName) const;
    // The key of this database in the local file's forwarding state: records forwarded to one
    // database are not taken as forwarded to another.
    QString forwardKey() const;
};

// The socket of an open PostgreSQL connection, -1 when there is none: shut from another thread,
// it makes a call that waits on it return at once.
int ConnectionSocket(const QSqlDatabase& db);

struct Config {
    Target target = Target::Sqlite;
    // The local SQLite file: the store itself, or the spool of a PostgreSQL target.
    QString localPath;
    PostgresDatabase postgres;
    QString station;
    // Set up on purpose (--records or a [Records] section), not only the defaults: a store that
    // cannot be written then holds production back.
    bool configured = false;
    // Records forwarded to the line database and older than this many days are pruned from the
    // local file (0: kept for ever). Without a line database nothing is pruned.
    int keepLocalDays = DefaultKeepLocalDays;

    static constexpr int DefaultKeepLocalDays = 90;

    // The file in the user's data folder that records go to by default.
    static QString DefaultLocalPath();
    // The default station name: the host name.
    static QString DefaultStation();
};

// Takes "off", a file path, or a postgresql:// (or postgres://) URL into config; returns the
// message for a text that cannot be used, nullopt when it was taken. A URL that carries a
// password is refused: a password on the command line is visible to every user of the machine.
std::optional<QString> ParseDatabase(const QString& text, Config& config);

// The values a station policy fixes: neither the settings file nor the command line changes
// them.
struct Fixed {
    std::optional<QString> database;
    std::optional<QString> station;
    // The policy file, as messages name it.
    QString by;
};

// Builds the configuration from the settings file's [Records] section (Database, LocalFile,
// Station, Password, KeepLocalDays) and the command-line values (empty when not given), which take
// precedence, and both give way to what fixed holds: a settings value it replaces gets a note, an
// option that would change it is an error. A password in a settings file that other users may
// read is not used; a note says so. Returns nullopt and the message for a value that cannot be
// used.
struct LoadResult {
    std::optional<Config> config;
    QString error;
    QStringList notes;
};
LoadResult LoadConfig(const QString& databaseOption, const QString& stationOption,
                      const Fixed& fixed = {});

} // namespace corvex::records
