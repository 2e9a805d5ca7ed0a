// The station as the JSON of the API and of the live event stream: the API's answers written from
// a snapshot on the server thread, the stream's events on the GUI thread as they come (so that the
// server thread never reads the strings of a chip result). The shapes are those of
// docs/station-api.yaml. The text is written straight from the values (no JSON object tree in
// between): a flood of results makes thousands of events a second.
#pragma once

#include "StationSnapshot.h"

#include <QByteArray>
#include <QJsonObject>
#include <string>

namespace corvex::service {

// An ISO 8601 UTC time with milliseconds ("2024-05-01T08:30:00.250Z"); empty when not valid.
QString JsonTime(const QDateTime& time);

std::string StationJson(const StationInfo& station);
std::string ChannelsJson(const StationSnapshot& snapshot);
std::string CountersJson(const Counters& counters);

// One Server-Sent Events message in its parts, appended to out: the "id:" line, then "event:"
// with the event's name ("result", "channel", "counters"), "data:" and the blank line.
void AppendSseId(std::string& out, std::uint64_t id);
void AppendSseBody(std::string& out, const ChipEvent& result);
void AppendSseBody(std::string& out, const ChannelStatus& channel);
void AppendSseBody(std::string& out, const Counters& counters);

QByteArray Compact(const QJsonObject& object);

} // namespace corvex::service
