#include "SimPortProvider.h"

namespace corvex::sim {

SimPortProvider::SimPortProvider(int units, const SimKnobs& knobs) {
    for (int k = 1; k <= units; ++k) {
        auto parked = std::make_unique<MemoryPort>(PortName(k));
        auto unit = std::make_unique<SimulatedUnit>(*parked, knobs);
        // Moving the pointer leaves the port itself in place, so the reference its unit was built
        // with stays valid.
        m_parked.push_back(std::move(parked));
        m_units.push_back(std::move(unit));
    }
}

SimPortProvider::~SimPortProvider() = default;

QStringList SimPortProvider::Candidates() {
    QStringList names;
    for (int k = 1; k <= unitCount(); ++k)
        names << PortName(k);
    return names;
}

std::unique_ptr<SerialPort> SimPortProvider::Create(const QString& name) {
    for (int k = 1; k <= unitCount(); ++k) {
        if (name != PortName(k))
            continue;
        auto port = std::make_unique<MemoryPort>(name);
        port->setRecordWrites(false);
        MemoryPort::Connect(*port, unit(k).devicePort());
        return port;
    }
    // Names count from 1: with two units, SIM0 and SIM3 both end here.
    return nullptr;
}

QString SimPortProvider::ProgrammerKey(const QString&) {
    return {};
}

} // namespace corvex::sim
