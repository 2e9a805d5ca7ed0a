/*
 * Writes the station's plain values as JSON objects and wraps events as stream messages. Small
 * helpers turn empty optionals into JSON null, and the object builders use them so that unknown
 * stays distinct from zero or an empty text. SseMessage calls EventJson, which picks the builder
 * by the type held in the event and compacts its object. The functions share no state and change
 * none of their input, so they need no order of calls.
 */
#include "StationJson.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace corvex::service {

namespace {

// Null tells a client that the figure is unknown; a 0 would read as a measured value.
QJsonValue Optional(const std::optional<double>& value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue Optional(const std::optional<std::int64_t>& value) {
    return value ? QJsonValue(static_cast<qint64>(*value)) : QJsonValue(QJsonValue::Null);
}

// Written as a decimal number: status 0x12 appears as 18.
QJsonValue Status(const std::optional<std::uint8_t>& status) {
    return status ? QJsonValue(static_cast<int>(*status)) : QJsonValue(QJsonValue::Null);
}

// The counts are cast because QJsonValue has no unsigned 64-bit constructor. Yield may be null,
// while the rate is always a number.
QJsonObject Figures(const CountFigures& f) {
    return {{QStringLiteral("ok"), static_cast<qint64>(f.ok)},
            {QStringLiteral("ng"), static_cast<qint64>(f.ng)},
            {QStringLiteral("yield"), Optional(f.yield)},
            {QStringLiteral("chips_per_hour"), f.chipsPerHour}};
}

} // namespace

QString TileStateName(TileState state) {
    // Has no default case, so compilers that check switches over enums can point at a state added
    // later. The empty return below serves values outside the enum.
    switch (state) {
    case TileState::Idle:
        return QStringLiteral("idle");
    case TileState::Working:
        return QStringLiteral("working");
    case TileState::Ok:
        return QStringLiteral("ok");
    case TileState::Ng:
        return QStringLiteral("ng");
    case TileState::Absent:
        return QStringLiteral("absent");
    }
    return {};
}

// An invalid time becomes an empty string, not null. Others are converted first: 14:30 local time
// at UTC+2 is written as 12:30:00.000Z.
QString JsonTime(const QDateTime& time) {
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QJsonObject StationObject(const StationInfo& station) {
    QJsonObject job;
    // Either a name or a digest is enough for a job. With neither, the object stays empty and is
    // written as null further down.
    if (!station.jobName.isEmpty() || !station.jobDigest.isEmpty()) {
        job = {{QStringLiteral("name"), station.jobName},
               {QStringLiteral("digest"), station.jobDigest},
               {QStringLiteral("signers"),
                station.jobSigners ? QJsonValue(QJsonArray::fromStringList(*station.jobSigners))
                                   : QJsonValue(QJsonValue::Null)}};
    }
    QJsonObject records{
        {QStringLiteral("target"), station.records.target},
        {QStringLiteral("committed"), static_cast<qint64>(station.records.committed)},
        {QStringLiteral("waiting"), Optional(station.records.waiting)}};
    // The object appears for PostgreSQL alone. Its "up" has three values: true, false, or null
    // until the store has first reported on the line. For "sqlite" and "off" the whole entry is
    // null, so a client can tell "not used" from "down".
    if (station.records.target == QLatin1String("postgresql")) {
        records.insert(QStringLiteral("line_database"),
                       QJsonObject{{QStringLiteral("up"), station.records.lineUp
                                                              ? QJsonValue(*station.records.lineUp)
                                                              : QJsonValue(QJsonValue::Null)},
                                   {QStringLiteral("error"), station.records.lineError}});
    } else {
        records.insert(QStringLiteral("line_database"), QJsonValue(QJsonValue::Null));
    }
    return {{QStringLiteral("name"), station.name},
            {QStringLiteral("version"), station.version},
            {QStringLiteral("job"), job.isEmpty() ? QJsonValue(QJsonValue::Null) : job},
            {QStringLiteral("records"), records},
            {QStringLiteral("disk"),
             QJsonObject{{QStringLiteral("path"), station.diskPath},
                         {QStringLiteral("free_bytes"), Optional(station.freeDiskBytes)}}}};
}

QJsonObject ChannelObject(const ChannelStatus& c) {
    // Stays null until the channel has had a result. The key is written either way, so clients
    // find the same keys in each channel.
    QJsonValue last(QJsonValue::Null);
    if (c.last) {
        last = QJsonObject{{QStringLiteral("result"), c.last->ok ? "OK" : "NG"},
                           {QStringLiteral("time"), JsonTime(c.last->timeUtc)},
                           {QStringLiteral("command"), c.last->command},
                           {QStringLiteral("message"), c.last->message},
                           {QStringLiteral("status"), Status(c.last->status)}};
    }
    return {{QStringLiteral("channel"), c.channel},
            {QStringLiteral("programmer"), c.programmer},
            {QStringLiteral("port"), c.port},
            {QStringLiteral("state"), TileStateName(c.state)},
            {QStringLiteral("operation"), c.operation},
            {QStringLiteral("step"), c.step},
            {QStringLiteral("progress"), c.progressPercent},
            {QStringLiteral("last_result"), last}};
}

QJsonObject ChannelsObject(const StationSnapshot& snapshot) {
    QJsonArray channels;
    for (const ChannelStatus& c : snapshot.channels)
        channels.append(ChannelObject(c));
    return {{QStringLiteral("channels"), channels}};
}

QJsonObject CountersObject(const Counters& counters) {
    QJsonArray channels;
    // CountFigures carries no channel number, so it comes from the position in the array: the
    // first entry is channel 1. Reordering the array would relabel the counts.
    int n = 0;
    for (const CountFigures& f : counters.channels) {
        QJsonObject o = Figures(f);
        o.insert(QStringLiteral("channel"), ++n);
        channels.append(o);
    }
    return {{QStringLiteral("channels"), channels},
            {QStringLiteral("total"), Figures(counters.total)}};
}

// Describes one finished chip by itself, with port, programmer and job included, so that a reader
// of the stream need not look them up in other events.
QJsonObject ResultObject(const ChipEvent& e) {
    return {{QStringLiteral("channel"), e.channel},
            {QStringLiteral("result"), e.ok ? "OK" : "NG"},
            {QStringLiteral("time"), JsonTime(e.timeUtc)},
            {QStringLiteral("mode"), e.mode == ChipMode::OnLine ? "on-line" : "stand-alone"},
            {QStringLiteral("command"), OperatorCommandName(e.command)},
            {QStringLiteral("status"), Status(e.status)},
            {QStringLiteral("message"), e.failureLine},
            {QStringLiteral("port"), e.port},
            {QStringLiteral("programmer"), e.programmer},
            {QStringLiteral("serial_number"), e.serialNumber
                                                  ? QJsonValue(QString::number(*e.serialNumber))
                                                  : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("job"), e.job}};
}

QByteArray Compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

EventText EventJson(const StationEvent& event) {
    // One overload for each type the variant can hold. std::visit does not compile if a type is
    // added to StationEvent without one here, unless it converts to an existing one.
    struct Visitor {
        EventText operator()(const ChipEvent& e) const {
            return {"result", Compact(ResultObject(e))};
        }
        EventText operator()(const ChannelStatus& c) const {
            return {"channel", Compact(ChannelObject(c))};
        }
        EventText operator()(const Counters& c) const {
            return {"counters", Compact(CountersObject(c))};
        }
    };
    return std::visit(Visitor{}, event.what);
}

QByteArray SseMessage(const StationEvent& event) {
    const EventText text = EventJson(event);
    // Compact JSON holds no line break, so the data is one "data:" line.
    QByteArray message;
    // The 40 bytes allow for the field names, line ends and id: with id 1234 these take 25. It is
    // just a reservation; a longer message still grows as needed.
    message.reserve(text.data.size() + text.name.size() + 40);
    // Without an "id:" line a browser keeps the last event id it has, so an unnumbered message
    // does not disturb the point from which it resumes.
    if (event.id != 0) {
        message += "id: ";
        message += QByteArray::number(static_cast<qulonglong>(event.id));
        message += '\n';
    }
    message += "event: ";
    message += text.name;
    message += "\ndata: ";
    message += text.data;
    // The blank line ends the message; until it arrives, the client holds the event back.
    message += "\n\n";
    return message;
}

} // namespace corvex::service
