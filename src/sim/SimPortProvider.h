// Simulated programmer units offered as serial ports "SIM1" ... "SIMn", for the demo mode: each
// name opens a fresh host end wired to its unit, which keeps its chip across reopenings.
#pragma once

#include "PortProvider.h"
#include "SimulatedUnit.h"

#include <memory>
#include <vector>

namespace corvex::sim {

class SimPortProvider : public PortProvider {
public:
    explicit SimPortProvider(int units, const SimKnobs& knobs = {});
    ~SimPortProvider() override;

    static QString PortName(int unit) { return QStringLiteral("SIM%1").arg(unit); }

    QStringList Candidates() override;
    std::unique_ptr<SerialPort> Create(const QString& name) override;
    // None: a demo unit exists only for its run, so a channel kept for it would be held for a
    // programmer that never comes back.
    QString ProgrammerKey(const QString& name) override;

    int unitCount() const { return static_cast<int>(m_units.size()); }
    SimulatedUnit& unit(int k) { return *m_units[static_cast<std::size_t>(k - 1)]; }

private:
    // The host end a unit was built on before any channel opened it.
    std::vector<std::unique_ptr<MemoryPort>> m_parked;
    std::vector<std::unique_ptr<SimulatedUnit>> m_units;
};

} // namespace corvex::sim
