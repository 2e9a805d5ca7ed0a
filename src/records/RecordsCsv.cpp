/*
 * Streams the stored records, row by row, into a CSV file. ExportCsv checks the target and the
 * path, opens a connection of its own and calls Write, which writes the header and leaves the rows
 * to WriteLocal or WriteLine. Both build their conditions with Where and pass their query to
 * WriteRows, where Field turns each value into text and CsvLine quotes it. One ExportResult
 * travels through them, gathering the count and the error. The file takes its place only at the
 * final commit, so a failed or cancelled export leaves an earlier file of that name as it was.
 */
#include "RecordsCsv.h"

#include "ImageFile.h"
#include "RecordFormat.h"
#include "RecordSchema.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

namespace corvex::records {

namespace {

const QByteArray LineEnd = QByteArrayLiteral("\r\n");
// Rows fetched from the line database's cursor at a time.
constexpr int FetchRows = 5000;
const QString StoreIdColumn = QStringLiteral("store_id");
// What a spreadsheet takes as the start of a formula (or a cell's end, for tab and CR).
const QString FormulaStarts = QStringLiteral("=+-@\t\r");

QString Field(const QString& column, const QVariant& value) {
    if (value.isNull())
        return {};
    // A driver may hand the time over as a QDateTime or as text; only the first needs formatting.
    if (column == QLatin1String("time_utc"))
        return value.metaType().id() == QMetaType::QDateTime ? TimeText(value.toDateTime())
                                                             : value.toString();
    if (column == QLatin1String("status"))
        return HexByte(static_cast<std::uint8_t>(value.toInt()));
    if (column == QLatin1String("main_crc") || column == QLatin1String("main_sum") ||
        column == QLatin1String("eep_crc") || column == QLatin1String("eep_sum"))
        return HexWord(static_cast<std::uint16_t>(value.toInt()));
    // A boolean value's toString would give true or false, an integer's 1 or 0; going through
    // toBool makes both come out the same.
    if (column == QLatin1String("serial_derived") || column == QLatin1String("duplicate") ||
        column == QLatin1String("serial_released"))
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    return value.toString();
}

// Each export opens a connection of its own, named for its thread and call.
QString ConnectionName() {
    // Shared by all threads and atomic, because addDatabase drops an existing connection of the
    // same name and thread ids can be reused.
    static std::atomic<int> counter{0};
    return QStringLiteral("corvex-records-export-%1-%2")
        .arg(reinterpret_cast<quintptr>(QThread::currentThreadId()), 0, 16)
        .arg(++counter);
}

bool Cancelled(const std::atomic<bool>* cancel) {
    return cancel && cancel->load();
}

// The export's conditions, with their values in order. In the line database the values go in
// as settings of the transaction (set_config), since a cursor's query takes no parameters.
struct Conditions {
    QStringList sql;
    QVariantList values;
};

Conditions Where(const ExportFilter& filter, Target target) {
    Conditions c;
    const bool line = target == Target::Postgres;
    // Stores the value as it returns its placeholder, so values and conditions stay in step. For
    // since, the local file gets ? and the line database
    // current_setting('corvex.export_since')::timestamptz.
    const auto value = [&](const QString& name, const QString& type, const QVariant& v) {
        c.values << v;
        return line ? QStringLiteral("current_setting('corvex.export_%1')::%2").arg(name, type)
                    : QStringLiteral("?");
    };
    if (filter.since.isValid())
        c.sql << QStringLiteral("time_utc >= %1")
                     .arg(value(QStringLiteral("since"), QStringLiteral("timestamptz"),
                                QVariant(TimeText(filter.since))));
    if (filter.until.isValid())
        c.sql << QStringLiteral("time_utc < %1")
                     .arg(value(QStringLiteral("until"), QStringLiteral("timestamptz"),
                                QVariant(TimeText(filter.until))));
    if (!filter.station.isEmpty())
        c.sql << QStringLiteral("station = %1")
                     .arg(value(QStringLiteral("station"), QStringLiteral("text"),
                                QVariant(filter.station)));
    return c;
}

QString WhereClause(const Conditions& c) {
    return c.sql.isEmpty() ? QString()
                           : QStringLiteral(" WHERE ") + c.sql.join(QStringLiteral(" AND "));
}

// Writes the rows the query gives (positioned before its first row) as lines; false when a
// write failed or the export was cancelled.
bool WriteRows(QSqlQuery& query, QSaveFile& file, const QStringList& columns,
               const std::atomic<bool>* cancel, ExportResult& result) {
    QStringList fields;
    while (query.next()) {
        fields.clear();
        // Values are taken by position, so the query must select in the order of ExportColumns.
        for (int c = 0; c < columns.size(); ++c)
            fields << Field(columns[c], query.value(c));
        if (file.write(CsvLine(fields).toUtf8() + LineEnd) < 0) {
            result.error = file.errorString();
            return false;
        }
        ++result.records;
        // Checked after the row is counted, so a stop takes effect within one row and fails the
        // export even on the last one.
        if (Cancelled(cancel)) {
            result.error = QStringLiteral("the export was stopped");
            return false;
        }
    }
    // next() also returns false when reading fails; without this check a broken-off export would
    // pass as complete.
    if (query.lastError().isValid()) {
        result.error = query.lastError().text();
        return false;
    }
    return true;
}

bool WriteLocal(QSqlDatabase& db, const ExportFilter& filter, QSaveFile& file,
                const std::atomic<bool>* cancel, ExportResult& result) {
    const QStringList columns = ExportColumns();
    const Conditions where = Where(filter, Target::Sqlite);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // The subquery repeats the file's store id on each row as the last column, which the line
    // database holds as a column of its own.
    query.prepare(QStringLiteral("SELECT %1, (SELECT value FROM store_info WHERE key = "
                                 "'store_id') AS store_id FROM records%2 ORDER BY seq")
                      .arg(RecordColumns().join(QStringLiteral(", ")), WhereClause(where)));
    for (const QVariant& v : where.values)
        query.addBindValue(v);
    if (!query.exec()) {
        result.error = query.lastError().text();
        return false;
    }
    return WriteRows(query, file, columns, cancel, result);
}

bool WriteLine(QSqlDatabase& db, const ExportFilter& filter, QSaveFile& file,
               const std::atomic<bool>* cancel, ExportResult& result) {
    const QStringList columns = ExportColumns();
    const Conditions where = Where(filter, Target::Postgres);
    // The cursor and the settings made below exist only inside this transaction.
    if (!db.transaction()) {
        result.error = db.lastError().text();
        return false;
    }
    const auto fail = [&](const QSqlQuery& query) {
        result.error = query.lastError().text();
        db.rollback();
        return false;
    };
    QSqlQuery query(db);
    static const QStringList Names = {QStringLiteral("since"), QStringLiteral("until"),
                                      QStringLiteral("station")};
    // Which of the three settings each value is: the order Where() gave them in.
    QStringList used;
    if (filter.since.isValid())
        used << Names[0];
    if (filter.until.isValid())
        used << Names[1];
    if (!filter.station.isEmpty())
        used << Names[2];
    // With since and station given but no until, used holds since and station, matching the two
    // values from Where; a new condition has to be added in both places in the same order.
    for (qsizetype i = 0; i < used.size(); ++i) {
        // The third argument limits the setting to this transaction, so it ends with the commit or
        // rollback.
        query.prepare(QStringLiteral("SELECT set_config(?, ?, true)"));
        query.addBindValue(QStringLiteral("corvex.export_%1").arg(used[i]));
        query.addBindValue(where.values[i].toString());
        if (!query.exec())
            return fail(query);
    }
    // By station and time, the order of the station and time index: no sort of a whole year.
    if (!query.exec(QStringLiteral("DECLARE corvex_export NO SCROLL CURSOR FOR SELECT %1, "
                                   "store_id FROM records%2 ORDER BY station, time_utc, "
                                   "store_id, seq")
                        .arg(RecordColumns().join(QStringLiteral(", ")), WhereClause(where))))
        return fail(query);
    for (;;) {
        QSqlQuery fetch(db);
        fetch.setForwardOnly(true);
        if (!fetch.exec(QStringLiteral("FETCH %1 FROM corvex_export").arg(FetchRows)))
            return fail(fetch);
        const std::int64_t before = result.records;
        if (!WriteRows(fetch, file, columns, cancel, result)) {
            db.rollback();
            return false;
        }
        // A short batch is the last: 12000 rows come as 5000, 5000 and 2000. Exactly 10000 take a
        // third fetch that returns none.
        if (result.records - before < FetchRows)
            break;
    }
    db.commit();
    return true;
}

ExportResult Write(QSqlDatabase& db, const Config& config, const QString& path,
                   const ExportFilter& filter, const std::atomic<bool>* cancel) {
    ExportResult result;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        result.error = file.errorString();
        return result;
    }
    // Written before any row, so an export that matches nothing still gives a file with just the
    // header and counts 0 records.
    file.write(CsvLine(ExportColumns()).toUtf8() + LineEnd);
    const bool written = config.target == Target::Postgres
                             ? WriteLine(db, filter, file, cancel, result)
                             : WriteLocal(db, filter, file, cancel, result);
    if (!written) {
        file.cancelWriting();
        return result;
    }
    if (!file.commit()) {
        result.error = file.errorString();
        return result;
    }
    result.ok = true;
    return result;
}

} // namespace

QStringList ExportColumns() {
    return RecordColumns() + QStringList{StoreIdColumn};
}

std::optional<QDateTime> ParseExportTime(const QString& text, bool end) {
    const QString t = text.trimmed();
    const QDate date = QDate::fromString(t, Qt::ISODate);
    // The length tells a date from a date and time, which Qt's date parser would also accept by
    // its front part. As an end, the 31st becomes midnight at the start of the next day, so the
    // excluded limit still takes in the whole 31st.
    if (date.isValid() && t.size() == 10)
        return QDateTime(end ? date.addDays(1) : date, QTime(0, 0));
    QDateTime time = QDateTime::fromString(t, Qt::ISODateWithMs);
    // Qt also accepts a blank between date and time; only the T form is taken here.
    if (!time.isValid() || !t.contains(u'T'))
        return std::nullopt;
    return time;
}

QString CsvLine(const QStringList& fields) {
    QStringList quoted;
    quoted.reserve(fields.size());
    for (const QString& field : fields) {
        // A spreadsheet would run "=..." as a formula: the apostrophe makes it text.
        const QString f =
            !field.isEmpty() && FormulaStarts.contains(field.front()) ? u'\'' + field : field;
        // Checked after the apostrophe was added: -5 gives '-5 without quotes, while =A1,B1 gives
        // '=A1,B1 inside quotes.
        if (f.contains(u',') || f.contains(u'"') || f.contains(u'\r') || f.contains(u'\n')) {
            QString q = f;
            // Inner quotes are doubled before the outer ones go on, so a"b,c becomes "a""b,c".
            q.replace(u'"', QStringLiteral("\"\""));
            quoted << u'"' + q + u'"';
        } else {
            quoted << f;
        }
    }
    return quoted.join(u',');
}

ExportResult ExportCsv(const Config& config, const QString& path, const ExportFilter& filter,
                       const std::atomic<bool>* cancel) {
    ExportResult result;
    if (config.target == Target::Off) {
        result.error = QStringLiteral("records are off");
        return result;
    }
    // Refused before the database is opened, which may wait for a busy file or a server.
    if (const std::optional<QString> notFile = NotARegularFile(path)) {
        result.error = *notFile;
        return result;
    }
    const QString name = ConnectionName();
    {
        // This scope ends the last handle on the connection before removeDatabase, which Qt
        // requires. The early return inside leaves before a connection is added, so it has nothing
        // to remove.
        QSqlDatabase db;
        if (config.target == Target::Sqlite) {
            if (!QFileInfo::exists(config.localPath)) {
                result.error = QStringLiteral("there is no records file %1")
                                   .arg(QDir::toNativeSeparators(config.localPath));
                return result;
            }
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(config.localPath);
            // Read-only, so the export cannot change or create the store; a locked file is waited
            // for up to 5 seconds.
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        } else {
            db = config.postgres.AddConnection(name);
        }
        if (!db.open())
            result.error = db.lastError().text();
        else
            result = Write(db, config, path, filter, cancel);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

} // namespace corvex::records
