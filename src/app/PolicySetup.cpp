/*
 * Turns the optional station policy into input for the records loader, the serials loader and the
 * job session. The program entry runs the value check first and drops a policy that fails it, so
 * the later functions see checked values or nullopt, which gives an empty Fixed.
 */
#include "PolicySetup.h"

#include <QFileInfo>

namespace corvex {

std::optional<QString> PolicyValueProblem(const policy::StationPolicy& policy) {
    if (policy.recordsDatabase) {
        // Filled only to check the text: its target and path are read below, then it is discarded.
        records::Config scratch;
        if (const std::optional<QString> error =
                records::ParseDatabase(*policy.recordsDatabase, scratch))
            return QStringLiteral("[Records] Database: %1").arg(*error);
        // Relative to which folder? Every user starts the program from another.
        if (scratch.target == records::Target::Sqlite && QFileInfo(scratch.localPath).isRelative())
            return QStringLiteral("[Records] Database names a records file by its full path, not "
                                  "\"%1\"")
                .arg(scratch.localPath);
    }
    if (policy.serialsAllocation && !serials::ModeFromName(*policy.serialsAllocation))
        return QStringLiteral("[Serials] Allocation takes off, station or line, not \"%1\"")
            .arg(*policy.serialsAllocation);
    // Checked whatever the allocation is, even off or unset.
    if (policy.serialsPool) {
        if (const std::optional<QString> problem = serials::PoolNameProblem(*policy.serialsPool))
            return QStringLiteral("[Serials] Pool: %1").arg(*problem);
    }
    return std::nullopt;
}

records::Fixed RecordsFixedBy(const std::optional<policy::StationPolicy>& policy) {
    if (!policy)
        return {};
    return {policy->recordsDatabase, policy->recordsStation, policy->file};
}

serials::Fixed SerialsFixedBy(const std::optional<policy::StationPolicy>& policy) {
    if (!policy)
        return {};
    return {policy->serialsAllocation, policy->serialsPool, policy->file};
}

JobRules PolicyJobRules(const policy::StationPolicy& policy, const serials::Config& serials) {
    JobRules rules = policy.jobRules();
    rules.serialsFixed = SerialsFixedBy(policy).any();
    // Mode and pool come from the loaded configuration, not the policy's text. With mode Off,
    // serialsFixed stays true while serials keeps what jobRules() gave.
    if (rules.serialsFixed && serials.mode != serials::Mode::Off)
        rules.serials = JobSerials{serials::ModeName(serials.mode), serials.pool};
    return rules;
}

} // namespace corvex
