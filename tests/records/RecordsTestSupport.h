// Shared by the records tests: a host rig with simulated units whose chip events go to a record
// store (and the production figures) as in the program, the reading of stored rows, and
// synthetic chip events for tests that need many of them quickly.
#pragma once

#include "HostRig.h"

#include "ProductionStats.h"
#include "RecordFormat.h"
#include "RecordStore.h"
#include "RecordsBinding.h"
#include "RecordsConfig.h"
#include "RecordsCsv.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariantMap>
#include <memory>
#include <vector>

namespace corvex::test {

using Rows = QList<QVariantMap>;

// Every row of a query, column name -> value.
inline Rows ReadRows(QSqlDatabase& db, const QString& sql, QString* error = nullptr) {
    Rows rows;
    QSqlQuery query(db);
    if (!query.exec(sql)) {
        if (error)
            *error = query.lastError().text();
        return rows;
    }
    while (query.next()) {
        QVariantMap row;
        const QSqlRecord record = query.record();
        for (int c = 0; c < record.count(); ++c)
            row.insert(record.fieldName(c), query.value(c));
        rows.append(row);
    }
    return rows;
}

// The rows of the records table of a SQLite file, by sequence number.
inline Rows SqliteRecords(const QString& path, const QString& where = QString()) {
    static int counter = 0;
    const QString name = QStringLiteral("records-test-read-%1").arg(++counter);
    Rows rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open())
            rows = ReadRows(db, QStringLiteral("SELECT * FROM records %1 ORDER BY seq").arg(where));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

// A chip event of a stand-alone unit, as the core would announce it.
inline ChipEvent MakeEvent(int channel, bool ok, std::optional<std::uint64_t> serial = {}) {
    ChipEvent e;
    e.timeUtc = QDateTime::currentDateTimeUtc();
    e.channel = channel;
    e.port = QStringLiteral("SIM%1").arg(channel);
    e.programmer = QStringLiteral("Corvex718KLT");
    e.mode = ChipMode::StandAlone;
    e.command = OperatorCommand::StandAlone;
    e.ok = ok;
    e.status = ok ? 6 : 0x2C;
    e.image = QStringLiteral("demo.hex");
    e.mainCrc = 0x1234;
    e.mainSum = 0xABCD;
    e.serialNumber = serial;
    e.serialDerived = serial.has_value();
    return e;
}

// A host rig whose chip events are recorded as the program records them.
struct RecordedRig {
    explicit RecordedRig(records::Config config, int units = 4,
                         const corvex::sim::SimKnobs& knobs = {})
        : rig(units, knobs), config(std::move(config)) {}

    // Opens the store and binds it as the program does, whether it opened or not.
    bool Open() {
        store = std::make_unique<records::RecordStore>(config);
        const bool opened = store->Open(&error);
        binding = std::make_unique<records::RecordsBinding>(rig.host, stats, store.get());
        return opened;
    }
    // Opens the store, binds it and starts the host.
    bool Start() { return Open() && rig.Start(); }

    // The log lines (without their time) that contain the text.
    QStringList LogLinesWith(const QString& text) {
        QStringList found;
        for (const QString& line : rig.host.log().lines()) {
            if (line.contains(text))
                found << line;
        }
        return found;
    }

    hostrig::Rig rig;
    records::Config config;
    records::ProductionStats stats;
    std::unique_ptr<records::RecordStore> store;
    std::unique_ptr<records::RecordsBinding> binding;
    QString error;
};

// Records of two stations on fixed days, for the export's filters: station "a" at 10:00 UTC on
// the 1st, 2nd and 3rd of May 2024, station "b" on the 2nd and 3rd.
inline QDateTime FilterDay(int day) {
    return QDateTime(QDate(2024, 5, day), QTime(10, 0), Qt::UTC);
}
inline ChipEvent FilterEvent(int day) {
    ChipEvent e = MakeEvent(1, true);
    e.timeUtc = FilterDay(day);
    return e;
}

struct FilterCase {
    const char* name;
    records::ExportFilter filter;
    // station@day of every record exported, in the export's order.
    QStringList exported;
};

inline std::vector<FilterCase> FilterCases() {
    const auto midnight = [](int day) {
        return QDateTime(QDate(2024, 5, day), QTime(0, 0), Qt::UTC);
    };
    return {
        {"everything", {}, {"a@1", "a@2", "a@3", "b@2", "b@3"}},
        {"since", {midnight(2), {}, {}}, {"a@2", "a@3", "b@2", "b@3"}},
        {"until", {{}, midnight(3), {}}, {"a@1", "a@2", "b@2"}},
        {"station", {{}, {}, QStringLiteral("b")}, {"b@2", "b@3"}},
        {"all three", {midnight(2), midnight(3), QStringLiteral("a")}, {"a@2"}},
        {"no such station", {{}, {}, QStringLiteral("c")}, {}},
        // A station name is a value, never a part of the query.
        {"quoted", {{}, {}, QStringLiteral("a' OR 'x'='x")}, {}},
    };
}

// station@day of every record an export with the filter wrote, in its order; empty and the
// reason in error when it failed.
inline QStringList ExportedDays(const records::Config& config, const records::ExportFilter& filter,
                                const QString& path, QString* error) {
    const records::ExportResult result = records::ExportCsv(config, path, filter);
    if (!result.ok) {
        *error = result.error;
        return {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
    QStringList days;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (lines[i].isEmpty())
            continue;
        const QStringList fields = lines[i].split(u',');
        const QDateTime time = records::ParseTimeText(fields.value(2));
        days << QStringLiteral("%1@%2").arg(fields.value(0)).arg(time.date().day());
    }
    if (result.records != days.size())
        *error =
            QStringLiteral("%1 records counted, %2 written").arg(result.records).arg(days.size());
    return days;
}

// A SQLite configuration in the folder.
inline records::Config SqliteConfig(const QString& folder, const QString& station) {
    records::Config config;
    config.target = records::Target::Sqlite;
    config.localPath = folder + QStringLiteral("/records.sqlite");
    config.station = station;
    return config;
}

} // namespace corvex::test
