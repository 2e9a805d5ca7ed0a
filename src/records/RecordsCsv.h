// The export of the records as a CSV file (RFC 4180: a header row, comma-separated fields,
// quotes around fields that need them, CRLF line ends, UTF-8; times in UTC). It reads the
// configured store through a connection of its own on the calling thread: the local file, or
// for a line of stations the line database with every station's records.
#pragma once

#include "RecordsConfig.h"

#include <QString>
#include <QStringList>
#include <cstdint>

namespace corvex::records {

struct ExportResult {
    bool ok = false;
    std::int64_t records = 0;
    QString error;
};

ExportResult ExportCsv(const Config& config, const QString& path);

// One CSV line (without its line end) from the fields.
QString CsvLine(const QStringList& fields);

} // namespace corvex::records
