/*
 * Renders one station snapshot as Prometheus text and keeps the duration histograms that go into
 * it. Durations are sorted into buckets as they are added, so rendering only copies the counts
 * out. Rendering works from the snapshot it is given and a local text buffer: each metric family
 * gets its HELP and TYPE lines first, then its samples in one unbroken group, as the format
 * requires. Figures the snapshot holds as optional are left out while they have no value, except
 * the line database state, which then reads 0.
 */
#include "MetricsText.h"

#include <charconv>
#include <cmath>

namespace corvex::service {

namespace {

// A label value with backslash, double quote and line feed escaped as the format asks.
QByteArray LabelValue(const QString& value) {
    // Working byte by byte is sound in UTF-8: every byte of a multi-byte character is 0x80 or
    // above, so none can be mistaken for one of the three escaped characters. The text a"b comes
    // out as a\"b.
    QByteArray out;
    for (const char c : value.toUtf8()) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Infinity is handled apart because to_chars would write "inf", while the format's spelling is
// "+Inf" or "-Inf".
QByteArray Number(double value) {
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    // The shortest text that reads back as the same double: 0.05, not 0.050000000000000003.
    char text[32];
    // The shortest form of a double takes at most 24 characters, so 32 always suffice and the
    // error code needs no check. to_chars writes no terminating zero, hence the explicit length.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return QByteArray(text, static_cast<qsizetype>(end - text));
}

// Appends lines in call order and checks nothing: Family has to come before the samples of its
// name, and labels have to arrive already escaped and joined with commas.
class Writer {
public:
    void Family(const char* name, const char* type, const char* help) {
        m_text += "# HELP ";
        m_text += name;
        m_text += ' ';
        m_text += help;
        m_text += "\n# TYPE ";
        m_text += name;
        m_text += ' ';
        m_text += type;
        m_text += '\n';
    }
    void Sample(const QByteArray& name, const QByteArray& labels, const QByteArray& value) {
        m_text += name;
        if (!labels.isEmpty()) {
            m_text += '{';
            m_text += labels;
            m_text += '}';
        }
        m_text += ' ';
        m_text += value;
        m_text += '\n';
    }
    // Moves the text out, so this is the last call on a writer.
    QByteArray take() { return std::move(m_text); }

private:
    QByteArray m_text;
};

} // namespace

// Upper bounds in seconds, ascending. An index here is also the index into a histogram's buckets,
// so both have to change together.
const std::vector<double>& DurationHistogram::Bounds() {
    static const std::vector<double> bounds = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
    return bounds;
}

// Buckets are cumulative: a duration is counted in every bucket whose bound it does not exceed.
// 0.3 s raises the seven from 0.5 to 60; exactly 0.1 s still counts under 0.1; 90 s raises no
// bucket, only the count and the sum.
void DurationHistogram::Add(double seconds) {
    const auto& bounds = Bounds();
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (seconds <= bounds[i])
            ++buckets[i];
    }
    ++count;
    sum += seconds;
}

QByteArray MetricsText(const StationSnapshot& s) {
    Writer w;
    w.Family("corvex_build_info", "gauge", "The program's version and the station's name.");
    w.Sample("corvex_build_info",
             "version=\"" + LabelValue(s.station.version) + "\",station=\"" +
                 LabelValue(s.station.name) + '"',
             "1");

    w.Family("corvex_chips_total", "counter",
             "Chips programmed (Auto, Prog and stand-alone results) by channel and result.");
    // Channels are numbered from 1 in the labels but from 0 in the array.
    for (int n = 1; n <= Channels; ++n) {
        const CountFigures& f = s.counters.channels[static_cast<std::size_t>(n - 1)];
        const QByteArray channel = "channel=\"" + QByteArray::number(n) + '"';
        w.Sample("corvex_chips_total", channel + ",result=\"ok\"", QByteArray::number(f.ok));
        w.Sample("corvex_chips_total", channel + ",result=\"ng\"", QByteArray::number(f.ng));
    }

    w.Family("corvex_channel_state", "gauge",
             "1 for the state each channel is in (idle, working, ok, ng, absent), else 0.");
    for (const ChannelStatus& c : s.channels) {
        // All five states are written for each channel, so a state that was left drops to 0
        // instead of its series vanishing. A state missing from this list would show as 0
        // everywhere.
        for (const TileState state : {TileState::Idle, TileState::Working, TileState::Ok,
                                      TileState::Ng, TileState::Absent}) {
            w.Sample("corvex_channel_state",
                     "channel=\"" + QByteArray::number(c.channel) + "\",state=\"" +
                         TileStateName(state).toLatin1() + '"',
                     c.state == state ? "1" : "0");
        }
    }

    w.Family("corvex_operation_duration_seconds", "histogram",
             "How long the operator commands took on a channel, from start to end, by command.");
    for (const auto& [command, h] : s.metrics.durations) {
        const QByteArray label = "command=\"" + LabelValue(command) + '"';
        const auto& bounds = DurationHistogram::Bounds();
        // The counts are cumulative already; adding them up here would count durations twice.
        for (std::size_t i = 0; i < bounds.size(); ++i)
            w.Sample("corvex_operation_duration_seconds_bucket",
                     label + ",le=\"" + Number(bounds[i]) + '"', QByteArray::number(h.buckets[i]));
        // The +Inf bucket has to equal the _count sample, so both come from the same figure.
        w.Sample("corvex_operation_duration_seconds_bucket", label + ",le=\"+Inf\"",
                 QByteArray::number(h.count));
        w.Sample("corvex_operation_duration_seconds_sum", label, Number(h.sum));
        w.Sample("corvex_operation_duration_seconds_count", label, QByteArray::number(h.count));
    }

    w.Family("corvex_records_committed", "gauge",
             "The sequence number of the last record in the local records file.");
    w.Sample("corvex_records_committed", {}, QByteArray::number(s.station.records.committed));
    // Tests whether the state is known, not whether it is true; the value itself is read below.
    // Unknown leaves the whole family out, rather than reporting a 0 that would mean a failure.
    if (s.station.records.writable) {
        w.Family("corvex_records_writable", "gauge",
                 "1 while chip results are written to the local records file, 0 while they "
                 "cannot be.");
        w.Sample("corvex_records_writable", {}, *s.station.records.writable ? "1" : "0");
    }
    w.Family("corvex_records_lost_total", "counter",
             "Records of this run that never reached the local records file.");
    w.Sample("corvex_records_lost_total", {},
             QByteArray::number(static_cast<qlonglong>(s.station.records.lost)));
    if (s.station.records.waiting) {
        w.Family("corvex_records_waiting", "gauge",
                 "Records in the local file that the line database does not hold yet.");
        w.Sample("corvex_records_waiting", {}, QByteArray::number(*s.station.records.waiting));
    }
    // Written only with a PostgreSQL target, so a station without one does not look like one whose
    // database is down.
    if (s.station.records.target == QLatin1String("postgresql")) {
        w.Family("corvex_line_database_up", "gauge",
                 "1 while the line database answers, 0 while it does not or before it first did.");
        w.Sample("corvex_line_database_up", {},
                 s.station.records.lineUp.value_or(false) ? "1" : "0");
    }

    w.Family("corvex_message_log_spool_bytes", "gauge",
             "Bytes of this run's message log in its spool file.");
    w.Sample("corvex_message_log_spool_bytes", {}, QByteArray::number(s.metrics.spoolBytes));
    // Without a reading nothing is written, since a 0 would look like a full disk.
    if (s.station.freeDiskBytes) {
        w.Family("corvex_disk_free_bytes", "gauge",
                 "Free bytes on the disk that holds the logs and records.");
        w.Sample("corvex_disk_free_bytes", "path=\"" + LabelValue(s.station.diskPath) + '"',
                 QByteArray::number(static_cast<qlonglong>(*s.station.freeDiskBytes)));
    }
    return w.take();
}

} // namespace corvex::service
