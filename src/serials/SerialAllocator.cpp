/*
 * Hands out serial numbers either from pools kept in the station's records file or from blocks
 * reserved in the line's database. The ledger holds what the station may use; HandOut takes single
 * numbers from it, while Reserve gets one run for a download. Calls to the line run on a thread of
 * their own and come back as tickets, which Collect takes in on the allocator's thread, storing
 * on-line blocks in the ledger. At most one on-line request is kept as pending, shared by
 * prefetching, retries and waiting commands. Open has to succeed before numbers can be had, and
 * Close returns unused line numbers before it stops the thread and closes the ledger.
 */
#include "SerialAllocator.h"

#include "MessageLog.h"

#include <QDir>
#include <QLocale>
#include <algorithm>

namespace corvex::serials {

namespace {

// Besides the number of channels on the page, this is the lowest mark at which HandOut fetches a
// further block.
constexpr int ChannelsShown = 4;
// Numbers handed out lately whose chip may still fail.
constexpr std::size_t HandedOutKept = 64;
// Bounds two waits at closing: for a call to end after its connection was shut, and for the thread
// itself to finish.
constexpr int ThreadStopMs = 5000;

// Most refusals below start with this text, so each continues it as one sentence.
const QString NoSerialCommand =
    QStringLiteral("No chip command that needs a serial number starts: ");

// The C locale makes counts read the same whatever the system's language is.
QString Count(std::uint64_t n) {
    return QLocale::c().toString(static_cast<qulonglong>(n));
}

// The length is kept in bytes, 8 or 4, the form in which the ledger and the line compare it.
PoolShape ShapeOf(const SerialShape& shape) {
    return {shape.gain, static_cast<std::uint8_t>(shape.eightBytes ? 8 : 4)};
}

} // namespace

// One request to the line thread and its answer. It is held by shared pointers, because a command
// may stop waiting while the call still runs. The request fields are set before the call is posted
// and not changed afterwards, so both threads read them without the lock.
struct SerialAllocator::Ticket {
    QString scope;
    QString pool;
    std::uint64_t count = 0;
    PoolShape shape;
    BlockKind kind = BlockKind::OnLine;
    std::optional<PoolRange> create;

    // Guards done and result while the line thread fills them in.
    std::mutex mutex;
    std::condition_variable finished;
    // Set after the result is in place, so whoever sees it true under the mutex can read the
    // result.
    bool done = false;
    Reservation result;

    // This thread only: taken in, and given up on by the command that waited for it.
    bool collected = false;
    // Set by Reserve when it stops waiting. Collect then logs the numbers of a block that arrives
    // too late for its download.
    bool abandoned = false;
};

// Owns the line connection; lives on the line thread.
class SerialAllocator::LineWorker : public QObject {
public:
    // Runs on the allocator's thread, which is harmless because LinePool opens its connection at
    // the first call. The object gets no parent, since Qt refuses to move an object with a parent
    // to another thread.
    LineWorker(records::PostgresDatabase database, QString station, QString storeId)
        : pool(std::move(database), std::move(station), std::move(storeId)) {}
    LinePool pool;
};

SerialAllocator::SerialAllocator(Config config, records::Config records, MessageLog& log,
                                 QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_records(std::move(records)), m_log(log),
      m_mode(m_config.mode), m_pool(m_config.pool) {
    // The timer fires once per failure. A retry that fails starts it again in NoteLine, so the
    // retries go on while the line stays down and end when it answers.
    m_retry.setSingleShot(true);
    m_retry.setTimerType(Qt::PreciseTimer);
    connect(&m_retry, &QTimer::timeout, this, &SerialAllocator::RetryLine);
}

SerialAllocator::~SerialAllocator() {
    Close();
}

// The key under which the ledger files numbers. Pools of the same name on the station and on the
// line are thereby kept apart.
QString SerialAllocator::Scope() const {
    return LineMode() ? m_records.postgres.forwardKey() : SerialLedger::StationScope;
}

void SerialAllocator::SetProblem(const QString& problem) {
    // An unchanged problem is not logged again, so switching between jobs that share the same
    // trouble adds no further message.
    if (problem == m_problem)
        return;
    m_problem = problem;
    if (!problem.isEmpty() && active())
        m_log.InfoMsg(QStringLiteral("S/N allocation \"%1\" of pool \"%2\" cannot work: %3.")
                          .arg(ModeName(m_mode), m_pool, problem));
}

// A repeated call after success changes nothing, and after Close the answer stays false. A failed
// attempt may be made again.
bool SerialAllocator::Open() {
    if (m_open || m_closed)
        return m_open;
    if (m_records.target == records::Target::Off) {
        // The reason is kept in its own member, because UseJobAllocation works out the current
        // problem anew at each job and needs it again.
        m_openProblem = QStringLiteral("records are off (--records off), and the station keeps "
                                       "its serial numbers in its records file");
    } else {
        QString error;
        if (m_ledger.Open(m_records.localPath, &error)) {
            m_open = true;
            // The store's id has to be known before UseJobAllocation below, which may start the
            // line thread and give it a copy.
            m_storeId = m_ledger.storeId();
        } else {
            m_openProblem = QStringLiteral("the records file %1 cannot be used (%2)")
                                .arg(QDir::toNativeSeparators(m_records.localPath), error);
        }
    }
    // Called after a failure too, so that the problem is set and logged and the page is told.
    UseJobAllocation(std::nullopt);
    return m_open;
}

// A job may bring its own mode and pool; without one the station's configured pair applies again.
// Numbers already held for the previous pool stay in the ledger under their own scope and pool
// name.
void SerialAllocator::UseJobAllocation(const std::optional<std::pair<Mode, QString>>& job) {
    m_mode = job ? job->first : m_config.mode;
    m_pool = job ? job->second : m_config.pool;
    // The unusable records file comes first, since neither mode works without the ledger.
    if (!m_open)
        SetProblem(m_openProblem);
    else if (LineMode() && m_records.target != records::Target::Postgres)
        SetProblem(QStringLiteral("it needs the line's database (--records "
                                  "postgresql://USER@HOST:PORT/DB)"));
    else
        SetProblem(QString());
    if (m_open && LineMode() && m_problem.isEmpty()) {
        StartLine();
        // A request has to name gain and length, and these are known here only from a block held
        // earlier. Otherwise the first command brings the shape and fetches the first block
        // itself.
        const Holding held = m_ledger.Held(Scope(), m_pool);
        if (held.shape)
            Prefetch(*held.shape);
    }
    emit changed();
}

// ---- Station pools ----------------------------------------------------------------------------

std::optional<QString> SerialAllocator::ShapeRefusal(const PoolShape& held,
                                                     const PoolShape& asked) const {
    // Gain and length both have to agree, because a run's numbers are computed with a single gain
    // from its first number.
    if (held == asked)
        return std::nullopt;
    return NoSerialCommand + QStringLiteral("S/N pool \"%1\" hands out numbers with %2; the S/N "
                                            "settings ask for %3.")
                                 .arg(m_pool, ShapeText(held), ShapeText(asked));
}

// Finds the station's pool, or sets it up at its first use from the range in the settings. The
// first request's gain and length become the pool's own, and later requests have to match them.
std::optional<StationPool> SerialAllocator::StationPoolFor(const PoolShape& shape,
                                                           QString* refusal) {
    QString error;
    std::optional<StationPool> pool = m_ledger.FindStationPool(m_pool, &error);
    // No pool and no error means that it does not exist yet. A read error must not lead to
    // creating it, or an existing pool could be taken for a new one.
    if (!pool && error.isEmpty()) {
        const auto range = m_config.ranges.constFind(m_pool);
        if (range == m_config.ranges.constEnd()) {
            *refusal = NoSerialCommand + QStringLiteral("S/N pool \"%1\" is not set up on this "
                                                        "station; give its numbers in the "
                                                        "settings file ([SerialPools] %1=FIRST-"
                                                        "LAST).")
                                             .arg(m_pool);
            return std::nullopt;
        }
        // Checked before the pool is created, so a refused request does not fix a shape for it.
        if (shape.length == 4 && range->last > MaxFourByteNumber) {
            *refusal = NoSerialCommand +
                       QStringLiteral("S/N pool \"%1\" (%2) goes beyond four-byte serial numbers; "
                                      "tick \"SN 8-Bytes Length\" or use another pool.")
                           .arg(m_pool, RangeText(*range));
            return std::nullopt;
        }
        if (m_ledger.CreateStationPool(m_pool, *range, shape, &error)) {
            m_log.InfoMsg(QStringLiteral("S/N pool \"%1\" set up on this station: %2, %3.")
                              .arg(m_pool, RangeText(*range), ShapeText(shape)));
            // Read back from the ledger, so the caller gets what was stored.
            pool = m_ledger.FindStationPool(m_pool, &error);
        }
    }
    // Gathers three failures: the first lookup, the creation and the reading back. Each has left
    // its reason in error.
    if (!pool) {
        *refusal = NoSerialCommand + QStringLiteral("S/N pool \"%1\" cannot be read from the "
                                                    "records file (%2).")
                                         .arg(m_pool, error);
        return std::nullopt;
    }
    // A pool created just now matches by construction; this catches an older pool used with
    // changed settings.
    if (const std::optional<QString> mismatch = ShapeRefusal(pool->shape, shape)) {
        *refusal = *mismatch;
        return std::nullopt;
    }
    return pool;
}

// Separates an empty pool from one with too few numbers. With 3 left and 4 wanted, the second text
// is used and names both counts.
QString SerialAllocator::ExhaustedText(std::uint64_t left, std::uint64_t wanted, std::uint64_t last,
                                       bool eightBytes) const {
    if (left == 0)
        return QStringLiteral("S/N pool \"%1\" has run out: its last number %2 is handed out; no "
                              "chip command that needs a serial number starts.")
            .arg(m_pool, SerialNumberText(last, eightBytes));
    // Passing the texts in one arg call keeps a percent sign in a pool's name from being taken for
    // a further place marker.
    return QStringLiteral("S/N pool \"%1\" has run out: %2 numbers are left up to its last "
                          "number %3, %4 are needed.")
        .arg(m_pool, Count(left), SerialNumberText(last, eightBytes), Count(wanted));
}

// Uses the reason of the last failure that NoteLine stored, so a new failure has to be collected
// before this text is built.
QString SerialAllocator::LineDownText(std::uint64_t held, std::uint64_t wanted) const {
    return QStringLiteral("No chip command that needs a new S/N block starts: this station holds "
                          "%1 numbers of pool \"%2\", %3 are needed, and the line database %4 "
                          "cannot be reached (%5).")
        .arg(Count(held), m_pool, Count(wanted), m_records.postgres.displayUrl(), m_lineReason);
}

// ---- Handing out ------------------------------------------------------------------------------

std::optional<std::vector<std::uint64_t>>
SerialAllocator::HandOut(int count, const SerialShape& asked, QString* refusal) {
    // The problem text is empty when allocation is merely off, hence the substitute wording.
    if (!active() || !m_problem.isEmpty() || !m_open) {
        *refusal = NoSerialCommand +
                   QStringLiteral("S/N allocation cannot work: %1.")
                       .arg(m_problem.isEmpty() ? QStringLiteral("it is off") : m_problem);
        return std::nullopt;
    }
    const PoolShape shape = ShapeOf(asked);
    const QString scope = Scope();
    // Set for station pools alone, where the refusal for an exhausted pool needs it. In line mode
    // the last number comes from the line's latest answer.
    std::optional<std::uint64_t> last;
    if (!LineMode()) {
        const std::optional<StationPool> pool = StationPoolFor(shape, refusal);
        if (!pool)
            return std::nullopt;
        last = pool->range.last;
    } else {
        // A mismatch with held numbers is refused without asking the line. A station that holds
        // nothing skips the check, and the line itself then reports a differing shape.
        const Holding held = m_ledger.Held(scope, m_pool);
        if (held.shape) {
            if (const std::optional<QString> mismatch = ShapeRefusal(*held.shape, shape)) {
                *refusal = *mismatch;
                return std::nullopt;
            }
        }
    }

    const auto wanted = static_cast<std::uint64_t>(count);
    // A line station may need a block from the line first, and with a pool's short last block
    // one more.
    for (int attempt = 0;; ++attempt) {
        // Filled in by Take when it cannot deliver, for use in the refusal texts.
        std::uint64_t available = 0;
        QString error;
        // Take delivers the whole count or nothing. No numbers with an empty error means too few
        // are held, while an error text means the records file failed.
        std::optional<std::vector<std::uint64_t>> numbers =
            m_ledger.Take(scope, m_pool, count, &available, &error);
        if (numbers) {
            // A line's pool may run past four bytes although its shape says four. One number
            // beyond the limit is enough to give all of them back, so no channel gets a number
            // while the command is refused.
            if (!asked.eightBytes &&
                std::any_of(numbers->begin(), numbers->end(),
                            [](std::uint64_t n) { return n > MaxFourByteNumber; })) {
                for (std::uint64_t n : *numbers)
                    m_ledger.GiveBack(scope, m_pool, n, &error);
                *refusal = NoSerialCommand +
                           QStringLiteral("S/N pool \"%1\" has numbers beyond four-byte serial "
                                          "numbers; tick \"SN 8-Bytes Length\" or use another "
                                          "pool.")
                               .arg(m_pool);
                return std::nullopt;
            }
            // The scope is remembered with each number, because a chip may fail after the job has
            // switched mode or pool. Beyond 64 entries the oldest are dropped, and GiveBack then
            // falls back to the current scope.
            for (std::uint64_t n : *numbers) {
                m_handedOut.push_back({n, scope, m_pool});
                if (m_handedOut.size() > HandedOutKept)
                    m_handedOut.pop_front();
            }
            if (LineMode()) {
                // With a block size of 100 the next block is asked for once fewer than 50 numbers
                // are held. With a block size of 6, half would be 3, so the mark is 4. The command
                // itself does not wait for this.
                const std::uint64_t lowWater = std::max<std::uint64_t>(
                    static_cast<std::uint64_t>(m_config.blockSize) / 2, ChannelsShown);
                if (m_ledger.Held(scope, m_pool).total() < lowWater)
                    Prefetch(shape);
            }
            emit changed();
            return numbers;
        }
        // A failed write is not a shortage, and a further block would not cure it, so the line is
        // not asked.
        if (!error.isEmpty()) {
            *refusal = NoSerialCommand + QStringLiteral("the records file does not take the "
                                                        "numbers handed out (%1).")
                                             .arg(error);
            return std::nullopt;
        }
        if (!LineMode()) {
            *refusal = ExhaustedText(available, wanted, *last, asked.eightBytes);
            return std::nullopt;
        }
        // The third round is the last. With a block size of 2, four numbers wanted and none held,
        // a prefetch already on its way brings 2, the request after it brings 4, and the third
        // round can take its four. A pool the line has reported as exhausted is not asked for
        // again.
        if (m_exhaustedPool == m_pool || attempt >= 2) {
            *refusal = ExhaustedText(available, wanted, m_lastLine ? m_lastLine->range.last : 0,
                                     asked.eightBytes);
            return std::nullopt;
        }
        // Worked out before a new request is submitted, so it describes the previous failure.
        const bool quiet =
            m_lineDown && m_lineFailedAt.isValid() && m_lineFailedAt.elapsed() < LineQuietMs;
        // A request already on its way is joined rather than doubled, which would reserve more
        // numbers than needed.
        std::shared_ptr<Ticket> ticket = m_pending;
        if (!ticket) {
            // The request covers at least this command's count, even when the configured block is
            // smaller.
            ticket = Submit(
                std::max<std::uint64_t>(static_cast<std::uint64_t>(m_config.blockSize), wanted),
                shape, BlockKind::OnLine);
            m_pending = ticket;
        }
        // A line that failed a moment ago is not waited for again at every chip: the command is
        // refused at once and the line tried in the background, so that the next one may find
        // a block. An attempt that has already answered is taken in now, whatever it says.
        if (quiet && !Wait(ticket, 0)) {
            *refusal = LineDownText(available, wanted);
            return std::nullopt;
        }
        // After this time-out the ticket stays pending. Its block still reaches the ledger when
        // the answer comes, and the next command waits for the same request.
        if (!Wait(ticket, ReserveWaitMs)) {
            *refusal = NoSerialCommand + QStringLiteral("this station holds %1 numbers of pool "
                                                        "\"%2\", %3 are needed, and the line "
                                                        "database %4 has not answered within "
                                                        "%5 s.")
                                             .arg(Count(available), m_pool, Count(wanted),
                                                  m_records.postgres.displayUrl())
                                             .arg(ReserveWaitMs / 1000);
            return std::nullopt;
        }
        // The posted Collect cannot run while this thread is busy here, so the answer is taken in
        // directly. The posted call later finds it collected and does nothing.
        Collect(ticket);
        // A reserved block gives no refusal, and the loop goes back to Take, which now finds it in
        // the ledger.
        if (const std::optional<QString> why =
                LineRefusal(ticket->result, available, wanted, shape)) {
            *refusal = *why;
            return std::nullopt;
        }
    }
}

// Returns the number of a chip that failed, so that it can be used again. A failure here is logged
// and costs one number, not the command.
void SerialAllocator::GiveBack(const QString& pool, std::uint64_t number) {
    QString scope = Scope();
    const auto it = std::find_if(m_handedOut.begin(), m_handedOut.end(), [&](const HandedOut& h) {
        return h.number == number && h.pool == pool;
    });
    // Removing the entry also keeps the short list for numbers that are still out.
    if (it != m_handedOut.end()) {
        scope = it->scope;
        m_handedOut.erase(it);
    }
    QString error;
    // With the ledger closed no call is made and error stays empty, which selects the other
    // wording below.
    if (!m_ledger.isOpen() || !m_ledger.GiveBack(scope, pool, number, &error))
        m_log.InfoMsg(
            QStringLiteral("S/N %1 of pool \"%2\" could not be given back (%3); it is "
                           "not handed out again.")
                .arg(SerialNumberText(number, number > MaxFourByteNumber), pool,
                     error.isEmpty() ? QStringLiteral("the records file is closed") : error));
    emit changed();
}

// Gets one unbroken run for a download and returns its first number; the others follow from the
// gain. In line mode the run is a block of its own and does not touch the numbers held for on-line
// use.
std::optional<std::uint64_t> SerialAllocator::Reserve(std::uint64_t count, const SerialShape& asked,
                                                      QString* refusal) {
    if (!active() || !m_problem.isEmpty() || !m_open) {
        *refusal = NoSerialCommand +
                   QStringLiteral("S/N allocation cannot work: %1.")
                       .arg(m_problem.isEmpty() ? QStringLiteral("it is off") : m_problem);
        return std::nullopt;
    }
    const PoolShape shape = ShapeOf(asked);
    std::optional<std::uint64_t> first;
    std::uint64_t lastNumber = 0;
    if (!LineMode()) {
        const std::optional<StationPool> pool = StationPoolFor(shape, refusal);
        if (!pool)
            return std::nullopt;
        std::uint64_t available = 0;
        QString error;
        // TakeRun, unlike Take, needs the numbers in sequence, because a programmer counts up by
        // itself from the first one.
        first = m_ledger.TakeRun(m_pool, count, &available, &error);
        if (!first) {
            *refusal = error.isEmpty()
                           ? ExhaustedText(available, count, pool->range.last, asked.eightBytes)
                           : NoSerialCommand + QStringLiteral("the records file does not take "
                                                              "the numbers reserved (%1).")
                                                   .arg(error);
            return std::nullopt;
        }
    } else {
        // The ticket is not stored as pending, so a prefetch can run beside it and HandOut does
        // not mistake it for an on-line block.
        const std::shared_ptr<Ticket> ticket = Submit(count, shape, BlockKind::StandAlone);
        if (!Wait(ticket, ReserveWaitMs)) {
            // Collect still runs when the answer comes and uses this mark to log the numbers that
            // nobody will use.
            ticket->abandoned = true;
            *refusal = QStringLiteral("Download refused: the line database %1 has not answered "
                                      "within %2 s for a block of pool \"%3\".")
                           .arg(m_records.postgres.displayUrl())
                           .arg(ReserveWaitMs / 1000)
                           .arg(m_pool);
            return std::nullopt;
        }
        Collect(ticket);
        // Zero is passed as held, because numbers the station holds for on-line use do not help a
        // download.
        if (const std::optional<QString> why = LineRefusal(ticket->result, 0, count, shape)) {
            *refusal = *why;
            return std::nullopt;
        }
        first = ticket->result.block.first;
    }
    // Five numbers from 100 with a gain of 2 end at 100 + 4 * 2 = 108.
    lastNumber = *first + (count - 1) * shape.gain;
    // This can be checked only after the run is known, since the line decides where a block
    // starts.
    if (!asked.eightBytes && lastNumber > MaxFourByteNumber) {
        *refusal = QStringLiteral("Download refused: the numbers of pool \"%1\" reserved for it "
                                  "reach beyond four-byte serial numbers (up to %2); they are not "
                                  "used.")
                       .arg(m_pool, SerialNumberText(lastNumber, true));
        return std::nullopt;
    }
    emit changed();
    return first;
}

// ---- The line ---------------------------------------------------------------------------------

void SerialAllocator::StartLine() {
    // Callers may ask for the thread at any time; the first call starts it.
    if (m_thread)
        return;
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("serials-line"));
    // The worker copies the store's id, so Open has to have read it from the ledger by now.
    m_worker = new LineWorker(m_records.postgres, m_records.station, m_storeId);
    m_worker->moveToThread(m_thread.get());
    m_thread->start();
}

// Packs the request, posts it to the line thread and returns at once. The answer reaches Collect
// in either of two ways: from a command that waits for the ticket, or through the call posted back
// at the end.
std::shared_ptr<SerialAllocator::Ticket>
SerialAllocator::Submit(std::uint64_t count, const PoolShape& shape, BlockKind kind) {
    auto ticket = std::make_shared<Ticket>();
    // Scope and pool are fixed now, since a job change may switch both before the answer arrives.
    ticket->scope = Scope();
    ticket->pool = m_pool;
    ticket->count = count;
    ticket->shape = shape;
    ticket->kind = kind;
    // The station's own range goes along, so that the line can set up a pool it does not know yet.
    // Without one the answer is NoPool.
    if (const auto range = m_config.ranges.constFind(m_pool); range != m_config.ranges.constEnd())
        ticket->create = *range;
    StartLine();
    LineWorker* worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [this, worker, ticket] {
            // Runs without the ticket's lock, so that a waiting command can time out while the
            // database call blocks.
            Reservation result = worker->pool.Reserve(ticket->pool, ticket->count, ticket->shape,
                                                      ticket->kind, ticket->create);
            {
                std::lock_guard lock(ticket->mutex);
                ticket->result = std::move(result);
                ticket->done = true;
            }
            ticket->finished.notify_all();
            // Taken in here also when nobody waits for it (a block reserved ahead of need).
            QMetaObject::invokeMethod(
                this, [this, ticket] { Collect(ticket); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return ticket;
}

// Returns whether the ticket is done, at once if it already was. A wait of 0 is a mere check. The
// condition is tested again after each wake-up, so a spurious one does not count as an answer.
bool SerialAllocator::Wait(const std::shared_ptr<Ticket>& ticket, int waitMs) {
    std::unique_lock lock(ticket->mutex);
    return ticket->finished.wait_for(lock, std::chrono::milliseconds(waitMs),
                                     [&] { return ticket->done; });
}

// Takes an answer in once, whichever of its two callers comes first. After Close it does nothing,
// since the ledger is gone by then.
void SerialAllocator::Collect(const std::shared_ptr<Ticket>& ticket) {
    if (ticket->collected || m_closed)
        return;
    {
        std::lock_guard lock(ticket->mutex);
        if (!ticket->done)
            return;
    }
    ticket->collected = true;
    // Cleared whatever the outcome, or a failed request would block each later prefetch and retry.
    if (m_pending == ticket)
        m_pending.reset();
    // Read without the lock: done was seen under the mutex above, and the line thread does not
    // write the result again after setting it.
    const Reservation& r = ticket->result;
    NoteLine(*ticket);
    // TooFew is not remembered this way, because a smaller request may still succeed.
    if (r.outcome == Reservation::Outcome::Exhausted)
        m_exhaustedPool = ticket->pool;
    if (r.outcome != Reservation::Outcome::Reserved)
        return;
    const Run& block = r.block;
    const bool eight = ticket->shape.length == 8;
    if (ticket->kind == BlockKind::StandAlone) {
        if (ticket->abandoned)
            m_log.InfoMsg(QStringLiteral("S/N %1 to %2 of pool \"%3\" were reserved after the "
                                         "download gave up waiting; they are not used.")
                              .arg(SerialNumberText(block.first, eight),
                                   SerialNumberText(block.last, eight), ticket->pool));
        // A download's block stays out of the ledger; its first number goes back through Reserve.
        // Holding it here would hand the same numbers out twice.
        return;
    }
    QString error;
    // A block counts as the station's once the ledger has stored it. If that fails, its numbers
    // are left unused rather than handed out with no record.
    if (!m_ledger.isOpen() ||
        !m_ledger.HoldBlock(ticket->scope, ticket->pool, block, ticket->shape, &error)) {
        m_log.InfoMsg(QStringLiteral("S/N %1 to %2 of pool \"%3\" were reserved but cannot be "
                                     "kept in the records file (%4); they are not used.")
                          .arg(SerialNumberText(block.first, eight),
                               SerialNumberText(block.last, eight), ticket->pool, error));
        return;
    }
    m_log.InfoMsg(QStringLiteral("S/N %1 to %2 of pool \"%3\" reserved from the line: %4 numbers, "
                                 "%5 left in the pool.")
                      .arg(SerialNumberText(block.first, eight),
                           SerialNumberText(block.last, eight), ticket->pool, Count(block.count),
                           Count(r.left)));
    emit changed();
}

// Asks for a block ahead of need and does not wait. It holds back while another request is on its
// way, while the pool is known to be exhausted, and for LineQuietMs after a failure.
void SerialAllocator::Prefetch(const PoolShape& shape) {
    if (!LineMode() || m_pending || m_closed || m_exhaustedPool == m_pool)
        return;
    if (m_lineDown && m_lineFailedAt.isValid() && m_lineFailedAt.elapsed() < LineQuietMs)
        return;
    m_pending = Submit(static_cast<std::uint64_t>(m_config.blockSize), shape, BlockKind::OnLine);
}

// Conditions are tested when the timer fires, because the job, the pool or the line's state may
// have changed since it was started. A retry meant for another pool is dropped.
void SerialAllocator::RetryLine() {
    if (!LineMode() || !m_lineDown || m_pending || m_closed || !m_problem.isEmpty() ||
        m_exhaustedPool == m_pool || m_retryPool != m_pool)
        return;
    m_pending =
        Submit(static_cast<std::uint64_t>(m_config.blockSize), m_retryShape, BlockKind::OnLine);
}

// Keeps the picture of whether the line answers. Called from Collect for each ticket, before the
// outcome is acted on.
void SerialAllocator::NoteLine(const Ticket& ticket) {
    const Reservation& r = ticket.result;
    // NoPool, ShapeMismatch, Exhausted and TooFew are answers, so the line counts as up with them.
    // A refusal for missing rights is treated like an outage, with the same quiet time and
    // retries.
    const bool failed = r.outcome == Reservation::Outcome::Unreachable ||
                        r.outcome == Reservation::Outcome::Refused;
    if (failed) {
        m_lineReason = r.reason;
        // Restarted by each failure, so the quiet time runs from the latest one.
        m_lineFailedAt.start();
        // A block for on-line S/N is asked for again while the line stays down, so that it is
        // there when the line answers, before a command needs it. A download asks for itself.
        if (ticket.kind == BlockKind::OnLine) {
            m_retryPool = ticket.pool;
            m_retryShape = ticket.shape;
            m_retry.start(LineQuietMs);
        }
        // Logged on the change from up to down; the retries that follow stay silent until the line
        // answers again.
        if (!m_lineDown)
            m_log.InfoMsg(QStringLiteral("S/N pool \"%1\": the line database %2 cannot be reached "
                                         "(%3); this station goes on with the %4 numbers it "
                                         "holds.")
                              .arg(m_pool, m_records.postgres.displayUrl(), r.reason,
                                   Count(m_ledger.Held(Scope(), m_pool).total())));
        m_lineDown = true;
        return;
    }
    if (m_lineDown)
        m_log.InfoMsg(QStringLiteral("S/N pool \"%1\": the line database %2 answers again.")
                          .arg(m_pool, m_records.postgres.displayUrl()));
    m_lineDown = false;
    m_retry.stop();
    // Kept for the page's count of numbers left and for the last number named when the pool has
    // run out.
    m_lastLine = r;
}

// Puts an outcome into words for the operator, or returns nothing for a block that was reserved.
// The held count is what the station had before the request.
std::optional<QString> SerialAllocator::LineRefusal(const Reservation& r, std::uint64_t held,
                                                    std::uint64_t wanted,
                                                    const PoolShape& shape) const {
    const QString url = m_records.postgres.displayUrl();
    switch (r.outcome) {
    case Reservation::Outcome::Reserved:
        return std::nullopt;
    case Reservation::Outcome::Unreachable:
        return LineDownText(held, wanted);
    case Reservation::Outcome::Refused:
        return NoSerialCommand + QStringLiteral("the line database %1 refuses this station blocks "
                                                "of S/N pool \"%2\" (%3); its role needs SELECT, "
                                                "INSERT and UPDATE on serial_pools and "
                                                "serial_blocks.")
                                     .arg(url, m_pool, r.reason);
    case Reservation::Outcome::NoPool:
        return NoSerialCommand + QStringLiteral("S/N pool \"%1\" is not set up on the line "
                                                "database %2; set it up there, or give its "
                                                "numbers on one station ([SerialPools] "
                                                "%1=FIRST-LAST).")
                                     .arg(m_pool, url);
    case Reservation::Outcome::Exhausted:
    case Reservation::Outcome::TooFew:
        // Numbers held here and numbers left on the line both count as left. With 3 held and none
        // on the line, a command for 4 reads that 3 are left.
        return ExhaustedText(held + r.left, wanted, r.range.last, shape.length == 8);
    case Reservation::Outcome::ShapeMismatch:
        return ShapeRefusal(r.shape.value_or(shape), shape);
    }
    return std::nullopt;
}

// ---- Closing ----------------------------------------------------------------------------------

void SerialAllocator::ReleaseToLine() {
    // A block reserved ahead of need that is still on its way is taken in first, so that it is
    // released with the rest rather than lost.
    if (m_pending && Wait(m_pending, CloseReleaseMs))
        Collect(m_pending);
    // Must run while m_closed is still false, because Collect ignores tickets once it is set, and
    // the pending block would not reach the ledger.
    const QString scope = m_records.postgres.forwardKey();
    // Covers pools of earlier jobs as well, not just the current one.
    for (const QString& pool : m_ledger.HeldPools(scope)) {
        const std::vector<Run> runs = m_ledger.Unused(scope, pool);
        std::uint64_t numbers = 0;
        for (const Run& run : runs)
            numbers += run.count;
        // Shared: a call that outlives its wait must find what it writes to.
        auto outcome = std::make_shared<std::pair<bool, QString>>(false, QString());
        // Each pool gets its own bounded wait, so one that fails does not keep the next from being
        // tried.
        const bool answered = OnLineThread(
            [outcome, pool, runs](LinePool& line) {
                outcome->first = line.Release(pool, runs, &outcome->second);
            },
            CloseReleaseMs);
        const bool released = answered && outcome->first;
        // The outcome is read only when the call has ended; until then the line thread may still
        // be writing to it.
        const QString reason = answered ? outcome->second : QStringLiteral("no answer");
        QString error;
        // The ledger lets go after the line has recorded the release. In the other order, a failed
        // release would leave the numbers with neither.
        if (released && m_ledger.DropHeld(scope, pool, &error))
            m_log.InfoMsg(QStringLiteral("S/N pool \"%1\": %2 numbers this station did not hand "
                                         "out are recorded as released on the line.")
                              .arg(pool, Count(numbers)));
        else
            m_log.InfoMsg(QStringLiteral("S/N pool \"%1\": the %2 numbers this station holds stay "
                                         "with it until its next start (%3).")
                              .arg(pool, Count(numbers), released ? error : reason));
    }
}

// Runs a call on the line thread and waits for it to end. It needs a started thread, and the call
// queues behind whatever already runs there. True means that the call ended, not that it
// succeeded.
bool SerialAllocator::OnLineThread(std::function<void(LinePool&)> call, int waitMs) {
    auto ticket = std::make_shared<Ticket>();
    LineWorker* worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [worker, ticket, call = std::move(call)] {
            call(worker->pool);
            {
                std::lock_guard lock(ticket->mutex);
                ticket->done = true;
            }
            ticket->finished.notify_all();
        },
        Qt::QueuedConnection);
    if (Wait(ticket, waitMs))
        return true;
    // When the time is up the connection is shut, which makes a blocked database call fail. The
    // second wait gives the thread time to come back from it; a call cut short this way still
    // counts as ended.
    worker->pool.Abort();
    return Wait(ticket, ThreadStopMs);
}

void SerialAllocator::StopLine(int graceMs) {
    if (!m_thread)
        return;
    // The connection has to be closed on the thread that opened it, so this is posted there before
    // the thread's event loop is told to quit.
    OnLineThread([](LinePool& line) { line.Close(); }, graceMs);
    m_thread->quit();
    if (m_thread->wait(ThreadStopMs)) {
        // The thread has ended, so the worker can be deleted from here. Its pool was closed by the
        // call above, which leaves its destructor nothing to do on this thread.
        delete m_worker;
        m_thread.reset();
    } else {
        // Deleting a thread that still runs would end the program on the spot.
        (void)m_thread.release();
    }
    m_worker = nullptr;
}

// The order matters: releasing needs the thread and the open ledger, and setting m_closed then
// stops further requests and late answers before the thread goes. A second call, such as the
// destructor's, returns at once.
void SerialAllocator::Close() {
    if (m_closed)
        return;
    // Without a line thread nothing was asked of the line in this run, so there is no release to
    // make.
    if (m_thread && m_open)
        ReleaseToLine();
    m_closed = true;
    m_retry.stop();
    StopLine(CloseReleaseMs);
    m_pending.reset();
    m_ledger.Close();
    m_open = false;
}

// ---- The page ---------------------------------------------------------------------------------

SerialAllocationView SerialAllocator::View() {
    // Builds the page's texts from the ledger and the last known state of the line. It neither
    // takes numbers nor asks the line, so it can be called after each change.
    SerialAllocationView view;
    view.on = active();
    if (!view.on)
        return view;
    view.pool = LineMode() ? QStringLiteral("Pool \"%1\" of the line database %2")
                                 .arg(m_pool, m_records.postgres.displayUrl())
                           : QStringLiteral("Pool \"%1\" of this station").arg(m_pool);
    if (!m_problem.isEmpty() || !m_open) {
        view.next = QStringLiteral("No numbers: %1.").arg(m_problem);
        return view;
    }
    const QString scope = Scope();
    const Holding held = m_ledger.Held(scope, m_pool);
    // With no shape known yet, four-byte formatting is used.
    const bool eight = held.shape && held.shape->length == 8;
    // The numbers are looked at without being taken; another command may get them first.
    const std::vector<std::uint64_t> next = m_ledger.Preview(scope, m_pool, ChannelsShown);
    QStringList channels;
    for (int n = 1; n <= ChannelsShown; ++n) {
        const auto i = static_cast<std::size_t>(n - 1);
        // When two numbers are left, channels 1 and 2 show them, and channels 3 and 4 show a dash.
        channels << QStringLiteral("%1: %2").arg(n).arg(
            i < next.size() ? SerialNumberText(next[i], eight) : QStringLiteral("-"));
    }
    view.next = QStringLiteral("Next S/N  ") + channels.join(QStringLiteral("   "));
    if (!LineMode()) {
        QString error;
        // A pool missing from the ledger is not an error here, because StationPoolFor creates it
        // at the first command.
        view.left =
            m_ledger.FindStationPool(m_pool, &error)
                ? QStringLiteral("%1 numbers left").arg(Count(held.total()))
                : QStringLiteral("Set up at its first use from [SerialPools] %1").arg(m_pool);
        return view;
    }
    view.left = QStringLiteral("%1 numbers held by this station").arg(Count(held.total()));
    // This count dates from the line's last answer, and other stations may have reserved numbers
    // since. It is left out until the line has answered once.
    if (m_lastLine)
        view.left += QStringLiteral(", %1 more in the pool").arg(Count(m_lastLine->left));
    if (m_lineDown)
        view.left += QStringLiteral("; the line database cannot be reached");
    return view;
}

} // namespace corvex::serials
