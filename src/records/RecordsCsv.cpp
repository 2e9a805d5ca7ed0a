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

QString Field(const QString& column, const QVariant& value) {
    if (value.isNull())
        return {};
    if (column == QLatin1String("time_utc"))
        return value.metaType().id() == QMetaType::QDateTime ? TimeText(value.toDateTime())
                                                             : value.toString();
    if (column == QLatin1String("status"))
        return HexByte(static_cast<std::uint8_t>(value.toInt()));
    if (column == QLatin1String("main_crc") || column == QLatin1String("main_sum") ||
        column == QLatin1String("eep_crc") || column == QLatin1String("eep_sum"))
        return HexWord(static_cast<std::uint16_t>(value.toInt()));
    if (column == QLatin1String("serial_derived"))
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    return value.toString();
}

// Each export opens a connection of its own, named for its thread and call.
QString ConnectionName() {
    static std::atomic<int> counter{0};
    return QStringLiteral("corvex-records-export-%1-%2")
        .arg(reinterpret_cast<quintptr>(QThread::currentThreadId()), 0, 16)
        .arg(++counter);
}

ExportResult Write(QSqlDatabase& db, const Config& config, const QString& path) {
    ExportResult result;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        result.error = file.errorString();
        return result;
    }
    const QStringList& columns = RecordColumns();
    file.write(CsvLine(columns).toUtf8() + LineEnd);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const QString order =
        config.target == Target::Postgres ? QStringLiteral("station, seq") : QStringLiteral("seq");
    if (!query.exec(QStringLiteral("SELECT %1 FROM records ORDER BY %2")
                        .arg(columns.join(QStringLiteral(", ")), order))) {
        result.error = query.lastError().text();
        file.cancelWriting();
        return result;
    }
    QStringList fields;
    while (query.next()) {
        fields.clear();
        for (int c = 0; c < columns.size(); ++c)
            fields << Field(columns[c], query.value(c));
        if (file.write(CsvLine(fields).toUtf8() + LineEnd) < 0)
            break;
        ++result.records;
    }
    if (query.lastError().isValid()) {
        result.error = query.lastError().text();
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

QString CsvLine(const QStringList& fields) {
    QStringList quoted;
    quoted.reserve(fields.size());
    for (const QString& f : fields) {
        if (f.contains(u',') || f.contains(u'"') || f.contains(u'\r') || f.contains(u'\n')) {
            QString q = f;
            q.replace(u'"', QStringLiteral("\"\""));
            quoted << u'"' + q + u'"';
        } else {
            quoted << f;
        }
    }
    return quoted.join(u',');
}

ExportResult ExportCsv(const Config& config, const QString& path) {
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
        QSqlDatabase db;
        if (config.target == Target::Sqlite) {
            if (!QFileInfo::exists(config.localPath)) {
                result.error = QStringLiteral("there is no records file %1")
                                   .arg(QDir::toNativeSeparators(config.localPath));
                return result;
            }
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(config.localPath);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        } else {
            db = config.postgres.AddConnection(name);
        }
        if (!db.open())
            result.error = db.lastError().text();
        else
            result = Write(db, config, path);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

} // namespace corvex::records
