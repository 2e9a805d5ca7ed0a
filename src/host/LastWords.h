// What the program still says about the chips it was working on when it is ended without
// closing: the watchdog ends a process whose event loop is stuck, and then nothing on the GUI
// thread runs again. For every running operation the host keeps here, from its start to its end,
// the record an abort would give it; the watchdog's thread hands those over: one line each into
// the message log's spool file (the next start turns the spool into a message log file) and on
// standard error, and the records to the store, whose writer runs on a thread of its own. Nothing
// here waits for the GUI thread, and the hand-over keeps within the time it is given.
#pragma once

#include "ChannelState.h"
#include "ChipEvent.h"

#include <QLocale>
#include <QString>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace corvex {

// The line an operation ends with when the program ends it before it could end by itself:
// "Operation aborted: " + reason + ".".
QString AbortedLine(const QString& reason);

class LastWords {
public:
    // Takes the records from any thread and waits up to timeoutMs for them to be stored; false
    // when they were not.
    using RecordsSink = std::function<bool(const std::vector<ChipEvent>& events, int timeoutMs)>;

    // GUI thread: the channel's operation runs; event is its record as an abort would give it
    // (the time and the line are filled in when it is handed over).
    void Arm(int channel, const ChipEvent& event);
    // GUI thread: the channel's operation has ended. True when a hand-over took its record
    // already (the GUI thread was only slow, not stuck): the chip must not be recorded twice.
    bool Disarm(int channel);
    // Where the lines go: the message log's spool file (empty: none) and the locale of its times.
    void setSpool(const QString& path, const QLocale& locale);
    // Where the records go (empty: nowhere). Waits while a hand-over runs, so that whatever the
    // sink reaches stays alive until the hand-over is done.
    void setRecords(RecordsSink sink);

    // Any thread: ends every armed operation with the line "Chip n : Operation aborted: " + reason
    // + "." in the spool and on standard error, and its record, within timeoutMs. Returns the
    // records handed over. A second call finds nothing armed.
    int HandOver(const QString& reason, int timeoutMs);

    bool armed(int channel) const;

private:
    mutable std::mutex m_mutex;
    std::array<std::optional<ChipEvent>, ChannelCount> m_armed;
    std::array<bool, ChannelCount> m_handedOver{};
    QString m_spoolPath;
    QLocale m_locale = QLocale::system();
    RecordsSink m_records;
};

} // namespace corvex
