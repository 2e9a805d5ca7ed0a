// Where a log file of this run goes. Log names carry the time to the second only, so two runs
// that end in the same second (two stations started by one script, a supervisor restarting a
// run) would otherwise write the same name and the later one would replace the earlier log. The
// choice of the name is kept apart from the writing: a caller claims its path here and then fills
// the file however it writes logs.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <functional>
#include <optional>

namespace corvex {

// How many names ClaimLogPath tries: the wanted one and "_2" up to this suffix.
inline constexpr int MaxLogNameSuffix = 9999;

// Claims the wanted path, or, when a file of that name exists already, the first free one of
// "<name>_2.log", "<name>_3.log", ... (the suffix goes before ".log"; a name without ".log" gets
// it at its end). The claimed file is created empty and exclusively, so that two runs can never
// pick the same name; the caller then replaces it with the log, and removes it when that fails.
// nullopt, with the reason, when no name could be created (a missing or read-only folder).
std::optional<QString> ClaimLogPath(const QString& wanted, QString* error = nullptr);

// The wanted path of the message log file ("TRS_<date and time>.log") written in directory.
QString MessageLogFilePath(const QString& directory, const QDateTime& when, const QLocale& locale);

class LogSnapshot;

// A new log file: the name claimed for it, or the wanted one when none could be claimed, and
// whether the log was written under it.
struct NewLogFile {
    QString path;
    bool written = false;
};

// Claims a name for a new log file and has write fill it; a claimed name whose writing fails is
// removed again, so that no empty log is left behind. error says why it was not written.
NewLogFile WriteNewLogFile(const QString& wanted,
                           const std::function<bool(const QString& path, QString* error)>& write,
                           QString* error = nullptr);
// The same, writing the snapshot.
NewLogFile WriteNewLogFile(const QString& wanted, const LogSnapshot& snapshot,
                           QString* error = nullptr);

} // namespace corvex
