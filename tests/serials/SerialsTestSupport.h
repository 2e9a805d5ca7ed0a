// Shared by the serial-number tests: a host with simulated units whose chip events are recorded
// as in the program and whose serial numbers come from an allocator on the same records file,
// and the numbers the simulated chips really hold.
#pragma once

#include "RecordsTestSupport.h"

#include "SerialAllocator.h"
#include "SerialsConfig.h"

#include <memory>

namespace corvex::test {

// The default place of the number: three bytes past S/N Addr 0x0000FFF0.
inline constexpr std::size_t SerialAt = 0xFFF3;

// The four-byte little-endian number a simulated chip holds at the default place.
inline std::uint32_t ChipSerial(const sim::ProgrammerModel& model) {
    const auto flash = model.chip().flash();
    std::uint32_t number = 0;
    for (int i = 3; i >= 0; --i)
        number = (number << 8) | flash[SerialAt + static_cast<std::size_t>(i)];
    return number;
}

inline serials::Config StationSerials(const QString& pool, serials::PoolRange range) {
    serials::Config config;
    config.mode = serials::Mode::Station;
    config.pool = pool;
    config.ranges.insert(pool, range);
    return config;
}

// A recorded host rig whose serial numbers are allocated.
struct AllocatedRig {
    AllocatedRig(records::Config recordsConfig, serials::Config serialsConfig, int units = 4,
                 const sim::SimKnobs& knobs = {})
        : recorded(recordsConfig, units, knobs),
          allocator(std::move(serialsConfig), std::move(recordsConfig), recorded.rig.host.log()) {
        recorded.rig.host.setSerialAllocation(&allocator);
    }
    ~AllocatedRig() { allocator.Close(); }

    // Opens the records and the allocator and starts the host.
    bool Start() {
        recorded.Open();
        allocator.Open();
        return recorded.rig.Start();
    }
    // Settings of on-line S/N: the number patched at the default place, a gain of 1.
    void OnlineSerials() {
        auto& c = recorded.rig.settings.values;
        c.CheckBoxSN = true;
        c.ChkBoxPCSN = true;
    }
    bool LoadImage(std::uint32_t seed = 7) {
        return recorded.rig.LoadImage(hostrig::RandomBytes(hostrig::FlashBytes, seed));
    }
    bool Auto() {
        recorded.rig.commands.AutoSpdBtnClick();
        return recorded.rig.WaitIdle();
    }
    // The records of on-line Auto runs, in order.
    Rows AutoRecords() {
        recorded.store->Flush(10000);
        return SqliteRecords(recorded.config.localPath, QStringLiteral("WHERE command = 'auto'"));
    }
    QStringList LogLinesWith(const QString& text) { return recorded.LogLinesWith(text); }
    hostrig::Rig& rig() { return recorded.rig; }

    RecordedRig recorded;
    serials::SerialAllocator allocator;
};

inline std::uint64_t SerialOf(const QVariantMap& row) {
    return row.value(QStringLiteral("serial_number")).toString().mid(2).toULongLong(nullptr, 16);
}

} // namespace corvex::test
