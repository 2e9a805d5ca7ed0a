#include "RecordForwarder.h"

#include "RecordFormat.h"
#include "RecordSchema.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <set>
#include <vector>

namespace corvex::records {

namespace {

// Records per transaction on the line database.
constexpr int MaxBatch = 500;
constexpr int RetryMs = 1000;
// While nothing waits to be sent, the line is looked at now and then, so that an outage is
// reported when it happens rather than with the next chip.
constexpr int PingMs = 5000;
constexpr int BusyTimeoutMs = 5000;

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
    ColumnCount
};

using Row = std::vector<QVariant>;

} // namespace

RecordForwarder::RecordForwarder(StoreState& state, QString localPath, PostgresDatabase database,
                                 QString storeId, QObject* parent)
    : QObject(parent), m_state(state), m_localPath(std::move(localPath)),
      m_database(std::move(database)), m_storeId(std::move(storeId)),
      m_localConnection(
          QStringLiteral("corvex-records-spool-%1").arg(reinterpret_cast<quintptr>(this), 0, 16)),
      m_lineConnection(
          QStringLiteral("corvex-records-line-%1").arg(reinterpret_cast<quintptr>(this), 0, 16)),
      m_retry(this), m_ping(this) {
    m_retry.setSingleShot(true);
    m_retry.setInterval(RetryMs);
    connect(&m_retry, &QTimer::timeout, this, &RecordForwarder::Pump);
    m_ping.setSingleShot(true);
    m_ping.setInterval(PingMs);
    connect(&m_ping, &QTimer::timeout, this, &RecordForwarder::Ping);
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
    // The progress note may be lost in a power cut: the records are then sent again, which the
    // line database skips.
    query.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    query.prepare(QStringLiteral("SELECT last_seq FROM forward_state WHERE target = ?"));
    query.addBindValue(m_database.forwardKey());
    if (query.exec() && query.next())
        m_forwarded = query.value(0).toLongLong();
    query.finish();
    {
        std::lock_guard lock(m_state.mutex);
        m_state.forwardedSeq = m_forwarded;
    }
    m_state.changed.notify_all();
    Pump();
}

void RecordForwarder::Wake() {
    // While the line is down the retry timer paces the attempts; a flood of new records must
    // not turn into a flood of connection attempts.
    if (m_stopping || m_lineState == Line::Down || m_pumpPosted)
        return;
    m_pumpPosted = true;
    QTimer::singleShot(0, this, [this] {
        m_pumpPosted = false;
        Pump();
    });
}

void RecordForwarder::Pump() {
    if (m_stopping || !m_local.isOpen())
        return;
    m_ping.stop();
    QString error;
    if (!m_line.isOpen() && !Connect(&error)) {
        MarkDown(error);
        m_retry.start();
        return;
    }
    const int sent = SendBatch(&error);
    if (sent < 0) {
        // Whatever the batch did is undone: by the rollback, or by the server with the
        // connection, which MarkDown closes. It is sent again when the line is back.
        MarkDown(error);
        m_retry.start();
        return;
    }
    MarkUp();
    if (sent > 0) {
        // One batch per turn of the loop, so that a stop is never kept waiting for a backlog.
        Wake();
        return;
    }
    m_ping.start();
}

bool RecordForwarder::Connect(QString* error) {
    if (!m_line.isValid())
        m_line = m_database.AddConnection(m_lineConnection);
    if (!m_line.open()) {
        *error = m_line.lastError().text();
        return false;
    }
    {
        // The server's notices ("... already exists, skipping") are not for the operator.
        QSqlQuery quiet(m_line);
        quiet.exec(QStringLiteral("SET client_min_messages TO WARNING"));
    }
    return Migrate(m_line, Dialect::Postgres, error);
}

int RecordForwarder::SendBatch(QString* error) {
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

    // The caller closes the connection once the queries of this batch are gone.
    const auto fail = [&](const QSqlQuery& query) {
        *error = query.lastError().text();
        return -1;
    };
    if (!m_line.transaction()) {
        *error = m_line.lastError().text();
        return -1;
    }
    // One statement for the whole batch: a round trip per batch rather than per record. The
    // statement for a full batch is prepared once per connection.
    std::unique_ptr<QSqlQuery> partial;
    QSqlQuery* insert = nullptr;
    if (rows.size() == static_cast<std::size_t>(MaxBatch)) {
        if (!m_fullInsert) {
            m_fullInsert = std::make_unique<QSqlQuery>(m_line);
            if (!m_fullInsert->prepare(InsertStatement(MaxBatch))) {
                const int failed = fail(*m_fullInsert);
                m_fullInsert.reset();
                return failed;
            }
        }
        insert = m_fullInsert.get();
    } else {
        partial = std::make_unique<QSqlQuery>(m_line);
        if (!partial->prepare(InsertStatement(static_cast<int>(rows.size()))))
            return fail(*partial);
        insert = partial.get();
    }
    for (const Row& row : rows) {
        for (int c = 0; c < ColumnCount; ++c) {
            const QVariant& v = row[static_cast<std::size_t>(c)];
            switch (c) {
            case ColTime:
                insert->addBindValue(ParseTimeText(v.toString()));
                break;
            case ColDerived:
                insert->addBindValue(v.toInt() != 0);
                break;
            default:
                insert->addBindValue(v);
                break;
            }
        }
        insert->addBindValue(m_storeId);
    }
    if (!insert->exec())
        return fail(*insert);
    std::set<qint64> inserted;
    while (insert->next())
        inserted.insert(insert->value(0).toLongLong());
    insert->finish();
    std::vector<std::size_t> skipped;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!inserted.count(rows[i][ColSeq].toLongLong()))
            skipped.push_back(i);
    }

    // A record the line database already holds was sent before (a retry). Held under another
    // file's id, it is another station's record under the same name: say so once.
    if (!skipped.empty() && !m_clashReported) {
        QSqlQuery owner(m_line);
        owner.prepare(QStringLiteral("SELECT store_id FROM records WHERE station = ? AND seq = ?"));
        for (std::size_t i : skipped) {
            owner.addBindValue(rows[i][ColStation]);
            owner.addBindValue(rows[i][ColSeq]);
            if (!owner.exec())
                return fail(owner);
            if (owner.next() && owner.value(0).toString() != m_storeId) {
                m_clashReported = true;
                emit stationClash(rows[i][ColStation].toString());
                break;
            }
        }
    }

    // Good chips whose number another station's good chip got earlier.
    std::vector<DuplicateSerial> duplicates;
    QStringList serials;
    for (const Row& row : rows) {
        if (row[ColResult].toString() == ResultText(true) && !row[ColSerial].isNull())
            serials << row[ColSerial].toString();
    }
    if (!serials.isEmpty()) {
        serials.removeDuplicates();
        QStringList params;
        for (qsizetype i = 0; i < serials.size(); ++i)
            params << QStringLiteral("?");
        QSqlQuery others(m_line);
        others.prepare(QStringLiteral("SELECT serial_number, station, time_utc FROM records"
                                      " WHERE result = ? AND station <> ? AND serial_number IN (%1)"
                                      " ORDER BY time_utc")
                           .arg(params.join(QStringLiteral(", "))));
        others.addBindValue(ResultText(true));
        others.addBindValue(rows.front()[ColStation]);
        for (const QString& s : serials)
            others.addBindValue(s);
        if (!others.exec())
            return fail(others);
        QHash<QString, std::vector<std::pair<QString, QDateTime>>> found;
        while (others.next())
            found[others.value(0).toString()].emplace_back(others.value(1).toString(),
                                                           others.value(2).toDateTime().toUTC());
        for (const Row& row : rows) {
            if (row[ColResult].toString() != ResultText(true) || row[ColSerial].isNull())
                continue;
            const QDateTime time = ParseTimeText(row[ColTime].toString());
            for (const auto& [station, when] : found.value(row[ColSerial].toString())) {
                if (when < time) {
                    duplicates.push_back(
                        {row[ColChannel].toInt(), row[ColSerial].toString(), station, when});
                    break;
                }
            }
        }
    }

    if (!m_line.commit()) {
        *error = m_line.lastError().text();
        return -1;
    }
    m_forwarded = rows.back()[ColSeq].toLongLong();
    {
        std::lock_guard lock(m_state.mutex);
        m_state.forwardedSeq = m_forwarded;
    }
    m_state.changed.notify_all();
    SaveProgress();
    for (const DuplicateSerial& d : duplicates)
        emit duplicateSerial(d);
    emit forwarded(m_forwarded);
    return static_cast<int>(rows.size());
}

QString RecordForwarder::InsertStatement(int rows) {
    QStringList marks;
    for (int c = 0; c <= ColumnCount; ++c)
        marks << QStringLiteral("?");
    const QString tuple = u'(' + marks.join(QStringLiteral(", ")) + u')';
    QStringList tuples;
    for (int i = 0; i < rows; ++i)
        tuples << tuple;
    return QStringLiteral("INSERT INTO records (%1, store_id) VALUES %2"
                          " ON CONFLICT (station, seq) DO NOTHING RETURNING seq")
        .arg(RecordColumns().join(QStringLiteral(", ")), tuples.join(QStringLiteral(", ")));
}

void RecordForwarder::CloseLine() {
    // A statement prepared on the connection goes with it.
    m_fullInsert.reset();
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
    // Not saved (the file busy for long): the next save catches up, a restart sends again.
    m_progressSaved = save.exec();
}

void RecordForwarder::Ping() {
    if (m_stopping || !m_line.isOpen())
        return;
    QSqlQuery ping(m_line);
    if (ping.exec(QStringLiteral("SELECT 1"))) {
        ping.finish();
        Pump();
        return;
    }
    const QString reason = ping.lastError().text();
    ping.finish();
    MarkDown(reason);
    m_retry.start();
}

void RecordForwarder::MarkDown(const QString& reason) {
    CloseLine();
    if (m_lineState == Line::Down)
        return;
    m_lineState = Line::Down;
    emit lineDown(reason);
}

void RecordForwarder::MarkUp() {
    if (m_lineState == Line::Up)
        return;
    const bool first = m_lineState == Line::Unknown;
    m_lineState = Line::Up;
    emit lineUp(first);
}

void RecordForwarder::Stop(int graceMs) {
    m_retry.stop();
    m_ping.stop();
    const QDeadlineTimer deadline(graceMs);
    if (m_lineState == Line::Up && m_line.isOpen() && m_local.isOpen()) {
        QString error;
        while (!deadline.hasExpired()) {
            if (SendBatch(&error) <= 0)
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
