#include "ServiceFeed.h"

#include "StationJson.h"

namespace corvex::service {

void ServiceFeed::Publish(SnapshotPtr snapshot) {
    std::lock_guard lock(m_mutex);
    m_snapshot = std::move(snapshot);
}

template <typename What> void ServiceFeed::Append(const What& what) {
    std::function<void()> wake;
    {
        std::lock_guard lock(m_mutex);
        const std::uint64_t id = m_nextId++;
        // Without a server there is nobody to tell; a server that cannot keep up loses events
        // (their numbers show the gap) rather than the station its memory.
        if (!m_wake || m_events.marks.size() >= MaxQueued)
            return;
        // Written under the lock, where its number is known: a fraction of a microsecond, and
        // the server thread takes the lock only to swap the buffers.
        const std::size_t at = m_events.text.size();
        AppendSseId(m_events.text, id);
        AppendSseBody(m_events.text, what);
        m_events.marks.push_back({id, at, m_events.text.size() - at});
        if (!m_wakePending) {
            m_wakePending = true;
            wake = m_wake;
        }
    }
    if (wake)
        wake();
}

void ServiceFeed::Push(const ChipEvent& result) {
    Append(result);
}

void ServiceFeed::Push(const ChannelStatus& channel) {
    Append(channel);
}

void ServiceFeed::Push(const Counters& counters) {
    Append(counters);
}

SnapshotPtr ServiceFeed::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_snapshot;
}

bool ServiceFeed::TakeEvents(EventText& events) {
    events.text.clear();
    events.marks.clear();
    std::lock_guard lock(m_mutex);
    std::swap(events, m_events);
    m_wakePending = !events.marks.empty();
    return m_wakePending;
}

void ServiceFeed::setWake(std::function<void()> wake) {
    std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
    m_wakePending = false;
}

} // namespace corvex::service
