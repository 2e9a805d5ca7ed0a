// The tables of the production records, in the local SQLite file and in the shared PostgreSQL
// database, with a schema_version table and ordered migrations: opening a database runs every
// migration it lacks in one transaction, so an old file opens in a new program and a half-done
// upgrade never stays behind. A database from a newer program is refused, not touched.
#pragma once

#include <QString>
#include <QStringList>

class QSqlDatabase;

namespace corvex::records {

enum class Dialect { Sqlite, Postgres };

// The schema version this program writes.
int CurrentSchemaVersion();

// Brings the open database to the current version. False, with the message, when the database
// is newer than this program or a migration fails (the transaction is then rolled back).
bool Migrate(QSqlDatabase& db, Dialect dialect, QString* error);

// The record's columns in the order of the export and of the inserts.
const QStringList& RecordColumns();

} // namespace corvex::records
