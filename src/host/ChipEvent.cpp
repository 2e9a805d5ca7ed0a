/*
 * Both name lookups scan one shared table, so a word and its command always convert back to each
 * other; the yield test is a separate switch that a new command must also be added to.
 */
#include "ChipEvent.h"

#include <array>
#include <utility>

namespace corvex {

namespace {

// The size must match the rows: a larger count still compiles and fills the tail with Download
// paired with a null word.
constexpr std::array<std::pair<OperatorCommand, const char*>, 13> CommandNames = {{
    {OperatorCommand::Download, "download"},
    {OperatorCommand::Auto, "auto"},
    {OperatorCommand::Blank, "blank"},
    {OperatorCommand::Erase, "erase"},
    {OperatorCommand::Prog, "prog"},
    {OperatorCommand::Verify, "verify"},
    {OperatorCommand::EepWrite, "eep-write"},
    {OperatorCommand::EepVerify, "eep-verify"},
    {OperatorCommand::Read, "read"},
    {OperatorCommand::ReadEep, "read-eep"},
    {OperatorCommand::ReadInfo, "read-info"},
    {OperatorCommand::Protect, "protect"},
    {OperatorCommand::StandAlone, "standalone"},
}};

} // namespace

QString OperatorCommandName(OperatorCommand command) {
    for (const auto& [c, name] : CommandNames) {
        if (c == command)
            return QString::fromLatin1(name);
    }
    return {};
}

std::optional<OperatorCommand> OperatorCommandFromName(const QString& name) {
    for (const auto& [c, word] : CommandNames) {
        // The match is exact and case-sensitive, so "Auto" finds nothing, while "standalone" is
        // accepted like any other word.
        if (name == QLatin1String(word))
            return c;
    }
    return std::nullopt;
}

bool ProgramsChips(OperatorCommand command) {
    // Without a default label, compilers that warn about unhandled enumerators can point out a new
    // command here.
    switch (command) {
    case OperatorCommand::Auto:
    case OperatorCommand::Prog:
    case OperatorCommand::StandAlone:
        return true;
    case OperatorCommand::Download:
    case OperatorCommand::Blank:
    case OperatorCommand::Erase:
    case OperatorCommand::Verify:
    case OperatorCommand::EepWrite:
    case OperatorCommand::EepVerify:
    case OperatorCommand::Read:
    case OperatorCommand::ReadEep:
    case OperatorCommand::ReadInfo:
    case OperatorCommand::Protect:
        return false;
    }
    // Reached only by a value outside the listed enumerators, which then does not count as
    // programming.
    return false;
}

} // namespace corvex
