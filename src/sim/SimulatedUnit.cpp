#include "SimulatedUnit.h"

#include <span>

namespace corvex::sim {

SimulatedUnit::SimulatedUnit(MemoryPort& hostPort, const SimKnobs& knobs, QObject* parent)
    : UnitRunner(knobs, parent), m_port(QStringLiteral("sim:%1").arg(hostPort.portName())) {
    MemoryPort::Connect(m_port, hostPort);
    // The unit talks for as long as the program runs: keep no copy of what it sends.
    m_port.setRecordWrites(false);
    m_port.open();
    connect(&m_port, &SerialPort::dataReceived, this, &SimulatedUnit::feed);
}

void SimulatedUnit::reconnect() {
    model().reconnect();
    m_port.open();
}

void SimulatedUnit::writeLine(const QByteArray& bytes) {
    m_port.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                           static_cast<std::size_t>(bytes.size())));
}

void SimulatedUnit::dropLine() {
    if (MemoryPort* host = m_port.peer())
        host->simulateHangUp();
    m_port.close();
}

} // namespace corvex::sim
