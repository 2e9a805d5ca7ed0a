/*
 * Connects the programmer host's chip results to the running statistics and to the record store,
 * and turns the store's health into log lines, a status text and a gate that can refuse chip
 * commands. Signals from the store set m_writeError and m_lineProblem; ShowState and refusal read
 * these, so a handler changes them before it refreshes the display. CSV exports run on a worker
 * thread that first waits until what was recorded has been written and, with a line database,
 * forwarded. At closing the export ends first, then the last-words hook is emptied, and only then
 * is the store closed.
 */
#include "RecordsBinding.h"

#include "ProgrammerHost.h"
#include "Prompt.h"
#include "RecordFormat.h"

#include <QDir>
#include <QThread>

namespace corvex::records {

namespace {

// How often a waiting export looks whether it is to stop.
constexpr int ExportSliceMs = 100;

// Names the place the records end up in, for messages: the line database with a Postgres target,
// otherwise the local file. Messages about local writing use localPath directly, because that file
// is written with either target.
QString Where(const Config& config) {
    return config.target == Target::Postgres ? config.postgres.displayUrl()
                                             : QDir::toNativeSeparators(config.localPath);
}

// Waits up to timeoutMs for done(slice) to hold, in slices, while nobody stops the export.
template <typename F> bool WaitFor(F done, int timeoutMs, const std::atomic<bool>& cancel) {
    // The limit counts slices, not clock time, and is tested after a slice, so done is asked at
    // least once unless cancel is already set. With timeoutMs 250 it is asked at waited 0, 100,
    // 200 and 300, so four slices go by before the wait gives up.
    for (int waited = 0; !cancel.load(); waited += ExportSliceMs) {
        if (done(ExportSliceMs))
            return true;
        if (waited >= timeoutMs)
            return false;
    }
    // A stop gives the same false as a timeout. RunExport then fills in its timeout error for a
    // cancelled export too.
    return false;
}

// Runs on the export thread, so it hands its outcome back in the result and leaves logging and
// signals to the thread of RecordsBinding. The store has to stay alive and open until it returns,
// which is why StopExport waits for the thread.
ExportResult RunExport(RecordStore* store, const QString& path, const ExportFilter& filter,
                       const std::atomic<bool>& cancel) {
    ExportResult result;
    // Covers a missing store as well as one that did not open. Only a store with an error text
    // gets the detailed reason; otherwise the export says that records are off.
    if (!store || !store->isOpen()) {
        result.error =
            store && !store->openError().isEmpty()
                ? QStringLiteral("the records cannot be kept: %1").arg(store->openError())
                : QStringLiteral("records are off");
        return result;
    }
    if (!WaitFor([&](int ms) { return store->Flush(ms); }, RecordsBinding::ExportFlushMs, cancel)) {
        result.error = QStringLiteral("the records file %1 is not taking records")
                           .arg(QDir::toNativeSeparators(store->config().localPath));
        return result;
    }
    // The second wait comes after the flush because a record reaches the line database by way of
    // the local file. A target without a line database skips it.
    if (store->config().target == Target::Postgres &&
        !WaitFor([&](int ms) { return store->WaitForwarded(ms); }, RecordsBinding::ExportForwardMs,
                 cancel)) {
        // The count is the gap between the two sequence numbers: 1200 committed and 1150 forwarded
        // are reported as 50 records. Both are read after the wait has ended, so the figure is the
        // state at that moment.
        result.error = QStringLiteral("%1 records of this station have not reached the line "
                                      "database %2 yet")
                           .arg(store->committedSeq() - store->forwardedSeq())
                           .arg(store->config().postgres.displayUrl());
        return result;
    }
    return ExportCsv(store->config(), path, filter, &cancel);
}

} // namespace

// A null store means that records are off: results are still counted and the gate is still added,
// but the store's signals are not connected. The host is used again in the destructor, so it must
// outlive this object.
RecordsBinding::RecordsBinding(ProgrammerHost& host, ProductionStats& stats, RecordStore* store,
                               QObject* parent)
    : QObject(parent), m_host(host), m_stats(stats), m_store(store) {
    // The statistics take the event before the store is looked at, so the counts go on even when
    // nothing can be recorded.
    connect(&host, &ProgrammerHost::chipResult, this, [this](const ChipEvent& event) {
        m_stats.Add(event);
        if (!m_store)
            return;
        if (m_store->isOpen()) {
            m_store->Record(event);
            return;
        }
        // Without configured records an unopened store drops the result silently, as ShowState has
        // already said that the run records nothing. With them the result is counted in
        // m_unrecorded: only the first one is logged here, and Closing logs the total.
        if (!m_store->config().configured || m_closed)
            return;
        // Records were set up and cannot be kept: chip commands are refused, but units that
        // were working on their own before still report.
        if (m_unrecorded++ == 0)
            Log(QStringLiteral("Chip results are not recorded: the records cannot be kept in %1 "
                               "(%2).")
                    .arg(QDir::toNativeSeparators(m_store->config().localPath),
                         m_store->openError()));
    });
    connect(&host, &ProgrammerHost::closing, this, &RecordsBinding::Closing);
    // The gate holds a QPointer because the host may still ask it after this object is gone. It
    // then gives no refusal instead of reaching through a dangling pointer.
    host.gates().add([self = QPointer<RecordsBinding>(this)](OperatorCommand) {
        return self ? self->refusal() : std::nullopt;
    });
    if (!store) {
        ShowState();
        return;
    }
    m_stats.AddHistory(store->history());
    // A watchdog that ends a stuck program still gets the records of the chips at work into the
    // file, through the writer's own thread.
    if (store->isOpen())
        host.lastWords().setRecords([store](const std::vector<ChipEvent>& events, int timeoutMs) {
            // The hook captures the bare store pointer, so it must be emptied before the store
            // goes away. Closing and the destructor both do that.
            return store->RecordAndFlush(events, timeoutMs);
        });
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
        // The text doubles as a state: while it is not empty, refusal turns chip commands away if
        // records are configured. RecordWriter announces only the first failure of a run, so its
        // retries do not fill the log.
        m_writeError = reason;
        ShowState();
        Log(QStringLiteral("Records cannot be written to %1 (%2); they are kept and written when "
                           "it works again.")
                .arg(localFile, reason));
    });
    connect(store, &RecordStore::writeRecovered, this, [this, localFile] {
        m_writeError.clear();
        ShowState();
        Log(QStringLiteral("Records are written to %1 again.").arg(localFile));
    });
    connect(store, &RecordStore::lineDown, this, [this, where](const QString& reason) {
        // Phrased to complete the sentence in ShowState, "the line database ... cannot be
        // reached". It changes only the display: refusal does not look at it, since records still
        // go into the local file and chips can be programmed meanwhile.
        m_lineProblem = QStringLiteral("cannot be reached");
        ShowState();
        Log(QStringLiteral("Line database %1 cannot be reached (%2); records wait in the local "
                           "file.")
                .arg(where, reason.simplified()));
    });
    connect(store, &RecordStore::lineRefused, this, [this, where](const QString& reason) {
        m_lineProblem = QStringLiteral("refuses the records");
        ShowState();
        Log(QStringLiteral("Line database %1 refuses this station's records: %2. They wait in the "
                           "local file; the role needs SELECT and INSERT on records, good_serials "
                           "and line_stores.")
                .arg(where, reason.simplified()));
    });
    connect(store, &RecordStore::lineUp, this, [this, where](bool first) {
        m_lineProblem.clear();
        ShowState();
        Log(first
                ? QStringLiteral("Line database %1 connected.").arg(where)
                : QStringLiteral("Line database %1 is back; waiting records are sent.").arg(where));
    });
    connect(store, &RecordStore::stationShared, this, [this, where](const QString& station) {
        Log(QStringLiteral("Warning: another station writes records as \"%1\" to %2 too. Both "
                           "are kept, told apart by their records file; give each station its "
                           "own name (--station).")
                .arg(station, where));
    });
    connect(store, &RecordStore::storeCopied, this, [this, where](qint64 seq) {
        Log(QStringLiteral("Warning: %1 holds a different record %2 of this station's records "
                           "file: a copy of the file writes on another station. Records that "
                           "clash are not sent; give the copy a records file of its own.")
                .arg(where)
                .arg(seq));
    });
    connect(store, &RecordStore::resending, this, [this, where](qint64 from, qint64 to) {
        Log(QStringLiteral("Line database %1 lacks records %2 to %3 of this station that it had "
                           "taken before; they are sent again.")
                .arg(where)
                .arg(from)
                .arg(to));
    });
    connect(store, &RecordStore::recordsLost, this, [this, localFile](qint64 count) {
        m_lost = true;
        Log(QStringLiteral("%1 production records could not be written to %2 and are lost.")
                .arg(count)
                .arg(localFile));
    });
    ShowState();
}

RecordsBinding::~RecordsBinding() {
    // The hook goes first, so that last words no longer reach the store through this binding while
    // the export is being stopped.
    if (m_store)
        m_host.lastWords().setRecords({});
    StopExport();
}

// Asked anew for a chip command, so commands are accepted again as soon as writeRecovered has
// cleared m_writeError. Records that were not configured do not block production, even if the
// store is not open.
std::optional<QString> RecordsBinding::refusal() const {
    if (!m_store || !m_store->config().configured || m_closed)
        return std::nullopt;
    const QString file = QDir::toNativeSeparators(m_store->config().localPath);
    if (!m_store->isOpen())
        return QStringLiteral("No chip command starts: production records cannot be kept in %1 "
                              "(%2).")
            .arg(file, m_store->openError());
    if (!m_writeError.isEmpty())
        return QStringLiteral("No chip command starts: production records cannot be written to "
                              "%1 (%2).")
            .arg(file, m_writeError);
    return std::nullopt;
}

// Picks one state, the gravest first: no store, a store that is not open, failing writes, a line
// database problem, then normal work. The flag passed along is false for the three troubled states
// and true otherwise.
void RecordsBinding::ShowState() {
    if (!m_store) {
        m_stats.setRecordsState(QStringLiteral("Records: off."), true);
        return;
    }
    const Config& config = m_store->config();
    const QString file = QDir::toNativeSeparators(config.localPath);
    // After Closing a store that is not open is the expected end, so m_closed keeps it from being
    // shown as a failure.
    if (!m_store->isOpen() && !m_closed) {
        m_stats.setRecordsState(QStringLiteral("Records cannot be kept in %1 (%2). %3")
                                    .arg(file, m_store->openError(),
                                         config.configured
                                             ? QStringLiteral("Chip commands are refused.")
                                             : QStringLiteral("This run records nothing.")),
                                false);
        return;
    }
    if (!m_writeError.isEmpty()) {
        m_stats.setRecordsState(
            QStringLiteral("Records cannot be written to %1 (%2). %3")
                .arg(file, m_writeError,
                     config.configured ? QStringLiteral("Chip commands are refused until they can.")
                                       : QStringLiteral("They wait until it works again.")),
            false);
        return;
    }
    if (config.target == Target::Postgres) {
        const QString url = config.postgres.displayUrl();
        if (!m_lineProblem.isEmpty())
            m_stats.setRecordsState(QStringLiteral("Records: %1; the line database %2 %3, records "
                                                   "wait in the file.")
                                        .arg(file, url, m_lineProblem),
                                    false);
        else
            m_stats.setRecordsState(QStringLiteral("Records: %1, forwarded to %2.").arg(file, url),
                                    true);
        return;
    }
    m_stats.setRecordsState(QStringLiteral("Records: %1.").arg(file), true);
}

void RecordsBinding::Log(const QString& text) {
    m_host.log().InfoMsg(text);
}

// Before the message log is written: the store ends (its last warnings and any loss come in
// now), and what waits for the line database is said.
void RecordsBinding::Closing() {
    if (m_closed)
        return;
    // The export thread works with the store, so it must have ended before the store is closed
    // below.
    StopExport();
    m_closed = true;
    // Told before the early return, because results are counted here just when the store is not
    // open, the case in which that return is taken.
    if (m_unrecorded > 0) {
        m_lost = true;
        Log(QStringLiteral("%1 chip results of this run were not recorded.").arg(m_unrecorded));
    }
    if (!m_store || !m_store->isOpen())
        return;
    // Waits for last words being handed over: the store closes only after them.
    m_host.lastWords().setRecords({});
    m_store->Close();
    if (m_store->config().target != Target::Postgres)
        return;
    // Read after Close, so that the numbers are final for this run: 5000 committed and 4980
    // forwarded leave 20 records waiting.
    const std::int64_t waiting = m_store->committedSeq() - m_store->forwardedSeq();
    if (waiting > 0)
        Log(QStringLiteral("%1 records wait in %2 for the line database %3; they are sent at "
                           "the next start.")
                .arg(waiting)
                .arg(QDir::toNativeSeparators(m_store->config().localPath),
                     m_store->config().postgres.displayUrl()));
}

void RecordsBinding::StopExport() {
    if (!m_exportThread)
        return;
    // The flag has to be set before the wait, or the wait could last as long as the export's own
    // timeouts. The calling thread blocks here until the worker has ended.
    m_cancelExport->store(true);
    m_exportThread->wait();
    // Its end is not reported: the program is closing.
    disconnect(m_exportThread, nullptr, this, nullptr);
    // Deleted only after the wait, since Qt aborts the program when a QThread is destroyed while
    // it still runs.
    delete m_exportThread;
    m_exportThread = nullptr;
}

void RecordsBinding::ReportExport(bool ok, const QString& path, std::int64_t records,
                                  const QString& error) {
    const QString file = QDir::toNativeSeparators(path);
    if (ok)
        Log(QStringLiteral("Records exported to %1: %2 records.").arg(file).arg(records));
    else
        Log(QStringLiteral("Records could not be exported to %1: %2.").arg(file, error));
}

// One export runs at a time, and m_exportThread serves as the busy mark. A refused call reports
// and calls done before it returns, without exportFinished; an accepted one does both later, when
// the thread has finished.
void RecordsBinding::Export(const QString& path, const ExportFilter& filter,
                            std::function<void(bool)> done) {
    if (m_exportThread || m_closed) {
        ReportExport(false, path, 0,
                     m_closed ? QStringLiteral("the program is closing")
                              : QStringLiteral("another export is still running"));
        if (done)
            done(false);
        return;
    }
    // Shared by the worker, which fills it, and the finished handler, which reads it only after
    // the thread has ended, so it needs no lock.
    auto result = std::make_shared<ExportResult>();
    RecordStore* store = m_store;
    // Everything recorded until now goes to the writer before the export waits for it.
    if (store && store->isOpen())
        store->Flush(0);
    // A new flag for this export, so a stop meant for an earlier one cannot end it. The worker
    // shares ownership and does not reach into this object for it.
    m_cancelExport = std::make_shared<std::atomic<bool>>(false);
    m_exportThread = QThread::create([result, store, path, filter, cancel = m_cancelExport] {
        *result = RunExport(store, path, filter, *cancel);
    });
    // With this object as context the handler runs on its thread, not on the worker, so it may
    // touch members and log.
    connect(m_exportThread, &QThread::finished, this, [this, result, path, done] {
        // The finished signal comes shortly before the thread has really ended, hence the wait
        // before the delete. The pointer is cleared before done is called, so done may start the
        // next export.
        m_exportThread->wait();
        delete m_exportThread;
        m_exportThread = nullptr;
        ReportExport(result->ok, path, result->records, result->error);
        emit exportFinished(result->ok, path, result->error);
        if (done)
            done(result->ok);
    });
    m_exportThread->start();
}

void RecordsBinding::ExportFromWindow(Prompt& prompt) {
    // Checked before the prompts so that nobody picks days and a file for nothing. Export checks
    // again, as the state may change while they are open.
    if (m_exportThread)
        return;
    const std::optional<DaySpan> days = prompt.ExportDays();
    if (!days)
        return;
    const std::optional<QString> path = prompt.SaveFile(
        {{QStringLiteral("CSV Files (*.csv)"), QStringLiteral("*.csv")}}, QStringLiteral("csv"));
    if (!path)
        return;
    ExportFilter filter;
    if (days->from.isValid())
        filter.since = QDateTime(days->from, QTime(0, 0));
    // The end is midnight after the last day, so that this day is covered whole: 1 May to 3 May
    // becomes 1 May 00:00 to 4 May 00:00 in local time. An invalid date leaves its side of the
    // span unset.
    if (days->to.isValid())
        filter.until = QDateTime(days->to.addDays(1), QTime(0, 0));
    Export(*path, filter);
}

} // namespace corvex::records
