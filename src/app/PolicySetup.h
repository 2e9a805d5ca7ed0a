// The station policy as the program entry puts it into effect: the values it fixes checked as
// the records and serial-number settings would check them, handed to their loaders, and the
// rules the job session holds jobs to.
#pragma once

#include "RecordsConfig.h"
#include "SerialsConfig.h"
#include "StationPolicy.h"

#include <optional>

namespace corvex {

// Why a value of the policy cannot be used (it names the policy key); nullopt when all can.
std::optional<QString> PolicyValueProblem(const policy::StationPolicy& policy);

records::Fixed RecordsFixedBy(const std::optional<policy::StationPolicy>& policy);
serials::Fixed SerialsFixedBy(const std::optional<policy::StationPolicy>& policy);

// The job session's rules under the policy, with the serial-number allocation in effect when
// the policy fixes it.
JobRules PolicyJobRules(const policy::StationPolicy& policy, const serials::Config& serials);

} // namespace corvex
