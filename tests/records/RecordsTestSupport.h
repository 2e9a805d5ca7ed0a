// Shared by the records tests: a host rig with simulated units whose chip events go to a record
// store (and the production figures) as in the program, the reading of stored rows, and
// synthetic chip events for tests that need many of them quickly.
#pragma once

#include "HostRig.h"

#include "ProductionStats.h"
#include "RecordStore.h"
#include "RecordsBinding.h"
#include "RecordsConfig.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariantMap>
#include <memory>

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

    // Opens the store, binds it and starts the host.
    bool Start() {
        store = std::make_unique<records::RecordStore>(config);
        if (!store->Open(&error))
            return false;
        binding = std::make_unique<records::RecordsBinding>(rig.host, stats, store.get());
        return rig.Start();
    }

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

// A SQLite configuration in the folder.
inline records::Config SqliteConfig(const QString& folder, const QString& station) {
    records::Config config;
    config.target = records::Target::Sqlite;
    config.localPath = folder + QStringLiteral("/records.sqlite");
    config.station = station;
    return config;
}

} // namespace corvex::test
