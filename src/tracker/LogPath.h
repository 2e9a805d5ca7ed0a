// Where a log file of this run goes. Log names carry the time to the second only, so two runs
// that end in the same second (two stations started by one script, a supervisor restarting a
// run) would otherwise write the same name and the later one would replace the earlier log. The
// choice of the name is kept apart from the writing: a caller picks its path here and then fills
// the file however it writes logs.
#pragma once

#include <QString>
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

} // namespace corvex
