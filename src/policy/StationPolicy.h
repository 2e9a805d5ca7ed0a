// The station policy: a file the site's administrator puts on a production PC so that the
// station runs only released jobs and keeps the records where the site wants them, whatever
// the operator's settings file or command line say. It is taken only from a file and a folder
// that belong to root and that neither their group nor others may write (the same holds for the
// folder of trusted keys and each key in it); a policy that exists but cannot be taken is an
// error of its own, and the program then starts nothing. Without a policy file everything is
// as the settings and options say.
//
//   [Jobs]     RequireSigned=true|false, Signatures=N, TrustedKeys=DIR, RevokedKeys=ID,ID
//   [Station]  Job=PATH
//   [Records]  Database=..., Station=...
//   [Serials]  Allocation=..., Pool=...
#pragma once

#include "JobSession.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace corvex::policy {

// Where a station's policy lives.
QString SystemPolicyFile();
// Names another policy file for tests and for trying a policy out, on a machine where
// SystemPolicyFile() does not exist (where it exists, the variable is not used: an operator
// could otherwise leave the site's policy behind by setting it).
inline constexpr char PolicyFileVariable[] = "CORVEX_POLICY_FILE";

struct StationPolicy {
    // The file it was read from, as messages name it.
    QString file;

    // [Jobs]
    bool requireSigned = false;
    int signatures = 1;
    QString trustedKeysFolder;
    // The keys of trustedKeysFolder (none when the default folder is not there and no key is
    // needed).
    KeySet trustedKeys;
    QStringList revokedKeys;

    // [Station] Job: the job the station runs in operator mode (empty: none required).
    QString job;

    // [Records] and [Serials]: values the settings file and the command line cannot change.
    std::optional<QString> recordsDatabase;
    std::optional<QString> recordsStation;
    std::optional<QString> serialsAllocation;
    std::optional<QString> serialsPool;

    // The rules the job session holds jobs to (the serial-number part is the caller's, who
    // knows the allocation in effect).
    JobRules jobRules() const;
    // Where state that the policy's rules depend on is kept between runs (the unlock block):
    // /var/lib/corvex-programmer for the system's policy, "state" beside a policy named by
    // CORVEX_POLICY_FILE.
    QString stateFolder() const;
    // One line for the message log at start-up: what the policy holds the station to.
    QString Summary() const;
};

struct LoadResult {
    // nullopt with an empty error: there is no policy.
    std::optional<StationPolicy> policy;
    // A policy file that exists, or is named, and cannot be taken: why.
    QString error;
    QString file;
    // Said in the message log at start-up (a CORVEX_POLICY_FILE that is not used).
    QString note;
};

// The station's policy: CORVEX_POLICY_FILE (on a machine without systemFile), else systemFile
// if it exists.
LoadResult LoadStationPolicy(const QString& systemFile = SystemPolicyFile());
// The policy in this file, under the ownership rules.
LoadResult ReadPolicyFile(const QString& path);

} // namespace corvex::policy
