#include "RecordsBinding.h"

#include "ProgrammerHost.h"
#include "Prompt.h"
#include "RecordFormat.h"
#include "RecordsCsv.h"

#include <QDir>
#include <QThread>

namespace corvex::records {

namespace {

QString Where(const Config& config) {
    return config.target == Target::Postgres ? config.postgres.displayUrl()
                                             : QDir::toNativeSeparators(config.localPath);
}

ExportResult RunExport(RecordStore* store, const QString& path) {
    ExportResult result;
    if (!store || !store->isOpen()) {
        result.error = QStringLiteral("records are off");
        return result;
    }
    if (!store->Flush(RecordsBinding::ExportFlushMs)) {
        result.error = QStringLiteral("the records file %1 is not taking records")
                           .arg(QDir::toNativeSeparators(store->config().localPath));
        return result;
    }
    if (store->config().target == Target::Postgres &&
        !store->WaitForwarded(RecordsBinding::ExportForwardMs)) {
        result.error = QStringLiteral("%1 records of this station have not reached the line "
                                      "database %2 yet")
                           .arg(store->committedSeq() - store->forwardedSeq())
                           .arg(store->config().postgres.displayUrl());
        return result;
    }
    return ExportCsv(store->config(), path);
}

} // namespace

RecordsBinding::RecordsBinding(ProgrammerHost& host, ProductionStats& stats, RecordStore* store,
                               QObject* parent)
    : QObject(parent), m_host(host), m_stats(stats), m_store(store) {
    connect(&host, &ProgrammerHost::chipResult, this, [this](const ChipEvent& event) {
        if (m_store)
            m_store->Record(event);
        m_stats.Add(event);
    });
    if (!store)
        return;
    m_stats.AddHistory(store->history());
    const QString where = Where(store->config());
    connect(store, &RecordStore::duplicateSerial, this, [this](const DuplicateSerial& d) {
        Log(QStringLiteral("Warning: S/N %1 of Chip %2 was already given to a good chip on station "
                           "\"%3\" at %4.")
                .arg(d.serial)
                .arg(d.channel)
                .arg(d.earlierStation, TimeText(d.earlierTime)));
    });
    const QString localFile = QDir::toNativeSeparators(store->config().localPath);
    connect(store, &RecordStore::writeFailed, this, [this, localFile](const QString& reason) {
        Log(QStringLiteral("Records cannot be written to %1 (%2); they are kept and written when "
                           "it works again.")
                .arg(localFile, reason));
    });
    connect(store, &RecordStore::writeRecovered, this, [this, localFile] {
        Log(QStringLiteral("Records are written to %1 again.").arg(localFile));
    });
    connect(store, &RecordStore::lineDown, this, [this, where](const QString& reason) {
        Log(QStringLiteral("Line database %1 cannot be reached (%2); records wait in the local "
                           "file.")
                .arg(where, reason.simplified()));
    });
    connect(store, &RecordStore::lineUp, this, [this, where](bool first) {
        Log(first
                ? QStringLiteral("Line database %1 connected.").arg(where)
                : QStringLiteral("Line database %1 is back; waiting records are sent.").arg(where));
    });
    connect(store, &RecordStore::stationClash, this, [this, where](const QString& station) {
        Log(QStringLiteral("Warning: another station writes records as \"%1\" to %2; this "
                           "station's clashing records are not sent. Give each station its own "
                           "name (--station).")
                .arg(station, where));
    });
}

RecordsBinding::~RecordsBinding() {
    if (m_exportThread) {
        m_exportThread->wait();
        delete m_exportThread;
    }
}

void RecordsBinding::Log(const QString& text) {
    m_host.log().InfoMsg(text);
}

void RecordsBinding::ReportExport(bool ok, const QString& path, std::int64_t records,
                                  const QString& error) {
    const QString file = QDir::toNativeSeparators(path);
    if (ok)
        Log(QStringLiteral("Records exported to %1: %2 records.").arg(file).arg(records));
    else
        Log(QStringLiteral("Records could not be exported to %1: %2.").arg(file, error));
}

bool RecordsBinding::ExportNow(const QString& path, QString* error) {
    const ExportResult result = RunExport(m_store, path);
    ReportExport(result.ok, path, result.records, result.error);
    if (!result.ok && error)
        *error = result.error;
    return result.ok;
}

void RecordsBinding::ExportFromWindow(Prompt& prompt) {
    if (m_exportThread)
        return;
    const std::optional<QString> path = prompt.SaveFile(
        {{QStringLiteral("CSV Files (*.csv)"), QStringLiteral("*.csv")}}, QStringLiteral("csv"));
    if (!path)
        return;
    auto result = std::make_shared<ExportResult>();
    RecordStore* store = m_store;
    // Everything recorded until now goes to the writer before the export waits for it.
    if (store && store->isOpen())
        store->Flush(0);
    const QString target = *path;
    m_exportThread =
        QThread::create([result, store, target] { *result = RunExport(store, target); });
    connect(m_exportThread, &QThread::finished, this, [this, result, target] {
        m_exportThread->wait();
        delete m_exportThread;
        m_exportThread = nullptr;
        ReportExport(result->ok, target, result->records, result->error);
        emit exportFinished(result->ok, target, result->error);
    });
    m_exportThread->start();
}

} // namespace corvex::records
