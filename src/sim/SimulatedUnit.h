// A simulated programmer unit inside the process: it owns the device end of an in-memory port
// pair and answers whatever the host writes into the other end, on the event loop. Tests and
// the demo use it in place of a unit on a serial line.
#pragma once

#include "MemoryPort.h"
#include "UnitRunner.h"

namespace corvex::sim {

class SimulatedUnit : public UnitRunner {
    Q_OBJECT
public:
    // Connects the unit's own port end to hostPort; the host opens and closes its end itself.
    explicit SimulatedUnit(MemoryPort& hostPort, const SimKnobs& knobs = {},
                           QObject* parent = nullptr);

    MemoryPort& devicePort() { return m_port; }
    // Plugs the unit back in after a hang-up: it answers again, with its memory kept.
    void reconnect();

protected:
    void writeLine(const QByteArray& bytes) override;
    void dropLine() override;

private:
    MemoryPort m_port;
};

} // namespace corvex::sim
