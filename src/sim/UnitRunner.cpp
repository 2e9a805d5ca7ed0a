#include "UnitRunner.h"

#include <algorithm>

namespace corvex::sim {

UnitRunner::UnitRunner(const SimKnobs& knobs, QObject* parent) : QObject(parent), m_model(knobs) {
    m_clock.start();
    m_sendTimer.setSingleShot(true);
    m_sendTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_sendTimer, &QTimer::timeout, this, &UnitRunner::sendNext);
    connect(&m_chipTimer, &QTimer::timeout, this, &UnitRunner::autoInsert);
    setKnobs(knobs);
}

void UnitRunner::setKnobs(const SimKnobs& knobs) {
    m_model.setKnobs(knobs);
    if (knobs.standAloneIntervalMs > 0)
        m_chipTimer.start(knobs.standAloneIntervalMs);
    else
        m_chipTimer.stop();
}

bool UnitRunner::InsertChip() {
    if (busy() || !m_model.InsertChip())
        return false;
    pump();
    return true;
}

void UnitRunner::autoInsert() {
    if (m_model.inStandAlone())
        InsertChip();
}

void UnitRunner::feed(const QByteArray& bytes) {
    const std::size_t before = m_model.received().size();
    m_model.receive(bytes);
    const auto& all = m_model.received();
    // Copies: a handler may script the model, which may clear its record.
    const std::vector<ReceivedPacket> fresh(
        all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
    pump();
    for (const ReceivedPacket& packet : fresh)
        emit packetReceived(packet);
}

void UnitRunner::holdAfter(int transmissions) {
    m_holdAfter = std::max(transmissions, 0);
}

void UnitRunner::release() {
    m_holdAfter = -1;
    pump();
}

void UnitRunner::pump() {
    if (m_sendTimer.isActive() || !m_model.hasOutput() || m_holdAfter == 0)
        return;
    if (m_holdAfter > 0)
        --m_holdAfter;
    m_next = m_model.takeOutput();
    // The wait runs from when the line is free: behind the previous transmission, or from now.
    const std::int64_t now = nowUs();
    const std::int64_t due = std::max(now, m_lineFreeUs) + m_next.delayUs;
    m_lineFreeUs = due;
    // The timer counts whole milliseconds: it wakes at or before the due time, and sendNext
    // waits out the rest, so a paced answer is held for its line time and not up to a
    // millisecond more on every transmission.
    const std::int64_t waitMs = (due - now) / 1000;
    m_sendTimer.start(static_cast<int>(std::min<std::int64_t>(waitMs, INT32_MAX)));
}

void UnitRunner::sendNext() {
    if (nowUs() < m_lineFreeUs) {
        m_sendTimer.start(0);
        return;
    }
    Transmission t = std::move(m_next);
    m_next = {};
    if (t.hangUp) {
        dropLine();
        emit hungUp();
    } else if (!t.bytes.isEmpty()) {
        writeLine(t.bytes);
        emit sent(t.bytes);
    }
    pump();
}

} // namespace corvex::sim
