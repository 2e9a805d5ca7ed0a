// corvex-job, the release tool for job files: makes Ed25519 key pairs, signs a job file in place,
// checks its signatures against trusted public keys and shows what a job holds. It runs beside
// the program (the engineer's and the approver's PCs need no programmers) and shares the
// program's own reading of the format and of the station policy.
#pragma once

#include <QStringList>
#include <QTextStream>

namespace corvex::jobtool {

// Exit codes.
inline constexpr int ExitOk = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitUsage = 2;

// Runs the command in arguments (without the program's name); what it says goes to out, its
// errors to err. Returns the exit code.
int Run(const QStringList& arguments, QTextStream& out, QTextStream& err);

// The text of --help.
QString HelpText();

} // namespace corvex::jobtool
