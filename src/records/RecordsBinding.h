// Binds the records to the host core: every chip event goes to the production figures and, when
// records are on, to the store; what the store has to say (a repeated serial number, the line
// database gone or back, a file that cannot be written, records lost) becomes a line of the
// message log, and the state of the records is shown on the production page. Records set up on
// purpose that cannot be written hold chip commands back (the host's gates). When the program
// closes, the store is closed before the message log is written, so its last words are in it;
// until then a watchdog that ends a stuck program hands the records of the chips at work to the
// store's writer (the host's LastWords).
// Also the export, always in the background: for the window's menu and for the batch mode.
#pragma once

#include "ProductionStats.h"
#include "RecordStore.h"
#include "RecordsCsv.h"

#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace corvex {
class Prompt;
class ProgrammerHost;
} // namespace corvex

namespace corvex::records {

class RecordsBinding : public QObject {
    Q_OBJECT
public:
    // store may be null (records off): the figures are still kept. A store that did not open
    // records nothing; set up on purpose (Config::configured), it refuses chip commands.
    RecordsBinding(ProgrammerHost& host, ProductionStats& stats, RecordStore* store,
                   QObject* parent = nullptr);
    ~RecordsBinding() override;

    // File > Export Records: asks for the days and the file, exports in the background and logs
    // the outcome.
    void ExportFromWindow(Prompt& prompt);
    // Exports in the background what the filter takes of what was recorded so far (for a line
    // database, once this station's records have reached it); done runs on this object's
    // thread with the outcome, which is also logged. Refused while another export runs.
    void Export(const QString& path, const ExportFilter& filter,
                std::function<void(bool ok)> done = {});
    // Whether a background export is running.
    bool exporting() const { return m_exportThread != nullptr; }

    // Why a chip command may not start now (records set up on purpose cannot be written), or
    // nullopt.
    std::optional<QString> refusal() const;
    // Records of this run were lost (and the message log says so): a batch run ends with 1.
    bool recordsLost() const { return m_lost; }

    // How long an export waits for the writer and the line database.
    static constexpr int ExportFlushMs = 10000;
    static constexpr int ExportForwardMs = 30000;

signals:
    // A background export ended (ok, or not with the reason).
    void exportFinished(bool ok, const QString& path, const QString& error);

private:
    void Log(const QString& text);
    void ReportExport(bool ok, const QString& path, std::int64_t records, const QString& error);
    void Closing();
    void StopExport();
    void ShowState();

    ProgrammerHost& m_host;
    ProductionStats& m_stats;
    RecordStore* m_store;
    QThread* m_exportThread = nullptr;
    std::shared_ptr<std::atomic<bool>> m_cancelExport;
    // What the store said last about its file and the line.
    QString m_writeError;
    QString m_lineProblem;
    // Chip results that came while records set up on purpose could not be kept.
    std::uint64_t m_unrecorded = 0;
    bool m_lost = false;
    bool m_closed = false;
};

} // namespace corvex::records
