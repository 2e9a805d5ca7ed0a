#include "RecordForwarder.h"

#include "RecordFormat.h"
#include "RecordSchema.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include <sys/socket.h>

namespace corvex::records {

namespace {

// Records per transaction on the line database.
constexpr int MaxBatch = 500;
// Retries after a failure wait longer each time, from a second up to a minute.
constexpr int RetryMinMs = 1000;
constexpr int RetryMaxMs = 60000;
// While nothing waits to be sent, the line is looked at now and then, so that an outage is
// reported when it happens rather than with the next chip.
constexpr int PingMs = 5000;
constexpr int BusyTimeoutMs = 5000;
// A migration of a large line database (indexes over years of records) may take long.
constexpr int MigrationCallMs = 2 * 3600 * 1000;
// How often another file under this station's name is looked for until one is found.
constexpr qint64 SharedCheckMs = 30000;
// Local pruning: how often, and how many records per transaction (the writer waits meanwhile).
constexpr int PruneIntervalMs = 3600 * 1000;
constexpr int PruneChunk = 5000;
constexpr qint64 SecondsPerDay = 24 * 3600;
// SQLSTATE classes: 40 (a deadlock, a serialisation failure) is tried again at once.
const QString TransientClass = QStringLiteral("40");

// Local columns in RecordColumns() order.
enum Column {
    ColStation,
    ColSeq,
    ColTime,
    ColChannel,
    ColPort,
    ColProgrammer,
    ColMode,
    ColCommand,
    ColResult,
    ColStatus,
    ColMessage,
    ColImage,
    ColMainCrc,
    ColMainSum,
    ColEepCrc,
    ColEepSum,
    ColSerial,
    ColDerived,
    ColJob,
    ColJobDigest,
    ColDuplicate,
    ColSerialPool,
    ColSerialReleased,
    ColEndState,
    ColJobKeys,
    ColumnCount
};

// The line database's type of each column, in the same order: the arrays of a batch are cast
// to them.
constexpr const char* ColumnTypes[ColumnCount] = {
    "text",    "bigint",  "timestamptz", "smallint", "text", "text",    "text",
    "text",    "text",    "smallint",    "text",     "text", "integer", "integer",
    "integer", "integer", "text",        "boolean",  "text", "text",    "boolean",
    "text",    "boolean", "text",        "text",
};

using Row = std::vector<QVariant>;

qint64 SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Good(const Row& row) {
    return row[ColResult].toString() == ResultText(true) && !row[ColSerial].isNull();
}

} // namespace

RecordForwarder::RecordForwarder(StoreState& state, QString localPath, PostgresDatabase database,
                                 QString storeId, QString station, int keepLocalDays,
                                 QObject* parent)
    : QObject(parent), m_state(state), m_localPath(std::move(localPath)),
      m_database(std::move(database)), m_storeId(std::move(storeId)), m_station(std::move(station)),
      m_keepLocalDays(keepLocalDays),
      m_localConnection(
          QStringLiteral("corvex-records-spool-%1").arg(reinterpret_cast<quintptr>(this), 0, 16)),
      m_lineConnection(
          QStringLiteral("corvex-records-line-%1").arg(reinterpret_cast<quintptr>(this), 0, 16)),
      m_retryMs(RetryMinMs), m_retry(this), m_ping(this), m_prune(this) {
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &RecordForwarder::Pump);
    m_ping.setSingleShot(true);
    m_ping.setInterval(PingMs);
    connect(&m_ping, &QTimer::timeout, this, &RecordForwarder::Ping);
    m_prune.setSingleShot(true);
    connect(&m_prune, &QTimer::timeout, this, &RecordForwarder::Prune);
}

RecordForwarder::~RecordForwarder() = default;

void RecordForwarder::Start() {
    m_local = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_localConnection);
    m_local.setDatabaseName(m_localPath);
    m_local.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    if (!m_local.open()) {
        MarkDown(m_local.lastError().text());
        return;
    }
    QSqlQuery query(m_local);
    // The progress note may be lost in a power cut: the server says where sending goes on.
    query.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    query.prepare(QStringLiteral("SELECT last_seq FROM forward_state WHERE target = ?"));
    query.addBindValue(m_database.forwardKey());
    if (query.exec() && query.next())
        m_forwarded = query.value(0).toLongLong();
    query.finish();
    // The note is not taken as forwarded: only the server can say what it holds (asked on
    // connect).
    Pump();
}

void RecordForwarder::Wake() {
    // While the line is down the retry timer paces the attempts; a flood of new records must
    // not turn into a flood of connection attempts.
    if (m_stopping || m_lineState == Line::Down || m_lineState == Line::Refused || m_pumpPosted)
        return;
    m_pumpPosted = true;
    QTimer::singleShot(0, this, [this] {
        m_pumpPosted = false;
        Pump();
    });
}

void RecordForwarder::BeginCall(int boundMs) {
    m_callDeadline.store(SteadyMs() + boundMs);
}

void RecordForwarder::EndCall() {
    m_callDeadline.store(0);
}

bool RecordForwarder::callOverdue() const {
    const qint64 deadline = m_callDeadline.load();
    return deadline != 0 && SteadyMs() > deadline;
}

void RecordForwarder::Abort() {
    // shutdown(), not close(): the descriptor stays the connection's until it closes itself,
    // so it cannot name another file meanwhile; a call waiting on it returns at once.
    std::lock_guard lock(m_socketMutex);
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
}

void RecordForwarder::Pump() {
    if (m_stopping || !m_local.isOpen())
        return;
    m_ping.stop();
    QString error;
    Failure failure = Failure::None;
    BeginCall(CallBoundMs);
    if (!m_line.isOpen() && !Connect(&error, &failure)) {
        EndCall();
        Failed(failure, error);
        return;
    }
    const int sent = SendBatch(&error, &failure);
    EndCall();
    if (sent < 0) {
        Failed(failure, error);
        return;
    }
    MarkUp();
    if (sent > 0) {
        // One batch per turn of the loop, so that a stop is never kept waiting for a backlog.
        Wake();
        return;
    }
    // Caught up: the local file may let go of what is old (then once an hour).
    if (!m_prune.isActive())
        m_prune.start(0);
    m_ping.start();
}

void RecordForwarder::Failed(Failure failure, const QString& reason) {
    switch (failure) {
    case Failure::Transient:
        // Another station's transaction met this one (a deadlock over two serial numbers):
        // the batch was undone and goes again at once.
        m_line.rollback();
        Wake();
        return;
    case Failure::Refused:
        MarkRefused(reason);
        break;
    case Failure::None:
    case Failure::Down:
        // Whatever the batch did is undone: by the rollback, or by the server with the
        // connection, which MarkDown closes. It is sent again when the line is back.
        MarkDown(reason);
        break;
    }
    RetryLater();
}

void RecordForwarder::RetryLater() {
    if (m_stopping)
        return;
    m_retry.start(m_retryMs);
    m_retryMs = std::min(m_retryMs * 2, RetryMaxMs);
}

bool RecordForwarder::Connect(QString* error, Failure* failure) {
    *failure = Failure::Down;
    if (!m_line.isValid())
        m_line = m_database.AddConnection(m_lineConnection);
    if (!m_line.open()) {
        *error = m_line.lastError().text();
        return false;
    }
    {
        std::lock_guard lock(m_socketMutex);
        m_socket = ConnectionSocket(m_line);
    }
    QSqlQuery setup(m_line);
    // The server's notices ("... already exists, skipping") are not for the operator.
    setup.exec(QStringLiteral("SET client_min_messages TO WARNING"));
    if (!setup.exec(QStringLiteral("SET statement_timeout = %1").arg(StatementTimeoutMs))) {
        *error = setup.lastError().text();
        return false;
    }
    setup.finish();
    bool denied = false;
    BeginCall(MigrationCallMs);
    const bool migrated = Migrate(m_line, Dialect::Postgres, error, &denied);
    BeginCall(CallBoundMs);
    if (!migrated) {
        if (denied) {
            *failure = Failure::Refused;
            *error = QStringLiteral("the role \"%1\" may not create or change the records tables "
                                    "(%2); they are created by a role that may, once")
                         .arg(m_database.user, error->simplified());
        }
        return false;
    }
    QSqlQuery known(m_line);
    known.prepare(QStringLiteral("INSERT INTO line_stores (station, store_id) VALUES (?, ?)"
                                 " ON CONFLICT DO NOTHING"));
    known.addBindValue(m_station);
    known.addBindValue(m_storeId);
    if (!known.exec()) {
        *error = known.lastError().text();
        if (IsPermissionError(known.lastError()))
            *failure = Failure::Refused;
        return false;
    }
    known.finish();
    if (!CheckServerPosition(error))
        return false;
    CheckSharedStation();
    return true;
}

// What counts as sent is what the server holds: a restored or failed-over server that lost the
// last records gets them again, and a progress note lost here costs no resend.
bool RecordForwarder::CheckServerPosition(QString* error) {
    QSqlQuery query(m_line);
    query.prepare(QStringLiteral("SELECT COALESCE(MAX(seq), 0) FROM records WHERE store_id = ?"));
    query.addBindValue(m_storeId);
    if (!query.exec() || !query.next()) {
        *error = query.lastError().text();
        return false;
    }
    const std::int64_t held = query.value(0).toLongLong();
    query.finish();
    std::int64_t local = 0;
    {
        std::lock_guard lock(m_state.mutex);
        local = m_state.committedSeq;
    }
    const std::int64_t position = std::min(held, local);
    if (position < m_forwarded)
        emit resending(position + 1, m_forwarded);
    const bool moved = position != m_forwarded;
    m_forwarded = position;
    m_confirmed = true;
    {
        std::lock_guard lock(m_state.mutex);
        m_state.forwardedSeq = m_forwarded;
    }
    m_state.changed.notify_all();
    if (moved)
        SaveProgress();
    return true;
}

void RecordForwarder::CheckSharedStation() {
    if (m_sharedReported || !m_line.isOpen())
        return;
    m_sharedCheckedMs = SteadyMs();
    QSqlQuery query(m_line);
    query.prepare(
        QStringLiteral("SELECT 1 FROM line_stores WHERE station = ? AND store_id <> ? LIMIT 1"));
    query.addBindValue(m_station);
    query.addBindValue(m_storeId);
    if (query.exec() && query.next()) {
        m_sharedReported = true;
        emit stationShared(m_station);
    }
}

int RecordForwarder::SendBatch(QString* error, Failure* failure) {
    *failure = Failure::Down;
    std::vector<Row> rows;
    {
        QSqlQuery read(m_local);
        read.prepare(QStringLiteral("SELECT %1 FROM records WHERE seq > ? ORDER BY seq LIMIT ?")
                         .arg(RecordColumns().join(QStringLiteral(", "))));
        read.addBindValue(static_cast<qint64>(m_forwarded));
        read.addBindValue(MaxBatch);
        if (!read.exec()) {
            // The local file is busy for longer than the busy time-out: try again later, the
            // line database is not to blame.
            *error = read.lastError().text();
            return m_line.isOpen() ? 0 : -1;
        }
        while (read.next()) {
            Row row(ColumnCount);
            for (int c = 0; c < ColumnCount; ++c)
                row[static_cast<std::size_t>(c)] = read.value(c);
            rows.push_back(std::move(row));
        }
    }
    if (rows.empty())
        return 0;

    // The caller rolls back or closes the connection once the queries of this batch are gone.
    const auto fail = [&](const QSqlError& sqlError) {
        *error = sqlError.text();
        if (IsPermissionError(sqlError))
            *failure = Failure::Refused;
        else if (sqlError.nativeErrorCode().startsWith(TransientClass))
            *failure = Failure::Transient;
        return -1;
    };
    if (!m_line.transaction())
        return fail(m_line.lastError());

    // The good serial numbers: the first good chip of the batch with each number claims it
    // (in the order of the numbers, so that two stations claiming the same numbers lock them
    // in the same order). A number already claimed by another record makes this one a
    // duplicate; already claimed by this very record, it is a retry.
    std::vector<bool> duplicate(rows.size(), false);
    std::map<QString, std::size_t> claims;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!Good(rows[i]))
            continue;
        if (!claims.emplace(rows[i][ColSerial].toString(), i).second)
            duplicate[i] = true;
    }
    std::vector<DuplicateSerial> duplicates;
    if (!claims.empty()) {
        QVariantList serials, seqs, stations, times;
        for (const auto& [serial, i] : claims) {
            serials << serial;
            seqs << rows[i][ColSeq];
            stations << rows[i][ColStation];
            times << rows[i][ColTime];
        }
        QSqlQuery* claim = Prepared(m_claim, ClaimStatement(), error, failure);
        if (!claim)
            return -1;
        claim->addBindValue(m_storeId);
        for (const QVariantList* column : {&serials, &seqs, &stations, &times})
            claim->addBindValue(ArrayText(*column));
        if (!claim->exec())
            return fail(claim->lastError());
        std::set<QString> claimed;
        while (claim->next())
            claimed.insert(claim->value(0).toString());
        claim->finish();
        QVariantList taken;
        for (const auto& [serial, i] : claims) {
            if (!claimed.count(serial))
                taken << serial;
        }
        if (!taken.isEmpty()) {
            QSqlQuery owners(m_line);
            owners.prepare(OwnersStatement());
            owners.addBindValue(ArrayText(taken));
            if (!owners.exec())
                return fail(owners.lastError());
            while (owners.next()) {
                const std::size_t i = claims.at(owners.value(0).toString());
                if (owners.value(1).toString() == m_storeId &&
                    owners.value(2).toLongLong() == rows[i][ColSeq].toLongLong())
                    continue;
                duplicate[i] = true;
                // The writer named a repeat within this file already.
                if (rows[i][ColDuplicate].toInt() == 0)
                    duplicates.push_back({rows[i][ColChannel].toInt(),
                                          rows[i][ColSerial].toString(), owners.value(3).toString(),
                                          owners.value(4).toDateTime().toUTC()});
            }
        }
    }

    // The whole batch in one statement with one array a column: a round trip and a short
    // statement per batch, prepared once per connection, whatever the batch's size.
    std::vector<QVariantList> columns(ColumnCount);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (int c = 0; c < ColumnCount; ++c) {
            const QVariant& v = rows[i][static_cast<std::size_t>(c)];
            auto& column = columns[static_cast<std::size_t>(c)];
            if (c == ColDerived || c == ColSerialReleased)
                column << (v.toInt() != 0);
            else if (c == ColDuplicate)
                column << (duplicate[i] || v.toInt() != 0);
            else
                column << v;
        }
    }
    QSqlQuery* insert = Prepared(m_insert, InsertStatement(), error, failure);
    if (!insert)
        return -1;
    insert->addBindValue(m_storeId);
    for (const QVariantList& column : columns)
        insert->addBindValue(ArrayText(column));
    if (!insert->exec())
        return fail(insert->lastError());
    std::set<qint64> inserted;
    while (insert->next())
        inserted.insert(insert->value(0).toLongLong());
    insert->finish();

    // A record the line holds already was sent before (a retry), and then it is the same
    // record. A different one under this file's id and number comes from a copy of this file.
    if (inserted.size() < rows.size() && !m_copyReported) {
        QVariantList skipped;
        QHash<qint64, QString> times;
        for (const Row& row : rows) {
            if (!inserted.count(row[ColSeq].toLongLong())) {
                skipped << row[ColSeq];
                times.insert(row[ColSeq].toLongLong(), row[ColTime].toString());
            }
        }
        QSqlQuery held(m_line);
        held.prepare(QStringLiteral("SELECT seq, time_utc FROM records"
                                    " WHERE store_id = ? AND seq = ANY (?::bigint[])"));
        held.addBindValue(m_storeId);
        held.addBindValue(ArrayText(skipped));
        if (!held.exec())
            return fail(held.lastError());
        while (held.next()) {
            const qint64 seq = held.value(0).toLongLong();
            if (TimeText(held.value(1).toDateTime()) != times.value(seq)) {
                m_copyReported = true;
                emit storeCopied(seq);
                break;
            }
        }
    }

    if (!m_line.commit())
        return fail(m_line.lastError());
    m_retryMs = RetryMinMs;
    m_forwarded = rows.back()[ColSeq].toLongLong();
    {
        std::lock_guard lock(m_state.mutex);
        m_state.forwardedSeq = m_forwarded;
    }
    m_state.changed.notify_all();
    SaveProgress();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (duplicate[i] && rows[i][ColDuplicate].toInt() == 0)
            m_localDuplicates.push_back(rows[i][ColSeq].toLongLong());
    }
    MarkDuplicatesLocally();
    if (SteadyMs() - m_sharedCheckedMs >= SharedCheckMs)
        CheckSharedStation();
    for (const DuplicateSerial& d : duplicates)
        emit duplicateSerial(d);
    emit forwarded(m_forwarded);
    return static_cast<int>(rows.size());
}

QSqlQuery* RecordForwarder::Prepared(std::unique_ptr<QSqlQuery>& query, const QString& sql,
                                     QString* error, Failure* failure) {
    if (query)
        return query.get();
    query = std::make_unique<QSqlQuery>(m_line);
    if (query->prepare(sql))
        return query.get();
    *error = query->lastError().text();
    *failure = IsPermissionError(query->lastError()) ? Failure::Refused : Failure::Down;
    query.reset();
    return nullptr;
}

QString RecordForwarder::InsertStatement() {
    QStringList arrays;
    for (const char* type : ColumnTypes)
        arrays << QStringLiteral("?::%1[]").arg(QLatin1String(type));
    return QStringLiteral("INSERT INTO records (store_id, %1) SELECT ?, u.* FROM unnest(%2) AS u"
                          " ON CONFLICT (store_id, seq) DO NOTHING RETURNING seq")
        .arg(RecordColumns().join(QStringLiteral(", ")), arrays.join(QStringLiteral(", ")));
}

QString RecordForwarder::ClaimStatement() {
    return QStringLiteral(
        "INSERT INTO good_serials (store_id, serial, seq, station, time_utc)"
        " SELECT ?, u.* FROM unnest(?::text[], ?::bigint[], ?::text[], ?::timestamptz[]) AS u"
        " ON CONFLICT (serial) DO NOTHING RETURNING serial");
}

QString RecordForwarder::OwnersStatement() {
    return QStringLiteral("SELECT serial, store_id, seq, station, time_utc FROM good_serials"
                          " WHERE serial = ANY (?::text[])");
}

QString RecordForwarder::ArrayText(const QVariantList& values) {
    QString text = QStringLiteral("{");
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0)
            text += u',';
        const QVariant& v = values[i];
        if (v.isNull()) {
            text += QStringLiteral("NULL");
            continue;
        }
        QString element;
        switch (v.metaType().id()) {
        case QMetaType::Bool:
            element = v.toBool() ? QStringLiteral("t") : QStringLiteral("f");
            break;
        case QMetaType::QDateTime:
            element = TimeText(v.toDateTime());
            break;
        default:
            element = v.toString();
            break;
        }
        // Every element quoted: inside the quotes only a backslash and a quote need escaping.
        element.replace(u'\\', QStringLiteral("\\\\"));
        element.replace(u'"', QStringLiteral("\\\""));
        text += u'"' + element + u'"';
    }
    return text + u'}';
}

// The line said which records are duplicates; the local file says so too (and its export).
// Not marked now (the file busy for long), they are marked after the next batch.
void RecordForwarder::MarkDuplicatesLocally() {
    if (m_localDuplicates.empty())
        return;
    if (!m_local.transaction())
        return;
    QSqlQuery mark(m_local);
    mark.prepare(QStringLiteral("UPDATE records SET duplicate = 1 WHERE seq = ?"));
    bool ok = true;
    for (qint64 seq : m_localDuplicates) {
        mark.addBindValue(seq);
        ok = ok && mark.exec();
    }
    mark.finish();
    if (ok && m_local.commit())
        m_localDuplicates.clear();
    else
        m_local.rollback();
}

void RecordForwarder::CloseLine() {
    {
        std::lock_guard lock(m_socketMutex);
        m_socket = -1;
    }
    // The statements prepared on the connection go with it.
    m_insert.reset();
    m_claim.reset();
    if (m_line.isOpen())
        m_line.close();
}

void RecordForwarder::SaveProgress() {
    QSqlQuery save(m_local);
    save.prepare(
        QStringLiteral("INSERT INTO forward_state (target, last_seq) VALUES (?, ?)"
                       " ON CONFLICT (target) DO UPDATE SET last_seq = excluded.last_seq"));
    save.addBindValue(m_database.forwardKey());
    save.addBindValue(static_cast<qint64>(m_forwarded));
    // Not saved (the file busy for long): the next save catches up, and the server says where
    // sending goes on after a restart.
    m_progressSaved = save.exec();
}

// Records the line database holds (the server confirmed them in this run) and older than the
// days to keep leave the local file, a chunk at a time. The newest record always stays: its
// number is where the file goes on counting.
void RecordForwarder::Prune() {
    if (m_stopping || m_keepLocalDays <= 0 || !m_confirmed || !m_local.isOpen())
        return;
    const QDateTime cutoff =
        QDateTime::currentDateTimeUtc().addSecs(-SecondsPerDay * m_keepLocalDays);
    QSqlQuery prune(m_local);
    prune.prepare(QStringLiteral(
        "DELETE FROM records WHERE seq IN (SELECT seq FROM records WHERE seq <= ?"
        " AND time_utc < ? AND seq < (SELECT MAX(seq) FROM records) ORDER BY seq LIMIT ?)"));
    prune.addBindValue(static_cast<qint64>(m_forwarded));
    prune.addBindValue(TimeText(cutoff));
    prune.addBindValue(PruneChunk);
    const bool more = prune.exec() && prune.numRowsAffected() == PruneChunk;
    m_prune.start(more ? 0 : PruneIntervalMs);
}

void RecordForwarder::Ping() {
    if (m_stopping || !m_line.isOpen())
        return;
    BeginCall(CallBoundMs);
    QSqlQuery ping(m_line);
    const bool ok = ping.exec(QStringLiteral("SELECT 1"));
    const QString reason = ping.lastError().text();
    ping.finish();
    EndCall();
    if (ok) {
        Pump();
        return;
    }
    MarkDown(reason);
    RetryLater();
}

void RecordForwarder::MarkDown(const QString& reason) {
    MarkFailed(Line::Down, reason);
}

void RecordForwarder::MarkRefused(const QString& reason) {
    MarkFailed(Line::Refused, reason);
}

// Said once when the line goes into the state, not again for every retry.
void RecordForwarder::MarkFailed(Line state, const QString& reason) {
    CloseLine();
    if (m_lineState == state)
        return;
    m_lineState = state;
    if (m_stopping)
        return;
    if (state == Line::Refused)
        emit lineRefused(reason);
    else
        emit lineDown(reason);
}

void RecordForwarder::MarkUp() {
    m_retryMs = RetryMinMs;
    if (m_lineState == Line::Up)
        return;
    const bool first = m_lineState == Line::Unknown;
    m_lineState = Line::Up;
    emit lineUp(first);
}

void RecordForwarder::Stop(int graceMs) {
    m_retry.stop();
    m_ping.stop();
    m_prune.stop();
    const QDeadlineTimer deadline(graceMs);
    if (m_lineState == Line::Up && m_line.isOpen() && m_local.isOpen()) {
        QString error;
        Failure failure = Failure::None;
        while (!deadline.hasExpired()) {
            BeginCall(CallBoundMs);
            const int sent = SendBatch(&error, &failure);
            EndCall();
            if (sent <= 0)
                break;
        }
    }
    m_stopping = true;
    if (!m_progressSaved && m_local.isOpen())
        SaveProgress();
    // The statement prepared on the line connection must go before the connection does.
    CloseLine();
    for (auto [db, name] :
         {std::pair{&m_line, m_lineConnection}, std::pair{&m_local, m_localConnection}}) {
        if (db->isValid()) {
            db->close();
            *db = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
        }
    }
}

} // namespace corvex::records
