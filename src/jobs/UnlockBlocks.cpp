#include "UnlockBlocks.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <optional>

namespace corvex {

namespace {

const QString WrongTriesKey = QStringLiteral("wrongTries");
const QString BlockedUntilKey = QStringLiteral("blockedUntil");
// No file of these is anywhere near this; a larger one is not one of them.
constexpr qint64 MaxFileBytes = 1024 * 1024;

bool Empty(const UnlockBlocks::State& state) {
    return state.wrongTries <= 0 && !state.blockedUntil.isValid();
}

// The file's jobs; an empty object for a file that is not there.
std::optional<QJsonObject> ReadJobs(const QString& path, QString* error) {
    QFile file(path);
    if (!file.exists())
        return QJsonObject();
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return std::nullopt;
    }
    const QByteArray text = file.read(MaxFileBytes + 1);
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parse);
    if (text.size() > MaxFileBytes || parse.error != QJsonParseError::NoError ||
        !document.isObject()) {
        *error = QStringLiteral("it is not a file of unlock blocks");
        return std::nullopt;
    }
    return document.object();
}

UnlockBlocks::State StateOf(const QJsonValue& value) {
    const QJsonObject entry = value.toObject();
    UnlockBlocks::State state;
    state.wrongTries = entry.value(WrongTriesKey).toInt();
    state.blockedUntil =
        QDateTime::fromString(entry.value(BlockedUntilKey).toString(), Qt::ISODateWithMs);
    return state;
}

QJsonObject EntryOf(const UnlockBlocks::State& state) {
    QJsonObject entry{{WrongTriesKey, state.wrongTries}};
    if (state.blockedUntil.isValid())
        entry.insert(BlockedUntilKey, state.blockedUntil.toUTC().toString(Qt::ISODateWithMs));
    return entry;
}

} // namespace

QString UnlockBlocks::DefaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString UnlockBlocks::FileName() {
    return QStringLiteral("unlock-blocks.json");
}

UnlockBlocks::UnlockBlocks(const QString& folder) : m_folder(folder) {}

QString UnlockBlocks::folder() const {
    // Asked only when needed: the program names itself (which names the folder) after start.
    return m_folder.isEmpty() ? DefaultFolder() : m_folder;
}

QString UnlockBlocks::path() const {
    return QDir(folder()).filePath(FileName());
}

UnlockBlocks::State UnlockBlocks::load(const QString& digest, QString* error) const {
    QString why;
    const std::optional<QJsonObject> jobs = ReadJobs(path(), &why);
    if (!jobs) {
        if (error)
            *error = why;
        return {};
    }
    return StateOf(jobs->value(digest));
}

bool UnlockBlocks::store(const QString& digest, const State& state, const QDateTime& now,
                         QString* error) {
    QString ignored;
    // A file that cannot be read was reported when it was loaded; it is replaced.
    const QJsonObject before = ReadJobs(path(), &ignored).value_or(QJsonObject());
    QJsonObject jobs = before;
    for (const QString& other : before.keys()) {
        const State kept = StateOf(before.value(other));
        if (kept.wrongTries <= 0 && (!kept.blockedUntil.isValid() || kept.blockedUntil <= now))
            jobs.remove(other);
    }
    if (Empty(state))
        jobs.remove(digest);
    else
        jobs.insert(digest, EntryOf(state));
    // Nothing to change (a right password on a job never tried wrong): no file is written.
    if (jobs == before)
        return true;

    if (!QDir().mkpath(folder())) {
        if (error)
            *error = QStringLiteral("the folder \"%1\" cannot be made").arg(folder());
        return false;
    }
    QSaveFile file(path());
    const QByteArray text = QJsonDocument(jobs).toJson(QJsonDocument::Indented);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace corvex
