// Serial numbers for the host core from a pool, as the station is set up: from a counter in its
// records file (station), or from blocks of a line's pool that it reserves in the line's
// PostgreSQL database and hands out itself (line). Each number is committed to the records file
// before a chip is programmed with it; a number whose chip failed goes to the next chip. A station
// of a line reserves its next block on a thread of its own while it still holds numbers, goes on
// with what it holds while the line cannot be reached, refuses the commands that need more, and
// at its close records as released what it reserved and did not hand out.
//
// Every refusal is one line that says why, for the command's preamble to log.
#pragma once

#include "LinePool.h"
#include "RecordsConfig.h"
#include "SerialAllocation.h"
#include "SerialLedger.h"
#include "SerialsConfig.h"

#include <QElapsedTimer>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace corvex {
class MessageLog;
}

namespace corvex::serials {

class SerialAllocator : public QObject, public SerialAllocation {
    Q_OBJECT
public:
    // records says where the records file is (the station's counters and blocks live there),
    // the line database and the station's name.
    SerialAllocator(Config config, records::Config records, MessageLog& log,
                    QObject* parent = nullptr);
    ~SerialAllocator() override;

    // Opens the records file and, for a line, starts reserving a first block. False when
    // numbers cannot be allocated (said in the log); the commands that need them are refused.
    bool Open();
    // Records as released on the line what the station holds and did not hand out (within a
    // few seconds), and stops the line thread. A second call does nothing.
    void Close();

    // The allocation a job asks for (mode and pool), or the station's own (nullopt).
    void UseJobAllocation(const std::optional<std::pair<Mode, QString>>& job);
    Mode mode() const { return m_mode; }
    // Why numbers cannot be handed out at all now (empty when they can).
    const QString& problem() const { return m_problem; }
    SerialAllocationView View();

    // SerialAllocation.
    bool active() const override { return m_mode != Mode::Off; }
    QString pool() const override { return m_pool; }
    std::optional<std::vector<std::uint64_t>> HandOut(int count, const SerialShape& shape,
                                                      QString* refusal) override;
    void GiveBack(const QString& pool, std::uint64_t number) override;
    std::optional<std::uint64_t> Reserve(std::uint64_t count, const SerialShape& shape,
                                         QString* refusal) override;

    // How long a command waits for a block from the line before it is refused, and how long
    // after the line failed a command is refused at once rather than waiting again (the line is
    // tried again in the background at the end of it, and so on while it stays down).
    static constexpr int ReserveWaitMs = 5000;
    static constexpr int LineQuietMs = 10000;
    static constexpr int CloseReleaseMs = 5000;

signals:
    // The numbers held, handed out or the pool changed (for the "Set SN/Numb" page).
    void changed();

private:
    struct Ticket;
    class LineWorker;

    QString Scope() const;
    bool LineMode() const { return m_mode == Mode::Line; }
    // Station pools: the pool as kept in the records file, set up from the settings on its first
    // use; nullopt with the refusal.
    std::optional<StationPool> StationPoolFor(const PoolShape& shape, QString* refusal);
    std::optional<QString> ShapeRefusal(const PoolShape& held, const PoolShape& asked) const;
    QString ExhaustedText(std::uint64_t left, std::uint64_t wanted, std::uint64_t last,
                          bool eightBytes) const;
    QString LineDownText(std::uint64_t held, std::uint64_t wanted) const;
    // Line: a reservation on the line thread; wait bounds how long this thread waits for it
    // (0: not at all). The outcome once known.
    std::shared_ptr<Ticket> Submit(std::uint64_t count, const PoolShape& shape, BlockKind kind);
    bool Wait(const std::shared_ptr<Ticket>& ticket, int waitMs);
    // Takes a finished on-line reservation in: the block is held from now on.
    void Collect(const std::shared_ptr<Ticket>& ticket);
    void Prefetch(const PoolShape& shape);
    std::optional<QString> LineRefusal(const Reservation& r, std::uint64_t held,
                                       std::uint64_t wanted, const PoolShape& shape) const;
    void NoteLine(const Ticket& ticket);
    void RetryLine();
    void StartLine();
    // Runs call on the line thread and waits for it, shutting the line connection when it takes
    // longer than waitMs; false when it still has not ended then.
    bool OnLineThread(std::function<void(LinePool&)> call, int waitMs);
    void StopLine(int graceMs);
    void ReleaseToLine();
    void SetProblem(const QString& problem);

    Config m_config;
    records::Config m_records;
    MessageLog& m_log;
    Mode m_mode = Mode::Off;
    QString m_pool;
    QString m_problem;
    // Why the records file could not be opened for the numbers.
    QString m_openProblem;
    SerialLedger m_ledger;
    bool m_open = false;
    bool m_closed = false;
    QString m_storeId;

    // Line.
    std::unique_ptr<QThread> m_thread;
    LineWorker* m_worker = nullptr;
    std::shared_ptr<Ticket> m_pending;
    // The line failed the last reservation (and when), or said the pool is used up.
    bool m_lineDown = false;
    QString m_lineReason;
    QElapsedTimer m_lineFailedAt;
    // While the line is down, a block of this pool is asked for again at every LineQuietMs.
    QTimer m_retry;
    QString m_retryPool;
    PoolShape m_retryShape;
    QString m_exhaustedPool;
    std::optional<Reservation> m_lastLine;
    // Numbers handed out lately and the scope they came from, for their give-back.
    struct HandedOut {
        std::uint64_t number;
        QString scope;
        QString pool;
    };
    std::deque<HandedOut> m_handedOut;
};

} // namespace corvex::serials
