// The hand-over between the GUI thread, which knows the station, and the server thread, which
// serves it: the newest snapshot and the text of the events not yet taken. The GUI thread writes
// each event's text as it comes, so the server thread never touches an event's strings (nor their
// reference counts, which the host's own copies share); it only swaps a pointer or appends to a
// buffer under a lock that the server thread holds just as briefly, so it never waits for a
// client. The server thread is woken once
// per burst of events, not per event (and not at all while a flood of them goes on: it comes back
// for them by itself).
#pragma once

#include "StationSnapshot.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace corvex::service {

// Events as the text of their Server-Sent Events messages, one after another, oldest first.
struct EventText {
    struct Mark {
        std::uint64_t id;
        // Where the event's message (its "id:" line to its blank line) lies in text.
        std::size_t at;
        std::size_t size;
    };
    std::string text;
    std::vector<Mark> marks;
};

class ServiceFeed {
public:
    // Events held for a server thread that has not taken them yet.
    static constexpr std::size_t MaxQueued = 65536;

    // GUI thread: the station as it stands now.
    void Publish(SnapshotPtr snapshot);
    // GUI thread: an event, numbered in order; wakes the server thread unless a wake is pending.
    void Push(const ChipEvent& result);
    void Push(const ChannelStatus& channel);
    void Push(const Counters& counters);

    // Server thread: the newest snapshot (null before the first).
    SnapshotPtr snapshot() const;
    // Server thread: the events pushed since the last call, in place of what events held (whose
    // buffers the feed then fills next). True when there were any: the server then calls again
    // by itself soon, and the pushes meanwhile wake nobody; once a call finds none, the next push
    // wakes the server again.
    bool TakeEvents(EventText& events);
    // Called on the pushing thread when events wait; it has to hand over to the server thread.
    void setWake(std::function<void()> wake);

private:
    template <typename What> void Append(const What& what);

    mutable std::mutex m_mutex;
    SnapshotPtr m_snapshot;
    EventText m_events;
    std::uint64_t m_nextId = 1;
    bool m_wakePending = false;
    std::function<void()> m_wake;
};

} // namespace corvex::service
