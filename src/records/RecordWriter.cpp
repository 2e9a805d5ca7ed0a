#include "RecordWriter.h"

#include "RecordFormat.h"
#include "RecordSchema.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace corvex::records {

namespace {

// Records per transaction: large enough that a burst costs few commits, small enough that a
// commit never holds the file for long.
constexpr std::size_t MaxBatch = 1000;
constexpr int RetryMs = 1000;
constexpr int BusyTimeoutMs = 5000;
// Characters of a time text that name its ten-minute bucket: "2024-05-01T12:3".
constexpr int BucketPrefixLength = 15;

QVariant Optional16(const std::optional<std::uint16_t>& value) {
    return value ? QVariant(static_cast<int>(*value)) : QVariant();
}

// Qt binds a null QString as SQL NULL; an empty text is stored as an empty text.
QString Text(const QString& text) {
    return text.isNull() ? QStringLiteral("") : text;
}

// A new records file is the user's alone, like the message log's spool: it names chips, jobs
// and stations. SQLite gives its -wal and -shm files the same rights.
bool CreateUserOnly(const QString& path, QString* error) {
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return true;
        *error = QStringLiteral("cannot create %1: %2")
                     .arg(QDir::toNativeSeparators(path), QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    ::close(fd);
#else
    Q_UNUSED(path);
    Q_UNUSED(error);
#endif
    return true;
}

} // namespace

RecordWriter::RecordWriter(StoreState& state, QString path, QString station, QObject* parent)
    : QObject(parent), m_state(state), m_path(std::move(path)), m_station(std::move(station)),
      m_connection(
          QStringLiteral("corvex-records-writer-%1").arg(reinterpret_cast<quintptr>(this), 0, 16)),
      m_retry(this) {
    m_retry.setSingleShot(true);
    m_retry.setInterval(RetryMs);
    connect(&m_retry, &QTimer::timeout, this, &RecordWriter::Drain);
}

RecordWriter::~RecordWriter() = default;

bool RecordWriter::Open(QString* error) {
    const QFileInfo file(m_path);
    if (!QDir().mkpath(file.absolutePath())) {
        *error = QStringLiteral("cannot create the folder %1")
                     .arg(QDir::toNativeSeparators(file.absolutePath()));
        return false;
    }
    if (!QFileInfo::exists(m_path) && !CreateUserOnly(m_path, error))
        return false;
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    m_db.setDatabaseName(m_path);
    m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    if (!m_db.open()) {
        *error = m_db.lastError().text();
        return false;
    }
    QSqlQuery pragma(m_db);
    // WAL: readers (the forwarder, an export) never wait for the writer. FULL: a committed
    // record survives a power cut, not only a crash of the program.
    if (!pragma.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !pragma.next() ||
        pragma.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        *error = QStringLiteral("%1 cannot be switched to write-ahead logging: %2")
                     .arg(QDir::toNativeSeparators(m_path), pragma.lastError().text());
        return false;
    }
    pragma.exec(QStringLiteral("PRAGMA synchronous=FULL"));
    pragma.finish();
    if (!Migrate(m_db, Dialect::Sqlite, error))
        return false;
    if (!ReadStoreId(error))
        return false;
    if (!ReadLastSeq(error))
        return false;
    if (!ProbeWrite(error))
        return false;
    {
        std::lock_guard lock(m_state.mutex);
        m_state.committedSeq = m_lastSeq;
    }
    ReadHistory();
    return true;
}

bool RecordWriter::ReadLastSeq(QString* error) {
    QSqlQuery last(m_db);
    if (!last.exec(QStringLiteral("SELECT COALESCE(MAX(seq), 0) FROM records")) || !last.next()) {
        *error = last.lastError().text();
        return false;
    }
    m_lastSeq = last.value(0).toLongLong();
    return true;
}

// A file gets an id of its own when it is created: the line database can tell records of two
// stations that were given the same name apart.
bool RecordWriter::ReadStoreId(QString* error) {
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT value FROM store_info WHERE key = ?"));
    query.addBindValue(QStringLiteral("store_id"));
    if (!query.exec()) {
        *error = query.lastError().text();
        return false;
    }
    if (query.next()) {
        m_storeId = query.value(0).toString();
        return true;
    }
    m_storeId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    query.prepare(QStringLiteral("INSERT INTO store_info (key, value) VALUES (?, ?)"));
    query.addBindValue(QStringLiteral("store_id"));
    query.addBindValue(m_storeId);
    if (!query.exec()) {
        *error = query.lastError().text();
        return false;
    }
    return true;
}

// A file that opens is not yet a file that takes records (read-only, a read-only folder that
// cannot hold the write-ahead log, a full disk): one real write says so now rather than at the
// first chip.
bool RecordWriter::ProbeWrite(QString* error) {
    QSqlQuery probe(m_db);
    probe.prepare(QStringLiteral("INSERT OR REPLACE INTO store_info (key, value) VALUES (?, ?)"));
    probe.addBindValue(QStringLiteral("opened_utc"));
    probe.addBindValue(TimeText(QDateTime::currentDateTimeUtc()));
    if (probe.exec())
        return true;
    *error = QStringLiteral("it cannot be written (%1)").arg(probe.lastError().text());
    return false;
}

void RecordWriter::ReadHistory() {
    const QDateTime since = ProductionStats::BucketStart(QDateTime::currentDateTimeUtc())
                                .addSecs(-static_cast<qint64>(ProductionStats::BucketSeconds) *
                                         (ProductionStats::ShiftBuckets - 1));
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("SELECT substr(time_utc, 1, %1) AS bucket, result, COUNT(*)"
                                 " FROM records WHERE time_utc >= ? AND command IN (?, ?, ?)"
                                 " GROUP BY bucket, result")
                      .arg(BucketPrefixLength));
    query.addBindValue(TimeText(since));
    query.addBindValue(OperatorCommandName(OperatorCommand::Auto));
    query.addBindValue(OperatorCommandName(OperatorCommand::Prog));
    query.addBindValue(OperatorCommandName(OperatorCommand::StandAlone));
    if (!query.exec())
        return;
    QMap<QString, BucketCount> buckets;
    while (query.next()) {
        const QString key = query.value(0).toString();
        BucketCount& b = buckets[key];
        b.start = ParseTimeText(key + QStringLiteral("0:00.000Z"));
        (query.value(1).toString() == ResultText(true) ? b.ok : b.ng) +=
            query.value(2).toULongLong();
    }
    m_history = buckets.values();
}

void RecordWriter::RequestDrain() {
    // Group commit: whatever arrived while the last transaction ran goes into the next one at
    // once, so a crash loses at most the transaction in flight. While a failed batch waits for
    // its retry, the retry takes the new events along.
    if (!m_retry.isActive())
        Drain();
}

bool RecordWriter::DrainNow() {
    m_retry.stop();
    Drain();
    return m_pending.empty() && !m_retry.isActive();
}

void RecordWriter::Drain() {
    // The queue is swapped out, so the GUI thread finds the lock free again at once.
    std::vector<ChipEvent> taken;
    {
        std::lock_guard lock(m_state.mutex);
        m_state.drainPosted = false;
        taken.swap(m_state.queue);
    }
    for (ChipEvent& e : taken)
        m_pending.push_back(std::move(e));
    if (!m_db.isOpen())
        return;
    while (!m_pending.empty()) {
        const std::size_t count = std::min(MaxBatch, m_pending.size());
        std::vector<DuplicateSerial> duplicates;
        QString error;
        if (!WriteBatch(count, duplicates, &error)) {
            if (!m_failing) {
                m_failing = true;
                emit writeFailed(error);
            }
            m_retry.start();
            return;
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(count));
        {
            std::lock_guard lock(m_state.mutex);
            m_state.written += count;
            m_state.committedSeq = m_lastSeq;
        }
        m_state.changed.notify_all();
        if (m_failing) {
            m_failing = false;
            emit writeRecovered();
        }
        for (const DuplicateSerial& d : duplicates)
            emit duplicateSerial(d);
        emit committed(m_lastSeq);
    }
}

bool RecordWriter::WriteBatch(std::size_t count, std::vector<DuplicateSerial>& duplicates,
                              QString* error) {
    // IMMEDIATE: the write lock is taken (waiting up to the busy timeout) before the last number
    // is read. A plain BEGIN would read first, and a read transaction that then has to become a
    // write transaction fails at once, without waiting, while another program writes.
    {
        QSqlQuery begin(m_db);
        if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
            *error = begin.lastError().text();
            return false;
        }
    }
    // Another program on the same file may have written since: go on from the file's last
    // number, not from the one remembered.
    if (!ReadLastSeq(error)) {
        m_db.rollback();
        return false;
    }
    QSqlQuery insert(m_db);
    QSqlQuery earlier(m_db);
    const bool prepared =
        insert.prepare(QStringLiteral(
            "INSERT INTO records (seq, station, time_utc, channel, port, programmer, mode,"
            " command, result, status, message, image, main_crc, main_sum, eep_crc, eep_sum,"
            " serial_number, serial_derived, job, job_digest, duplicate, serial_pool,"
            " serial_released, end_state, job_keys)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
            " ?)")) &&
        earlier.prepare(QStringLiteral("SELECT station, time_utc FROM records"
                                       " WHERE serial_number = ? AND result = ?"
                                       " ORDER BY seq LIMIT 1"));
    std::int64_t seq = m_lastSeq;
    bool ok = prepared;
    for (std::size_t i = 0; ok && i < count; ++i) {
        const ChipEvent& e = m_pending[i];
        const QString serial = e.serialNumber ? SerialText(*e.serialNumber) : QString();
        // The number may also have gone out in this same batch: the check sees its own
        // transaction's rows.
        bool duplicate = false;
        if (e.ok && e.serialNumber) {
            earlier.addBindValue(serial);
            earlier.addBindValue(ResultText(true));
            ok = ok && earlier.exec();
            if (ok && earlier.next()) {
                duplicate = true;
                duplicates.push_back({e.channel, serial, earlier.value(0).toString(),
                                      ParseTimeText(earlier.value(1).toString())});
            }
            earlier.finish();
        }
        ++seq;
        insert.addBindValue(static_cast<qint64>(seq));
        insert.addBindValue(Text(m_station));
        insert.addBindValue(TimeText(e.timeUtc));
        insert.addBindValue(e.channel);
        insert.addBindValue(Text(e.port));
        insert.addBindValue(Text(e.programmer));
        insert.addBindValue(ModeText(e.mode));
        insert.addBindValue(OperatorCommandName(e.command));
        insert.addBindValue(ResultText(e.ok));
        insert.addBindValue(e.status ? QVariant(static_cast<int>(*e.status)) : QVariant());
        insert.addBindValue(Text(e.failureLine));
        insert.addBindValue(Text(e.image));
        insert.addBindValue(Optional16(e.mainCrc));
        insert.addBindValue(Optional16(e.mainSum));
        insert.addBindValue(Optional16(e.eepCrc));
        insert.addBindValue(Optional16(e.eepSum));
        insert.addBindValue(e.serialNumber ? QVariant(serial) : QVariant());
        insert.addBindValue(e.serialDerived ? 1 : 0);
        insert.addBindValue(Text(e.job));
        insert.addBindValue(Text(e.jobDigest));
        insert.addBindValue(duplicate ? 1 : 0);
        insert.addBindValue(e.serialPool.isEmpty() ? QVariant() : QVariant(e.serialPool));
        insert.addBindValue(e.serialReleased ? 1 : 0);
        insert.addBindValue(EndStateText(e.endState));
        insert.addBindValue(Text(e.jobKeys.join(u',')));
        ok = ok && insert.exec();
    }
    if (!ok || !m_db.commit()) {
        *error = !insert.lastError().text().isEmpty()
                     ? insert.lastError().text()
                     : (!earlier.lastError().text().isEmpty() ? earlier.lastError().text()
                                                              : m_db.lastError().text());
        insert.finish();
        earlier.finish();
        m_db.rollback();
        duplicates.clear();
        return false;
    }
    m_lastSeq = seq;
    return true;
}

void RecordWriter::Close() {
    m_retry.stop();
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

} // namespace corvex::records
