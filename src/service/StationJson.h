// The station as the JSON of the API and of the live event stream, written from a snapshot or an
// event on the server thread. The shapes are those of docs/station-api.yaml.
#pragma once

#include "StationSnapshot.h"

#include <QByteArray>
#include <QJsonObject>

namespace corvex::service {

QString JsonTime(const QDateTime& time);

QJsonObject StationObject(const StationInfo& station);
QJsonObject ChannelObject(const ChannelStatus& channel);
QJsonObject ChannelsObject(const StationSnapshot& snapshot);
QJsonObject CountersObject(const Counters& counters);
QJsonObject ResultObject(const ChipEvent& event);

// The event's name on the stream ("result", "channel", "counters") and its data.
struct EventText {
    QByteArray name;
    QByteArray data;
};
EventText EventJson(const StationEvent& event);
// One Server-Sent Events message of the event: "id:" (none for id 0), "event:", "data:" and the
// blank line.
QByteArray SseMessage(const StationEvent& event);

QByteArray Compact(const QJsonObject& object);

} // namespace corvex::service
