// Binds the records to the host core: every chip event goes to the production figures and, when
// records are on, to the store; what the store has to say (a repeated serial number, the line
// database gone or back, a file that cannot be written) becomes a line of the message log. Also
// the export, in the background for the window's menu or at once for the batch mode.
#pragma once

#include "ProductionStats.h"
#include "RecordStore.h"

#include <QObject>
#include <QPointer>
#include <memory>

class QThread;

namespace corvex {
class Prompt;
class ProgrammerHost;
} // namespace corvex

namespace corvex::records {

class RecordsBinding : public QObject {
    Q_OBJECT
public:
    // store may be null (records off): the figures are still kept.
    RecordsBinding(ProgrammerHost& host, ProductionStats& stats, RecordStore* store,
                   QObject* parent = nullptr);
    ~RecordsBinding() override;

    // File > Export Records: asks for the file, exports in the background and logs the outcome.
    void ExportFromWindow(Prompt& prompt);
    // Exports at once (batch mode): what was recorded so far, and for a line database what was
    // forwarded, all of it. False with the reason.
    bool ExportNow(const QString& path, QString* error);
    // Whether a background export is running.
    bool exporting() const { return m_exportThread != nullptr; }

    // How long an export waits for the writer and the line database.
    static constexpr int ExportFlushMs = 10000;
    static constexpr int ExportForwardMs = 30000;

signals:
    // A background export ended (ok, or not with the reason).
    void exportFinished(bool ok, const QString& path, const QString& error);

private:
    void Log(const QString& text);
    void ReportExport(bool ok, const QString& path, std::int64_t records, const QString& error);

    ProgrammerHost& m_host;
    ProductionStats& m_stats;
    RecordStore* m_store;
    QThread* m_exportThread = nullptr;
};

} // namespace corvex::records
