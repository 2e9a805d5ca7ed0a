// The export of the records as a CSV file (RFC 4180: a header row, comma-separated fields,
// quotes around fields that need them, CRLF line ends, UTF-8; times in UTC; a cell that a
// spreadsheet would take for a formula gets a leading apostrophe). It reads the configured
// store through a connection of its own on the calling thread: the local file, or for a line
// of stations the line database with every station's records, streamed through a cursor so
// that a year of a line's records never sits in memory. A time range and a station narrow it.
#pragma once

#include "RecordsConfig.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <optional>

namespace corvex::records {

struct ExportResult {
    bool ok = false;
    std::int64_t records = 0;
    QString error;
};

// Which records an export takes: from since (included) to until (excluded), of one station.
// An invalid time or an empty station leaves that side open.
struct ExportFilter {
    QDateTime since;
    QDateTime until;
    QString station;
};

// Reads --since and --until: a date (YYYY-MM-DD) or a date and time (YYYY-MM-DDTHH:MM[:SS]),
// local time unless a Z or an offset follows. A date alone as the end takes in that whole day.
// nullopt for a text that is neither.
std::optional<QDateTime> ParseExportTime(const QString& text, bool end);

// The columns of the export: the record's, then the id of the file that wrote it.
QStringList ExportColumns();

// Exports what the filter takes; cancel, when set, stops it (the file is then not written).
ExportResult ExportCsv(const Config& config, const QString& path, const ExportFilter& filter = {},
                       const std::atomic<bool>* cancel = nullptr);

// One CSV line (without its line end) from the fields.
QString CsvLine(const QStringList& fields);

} // namespace corvex::records
