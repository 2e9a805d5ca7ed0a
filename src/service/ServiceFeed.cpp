#include "ServiceFeed.h"

namespace corvex::service {

void ServiceFeed::Publish(SnapshotPtr snapshot) {
    std::lock_guard lock(m_mutex);
    m_snapshot = std::move(snapshot);
}

void ServiceFeed::Push(StationEvent event) {
    std::function<void()> wake;
    {
        std::lock_guard lock(m_mutex);
        event.id = m_nextId++;
        // Without a server there is nobody to tell; a server that cannot keep up loses events
        // (their numbers show the gap) rather than the station its memory.
        if (!m_wake || m_events.size() >= MaxQueued)
            return;
        m_events.push_back(std::move(event));
        if (!m_wakePending) {
            m_wakePending = true;
            wake = m_wake;
        }
    }
    if (wake)
        wake();
}

SnapshotPtr ServiceFeed::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_snapshot;
}

bool ServiceFeed::TakeEvents(std::vector<StationEvent>& events) {
    events.clear();
    std::lock_guard lock(m_mutex);
    events.swap(m_events);
    m_wakePending = !events.empty();
    return m_wakePending;
}

void ServiceFeed::setWake(std::function<void()> wake) {
    std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
    m_wakePending = false;
}

} // namespace corvex::service
