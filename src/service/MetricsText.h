// The station in the Prometheus text exposition format (version 0.0.4): chips by channel and
// result, operation durations, the records' way to the line database, the message log's spool
// and the free disk space.
#pragma once

#include "StationSnapshot.h"

#include <QByteArray>

namespace corvex::service {

inline constexpr const char* MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

QByteArray MetricsText(const StationSnapshot& snapshot);

} // namespace corvex::service
