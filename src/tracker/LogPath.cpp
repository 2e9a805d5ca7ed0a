/*
 * Reserves a name for a log by creating an empty file under it, then lets a writer replace that
 * file with the finished log. WriteNewLogFile ties the two steps together: it claims, calls write
 * with the claimed path and removes the claim when write fails. The snapshot overload only
 * supplies a LogFileWriter as that write step.
 */
#include "LogPath.h"

#include "LogFileWriter.h"
#include "TimeFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace corvex {

namespace {

const QString LogSuffix = QStringLiteral(".log");

// Something, even a dangling link, already holds the name.
bool NameTaken(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

std::optional<QString> ClaimLogPath(const QString& wanted, QString* error) {
    const bool hasSuffix = wanted.endsWith(LogSuffix, Qt::CaseInsensitive);
    const QString stem = hasSuffix ? wanted.chopped(LogSuffix.size()) : wanted;
    // The suffix is taken from the name itself, so its case survives: "run.LOG" becomes
    // "run_2.LOG", while plain "run" becomes "run_2".
    const QString suffix = hasSuffix ? wanted.right(LogSuffix.size()) : QString();
    for (int n = 1; n <= MaxLogNameSuffix; ++n) {
        const QString path =
            n == 1 ? wanted : QStringLiteral("%1_%2%3").arg(stem).arg(n).arg(suffix);
        QFile file(path);
        // NewOnly creates the file with O_EXCL: of two runs asking at once, one gets the name.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            file.close();
            return path;
        }
        // The open failed although nothing holds the name, so the folder is at fault and further
        // numbers would fail alike; only a taken name moves on to the next n.
        if (!NameTaken(path)) {
            if (error)
                *error = file.errorString();
            return std::nullopt;
        }
    }
    if (error)
        *error = QStringLiteral("every name from \"%1\" to its suffix _%2 is taken")
                     .arg(wanted)
                     .arg(MaxLogNameSuffix);
    return std::nullopt;
}

QString MessageLogFilePath(const QString& directory, const QDateTime& when, const QLocale& locale) {
    return QDir::toNativeSeparators(directory) +
           LogFileName(QString(QDir::separator()) + QStringLiteral("TRS_"), when, locale);
}

NewLogFile WriteNewLogFile(const QString& wanted,
                           const std::function<bool(const QString& path, QString* error)>& write,
                           QString* error) {
    NewLogFile file;
    const std::optional<QString> path = ClaimLogPath(wanted, error);
    file.path = path.value_or(wanted);
    if (!path)
        return file;
    file.written = write(*path, error);
    // What lies here is the empty file of the claim; left in place, it would also push the next
    // log of that second to "_2".
    if (!file.written)
        QFile::remove(*path);
    return file;
}

NewLogFile WriteNewLogFile(const QString& wanted, const LogSnapshot& snapshot, QString* error) {
    return WriteNewLogFile(
        wanted,
        [&snapshot](const QString& path, QString* error) {
            LogFileWriter writer;
            return writer.Write(path, snapshot, error);
        },
        error);
}

} // namespace corvex
