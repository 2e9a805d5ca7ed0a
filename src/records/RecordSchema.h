// The tables of the production records, in the local SQLite file and in the shared PostgreSQL
// database, with a schema_version table and ordered migrations: opening a database runs every
// migration it lacks in one transaction, so an old file opens in a new program and a half-done
// upgrade never stays behind. A database from a newer program is refused, not touched.
#pragma once

#include <QString>
#include <QStringList>

class QSqlDatabase;
class QSqlError;

namespace corvex::records {

enum class Dialect { Sqlite, Postgres };

// The schema version this program writes.
int CurrentSchemaVersion();

// Brings the open database to the current version. A database at the current version is only
// read. False, with the message, when the database is newer than this program or a migration
// fails (the transaction is then rolled back); denied then says whether the role (PostgreSQL)
// lacked the right to change the schema.
bool Migrate(QSqlDatabase& db, Dialect dialect, QString* error, bool* denied = nullptr);

// Whether a PostgreSQL error is a missing right (permission denied), not a fault of the line.
bool IsPermissionError(const QSqlError& error);

// The record's columns in the order of the export and of the inserts.
const QStringList& RecordColumns();

} // namespace corvex::records
