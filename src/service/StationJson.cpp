/*
 * Writes the station, its channels, counters and events as JSON text, straight into a string
 * without building a document first. The functions for each kind of value drive a small writer,
 * JsonText, that places the commas; the same functions serve the whole answers and the data of the
 * Server-Sent Events messages. An event message takes two calls in order, AppendSseId and then
 * AppendSseBody, whose blank line ends it.
 */
#include "StationJson.h"

#include "CanonicalJson.h"
#include "RecordFormat.h"

#include <QJsonDocument>

#include <charconv>
#include <cmath>
#include <string_view>

namespace corvex::service {

namespace {

// A whole number in decimal digits.
template <typename Integer> void AppendNumber(std::string& out, Integer value) {
    // The longest 64-bit numbers take 20 characters, sign included, so the conversion cannot run
    // out of room. to_chars writes no closing zero; the returned pointer marks the end.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Writes one JSON value into a string: objects and arrays are opened and closed around their
// members, the commas come by themselves.
class JsonText {
public:
    // Keeps a reference and appends, so the string has to outlive the writer and may already hold
    // text.
    explicit JsonText(std::string& out) : m_out(out) {}

    // One flag is enough for any depth: opening sets it, so the first member gets no comma, and
    // closing clears it, so whatever follows the bracket gets one. Open, Key a, Integer 1, Key b,
    // Null, Close gives {"a":1,"b":null}. That brackets match and each key gets one value is up to
    // the caller.
    JsonText& Open(char bracket) {
        Separate();
        m_out += bracket;
        m_first = true;
        return *this;
    }
    JsonText& Close(char bracket) {
        m_out += bracket;
        m_first = false;
        return *this;
    }
    // The name of the next member; its value follows.
    JsonText& Key(std::string_view name) {
        // The name is written unescaped, so it has to be plain text without quotes or backslashes.
        // Setting the flag again afterwards keeps a comma from getting between the name and its
        // value.
        Separate();
        m_out += '"';
        m_out += name;
        m_out += "\":";
        m_first = true;
        return *this;
    }
    JsonText& Text(QStringView text) {
        Separate();
        AppendJsonString(m_out, text);
        return *this;
    }
    // A text that needs no escaping (the API's own words).
    JsonText& Word(std::string_view word) {
        Separate();
        m_out += '"';
        m_out += word;
        m_out += '"';
        return *this;
    }
    // As JsonTime writes it.
    JsonText& Time(const QDateTime& time) {
        // An invalid time becomes an empty text, not null, so the member is a string either way.
        Separate();
        m_out += '"';
        if (time.isValid())
            records::AppendTimeText(m_out, time);
        m_out += '"';
        return *this;
    }
    JsonText& Integer(std::int64_t value) {
        Separate();
        AppendNumber(m_out, value);
        return *this;
    }
    JsonText& Unsigned(std::uint64_t value) {
        Separate();
        AppendNumber(m_out, value);
        return *this;
    }
    // As a text: a 64-bit number is more than a JavaScript number holds exactly.
    JsonText& UnsignedText(std::uint64_t value) {
        Separate();
        m_out += '"';
        AppendNumber(m_out, value);
        m_out += '"';
        return *this;
    }
    // As the shortest text that reads back as the same number; null for what JSON cannot hold.
    JsonText& Number(double value) {
        Separate();
        // JSON has no infinity or NaN, and writing one would make the whole answer unreadable to a
        // parser.
        if (!std::isfinite(value)) {
            m_out += "null";
            return *this;
        }
        // Room enough: the shortest form of a double takes at most 24 characters. 0.1 is written
        // as 0.1, without the digits of its binary rounding.
        char digits[32];
        m_out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
        return *this;
    }
    JsonText& Bool(bool value) {
        Separate();
        m_out += value ? "true" : "false";
        return *this;
    }
    JsonText& Null() {
        Separate();
        m_out += "null";
        return *this;
    }
    // An empty value becomes null, which tells a client "unknown" apart from 0. Whole numbers pass
    // through a signed 64-bit integer, so they have to fit one.
    template <typename T> JsonText& Number(const std::optional<T>& value) {
        if (!value)
            return Null();
        if constexpr (std::is_floating_point_v<T>)
            return Number(*value);
        else
            return Integer(static_cast<std::int64_t>(*value));
    }

private:
    // Called before each key and value: it writes the comma if something came before on this
    // level, then notes that something has.
    void Separate() {
        if (!m_first)
            m_out += ',';
        m_first = false;
    }

    std::string& m_out;
    bool m_first = true;
};

std::string_view TileWord(TileState state) {
    switch (state) {
    case TileState::Idle:
        return "idle";
    case TileState::Working:
        return "working";
    case TileState::Ok:
        return "ok";
    case TileState::Ng:
        return "ng";
    case TileState::Absent:
        return "absent";
    }
    // Reached only with a value outside the listed states. Without a default above, a compiler can
    // warn when a new state is not handled.
    return {};
}

// The members of a count's figures, inside an object opened by the caller.
void Figures(JsonText& j, const CountFigures& f) {
    // Names are written in alphabetical order, here and in the other objects, as QJsonObject would
    // order them. The writer does not sort, so a new member has to be put in its place by hand.
    j.Key("chips_per_hour").Number(f.chipsPerHour);
    j.Key("ng").Unsigned(f.ng);
    j.Key("ok").Unsigned(f.ok);
    j.Key("yield").Number(f.yield);
}

void Channel(JsonText& j, const ChannelStatus& c) {
    j.Open('{');
    j.Key("channel").Integer(c.channel);
    j.Key("last_result");
    // A channel without a result yet still has the member, as null, so clients find the same names
    // every time.
    if (c.last) {
        j.Open('{');
        j.Key("command").Text(c.last->command);
        j.Key("message").Text(c.last->message);
        j.Key("result").Word(c.last->ok ? "OK" : "NG");
        j.Key("status").Number(c.last->status);
        j.Key("time").Time(c.last->timeUtc);
        j.Close('}');
    } else {
        j.Null();
    }
    j.Key("operation").Text(c.operation);
    j.Key("port").Text(c.port);
    j.Key("programmer").Text(c.programmer);
    j.Key("progress").Integer(c.progressPercent);
    j.Key("state").Word(TileWord(c.state));
    j.Key("step").Text(c.step);
    j.Close('}');
}

void CountersValue(JsonText& j, const Counters& counters) {
    j.Open('{');
    j.Key("channels").Open('[');
    int n = 0;
    for (const CountFigures& f : counters.channels) {
        j.Open('{');
        // Counted up before use, so the first slot is written as channel 1.
        j.Key("channel").Integer(++n);
        Figures(j, f);
        j.Close('}');
    }
    j.Close(']');
    j.Key("total").Open('{');
    Figures(j, counters.total);
    j.Close('}');
    j.Close('}');
}

void Result(JsonText& j, const ChipEvent& e) {
    j.Open('{');
    j.Key("channel").Integer(e.channel);
    j.Key("command").Text(OperatorCommandName(e.command));
    j.Key("job").Text(e.job);
    j.Key("message").Text(e.failureLine);
    j.Key("mode").Word(e.mode == ChipMode::OnLine ? "on-line" : "stand-alone");
    j.Key("port").Text(e.port);
    j.Key("programmer").Text(e.programmer);
    j.Key("result").Word(e.ok ? "OK" : "NG");
    j.Key("serial_number");
    // Written as text where there is one, and null otherwise; a serial number of 0 is therefore
    // still "0".
    if (e.serialNumber)
        j.UnsignedText(*e.serialNumber);
    else
        j.Null();
    j.Key("status").Number(e.status);
    j.Key("time").Time(e.timeUtc);
    j.Close('}');
}

} // namespace

QString TileStateName(TileState state) {
    return QString::fromLatin1(TileWord(state));
}

// The same text as JsonText::Time writes, but without quotes, for a caller that puts it into a
// JSON object itself; empty for an invalid time.
QString JsonTime(const QDateTime& time) {
    return time.isValid() ? records::TimeText(time) : QString();
}

std::string StationJson(const StationInfo& station) {
    std::string out;
    JsonText j(out);
    j.Open('{');
    j.Key("disk").Open('{');
    j.Key("free_bytes").Number(station.freeDiskBytes);
    j.Key("path").Text(station.diskPath);
    j.Close('}');
    j.Key("job");
    if (station.job) {
        j.Open('{');
        j.Key("digest");
        // Null while the digest is not known, as before the open job is confirmed.
        if (station.job->digest)
            j.Text(*station.job->digest);
        else
            j.Null();
        j.Key("name").Text(station.job->name);
        j.Key("signers");
        // Null means the signers are unknown, an empty array that the job is known to have none.
        // Without an open job neither is written, as they belong to the job's object.
        if (station.jobSigners) {
            j.Open('[');
            for (const QString& signer : *station.jobSigners)
                j.Text(signer);
            j.Close(']');
        } else {
            j.Null();
        }
        j.Close('}');
    } else {
        j.Null();
    }
    j.Key("name").Text(station.name);
    const RecordsState& r = station.records;
    j.Key("records").Open('{');
    j.Key("committed").Integer(r.committed);
    j.Key("line_database");
    // Only a station that forwards to PostgreSQL has a line database to report on. In its object,
    // "up" stays null until the connection's state is known.
    if (r.target == QLatin1String("postgresql")) {
        j.Open('{');
        j.Key("error").Text(r.lineError);
        j.Key("up");
        if (r.lineUp)
            j.Bool(*r.lineUp);
        else
            j.Null();
        j.Close('}');
    } else {
        j.Null();
    }
    j.Key("lost").Integer(r.lost);
    j.Key("target").Text(r.target);
    j.Key("waiting").Number(r.waiting);
    j.Key("writable");
    if (r.writable)
        j.Bool(*r.writable);
    else
        j.Null();
    j.Key("write_error").Text(r.writeError);
    j.Close('}');
    j.Key("version").Text(station.version);
    j.Close('}');
    return out;
}

std::string ChannelsJson(const StationSnapshot& snapshot) {
    std::string out;
    JsonText j(out);
    j.Open('{');
    j.Key("channels").Open('[');
    for (const ChannelStatus& c : snapshot.channels)
        Channel(j, c);
    j.Close(']');
    j.Close('}');
    return out;
}

std::string CountersJson(const Counters& counters) {
    std::string out;
    JsonText j(out);
    CountersValue(j, counters);
    return out;
}

namespace {

// Frames one event: its name, then the JSON made by the given function, then the blank line that
// tells the client the message is complete. The name goes out as it is, so it must not hold a line
// break.
template <typename What>
void AppendSseBodyOf(std::string& out, const char* name, const What& what,
                     void (*write)(JsonText&, const What&)) {
    out += "event: ";
    out += name;
    out += "\ndata: ";
    // The JSON holds no line break (every control character is escaped), so the data is one
    // "data:" line.
    JsonText j(out);
    // The writer is fresh, so its first bracket gets no comma although the string already holds
    // text.
    write(j, what);
    out += "\n\n";
}

} // namespace

// For id 7 this writes "id: 7" and a line end, but no blank line, so the message stays open for
// the body that has to follow.
void AppendSseId(std::string& out, std::uint64_t id) {
    out += "id: ";
    AppendNumber(out, id);
    out += '\n';
}

// The overloads pair each type with the event name that clients listen for and the function that
// writes it, so a new kind of event needs one of its own.
void AppendSseBody(std::string& out, const ChipEvent& result) {
    AppendSseBodyOf(out, "result", result, Result);
}

void AppendSseBody(std::string& out, const ChannelStatus& channel) {
    AppendSseBodyOf(out, "channel", channel, Channel);
}

void AppendSseBody(std::string& out, const Counters& counters) {
    AppendSseBodyOf(out, "counters", counters, CountersValue);
}

// For answers built as a QJsonObject instead of with JsonText; the compact form leaves out line
// breaks and indentation.
QByteArray Compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace corvex::service
