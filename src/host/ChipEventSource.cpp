#include "ChipEventSource.h"

#include "ProgrammerHost.h"

namespace corvex {

namespace {

constexpr std::uint8_t FunctionOn = 15;
constexpr std::uint8_t EightByteSerial = 8;

std::size_t Index(int channel) {
    return static_cast<std::size_t>(channel - 1);
}

bool UsesMainImage(OperatorCommand command) {
    switch (command) {
    case OperatorCommand::Download:
    case OperatorCommand::Auto:
    case OperatorCommand::Prog:
    case OperatorCommand::Verify:
        return true;
    default:
        return false;
    }
}

} // namespace

ChipEventSource::ChipEventSource(ProgrammerHost& host)
    : m_host(host), m_clock([] { return QDateTime::currentDateTimeUtc(); }) {}

QString ChipEventSource::PortOf(int channel) const {
    return m_host.port(channel).portName();
}

ChipEventSource::ImageFacts ChipEventSource::ImageFor(int channel, OperatorCommand command) const {
    const SetupValues& setup = m_host.state().Setup;
    ImageFacts facts;
    bool main = UsesMainImage(command);
    bool eep = false;
    switch (command) {
    case OperatorCommand::Download:
    case OperatorCommand::Auto:
        eep = setup.EepEnabled;
        break;
    case OperatorCommand::Prog:
        // A Prog run writes the EEP after the flash on channel 1 only.
        eep = setup.EepEnabled && channel == 1;
        break;
    case OperatorCommand::EepWrite:
    case OperatorCommand::EepVerify:
        eep = true;
        break;
    default:
        break;
    }
    if (!main && !eep)
        return facts;
    facts.image = m_host.display().productName();
    if (main) {
        // The checksums the channel was sent: those of its own bytes when it has any.
        const ChannelPatch& patch = m_host.channel(channel).Patch;
        facts.mainCrc = patch.active() ? patch.mainCrc : setup.MainCrc;
        facts.mainSum = patch.active() ? patch.mainSum : setup.MainSum;
    }
    if (eep) {
        facts.eepCrc = setup.EepCrc;
        facts.eepSum = setup.EepAcc;
    }
    return facts;
}

// What the setup block just sent to the channel's unit tells it: its first number is the
// operator's number moved on by a gain per channel before it, and each unit steps by the gain
// times the number of units.
ChipEventSource::UnitSetup ChipEventSource::SetupOf(int channel) const {
    const SetupValues& setup = m_host.state().Setup;
    UnitSetup unit;
    unit.image = ImageFor(channel, OperatorCommand::Download);
    unit.setup = setup;
    unit.job = m_jobName;
    unit.jobDigest = m_jobDigest;
    unit.jobKeys = m_jobKeys;
    unit.serialOn = setup.SnEnable == FunctionOn;
    unit.eightBytes = setup.SnLength == EightByteSerial;
    unit.step = setup.SnStep;
    if (const std::optional<std::uint64_t> base = m_host.state().AllocatedBase) {
        // A block of an allocation: the unit starts at its own place in it, high word included.
        const std::uint64_t first = *base + static_cast<std::uint64_t>(channel - 1) * setup.SnGain;
        unit.first = static_cast<std::uint32_t>(first);
        unit.high = static_cast<std::uint32_t>(first >> 32);
        if (const SerialAllocation* serials = m_host.serialAllocation())
            unit.pool = serials->pool();
        return unit;
    }
    unit.first = setup.SerialNumber + static_cast<std::uint32_t>(channel - 1) * setup.SnGain;
    unit.high = setup.SnHigh;
    return unit;
}

void ChipEventSource::CommandStarted(int channel, OperatorCommand command) {
    Started started;
    started.command = command;
    started.image = ImageFor(channel, command);
    const SetupValues& setup = m_host.state().Setup;
    const ControlValues controls = m_host.settings().Controls();
    // Auto and Prog patched the operator's number into the image they program, or gave the
    // channel a number of its own from the allocation.
    const bool programs = command == OperatorCommand::Auto || command == OperatorCommand::Prog;
    const ChannelPatch& patch = m_host.channel(channel).Patch;
    if (programs && patch.active()) {
        started.serialNumber = setup.SnLength == EightByteSerial ? patch.serialNumber
                                                                 : patch.serialNumber & 0xFFFFFFFFu;
        if (const SerialAllocation* serials = m_host.serialAllocation())
            started.serialPool = serials->pool();
    } else if (programs && setup.SnEnable == FunctionOn && controls.ChkBoxPCSN) {
        std::uint64_t number = setup.SerialNumber;
        if (setup.SnLength == EightByteSerial)
            number |= static_cast<std::uint64_t>(setup.SnHigh) << 32;
        started.serialNumber = number;
    }
    m_started[Index(channel)] = started;
    m_lastLine[Index(channel)].clear();
    if (command == OperatorCommand::Download)
        m_downloads[Index(channel)] = SetupOf(channel);
}

ChipEvent ChipEventSource::Base(int channel) const {
    ChipEvent event;
    event.timeUtc = m_clock();
    event.channel = channel;
    event.port = PortOf(channel);
    event.programmer = m_programmers.value(event.port);
    event.job = m_jobName;
    event.jobDigest = m_jobDigest;
    event.jobKeys = m_jobKeys;
    return event;
}

ChipEvent ChipEventSource::OnLineEvent(int channel, const Started& started, bool failed) const {
    ChipEvent event = Base(channel);
    event.mode = ChipMode::OnLine;
    event.command = started.command;
    event.ok = !failed;
    event.status = m_host.tracker().lastStatus(channel);
    if (failed)
        event.failureLine = m_lastLine[Index(channel)];
    event.image = started.image.image;
    event.mainCrc = started.image.mainCrc;
    event.mainSum = started.image.mainSum;
    event.eepCrc = started.image.eepCrc;
    event.eepSum = started.image.eepSum;
    event.serialNumber = started.serialNumber;
    event.serialPool = started.serialPool;
    return event;
}

std::optional<ChipEvent> ChipEventSource::Running(int channel) const {
    const std::optional<Started>& started = m_started[Index(channel)];
    if (!started)
        return std::nullopt;
    return OnLineEvent(channel, *started, true);
}

std::optional<ChipEvent> ChipEventSource::ChannelEnded(int channel, bool failed) {
    std::optional<Started> started;
    started.swap(m_started[Index(channel)]);
    if (!started)
        return std::nullopt;
    ChipEvent event = OnLineEvent(channel, *started, failed);

    std::optional<UnitSetup> download;
    download.swap(m_downloads[Index(channel)]);
    // Only a download that went through leaves the unit with the new setup (and a fresh count).
    if (started->command == OperatorCommand::Download && !failed && download)
        m_units.insert(event.port, *download);
    return event;
}

ChipEvent ChipEventSource::StandAloneResult(int channel, bool good, std::uint8_t result) {
    ChipEvent event = Base(channel);
    event.mode = ChipMode::StandAlone;
    event.command = OperatorCommand::StandAlone;
    event.ok = good;
    event.status = result;
    if (!good)
        event.failureLine = ProgressReports::CompletedLine(channel, false);
    // The programmer works from its last download, whatever is open on the host now: the
    // record names a job only when that download was the job's.
    event.job.clear();
    event.jobDigest.clear();
    event.jobKeys.clear();
    const auto unit = m_units.find(event.port);
    if (unit == m_units.end())
        return event;
    event.job = unit->job;
    event.jobDigest = unit->jobDigest;
    event.jobKeys = unit->jobKeys;
    event.image = unit->image.image;
    event.mainCrc = unit->image.mainCrc;
    event.mainSum = unit->image.mainSum;
    event.eepCrc = unit->image.eepCrc;
    event.eepSum = unit->image.eepSum;
    if (good) {
        // A failed chip hands out no number; four-byte numbers wrap, eight-byte ones carry.
        if (unit->serialOn) {
            const std::uint64_t advance = unit->goodChips * unit->step;
            if (unit->eightBytes) {
                const std::uint64_t first =
                    (static_cast<std::uint64_t>(unit->high) << 32) | unit->first;
                event.serialNumber = first + advance;
            } else {
                event.serialNumber = static_cast<std::uint32_t>(unit->first + advance);
            }
            event.serialDerived = true;
            event.serialPool = unit->pool;
        }
        ++unit->goodChips;
    }
    return event;
}

std::optional<HeldData> ChipEventSource::heldBy(const QString& port) const {
    const auto unit = m_units.find(port);
    if (unit == m_units.end())
        return std::nullopt;
    HeldData held;
    held.mainCrc = unit->image.mainCrc.value_or(0);
    held.mainSum = unit->image.mainSum.value_or(0);
    held.eepCrc = unit->image.eepCrc;
    held.eepSum = unit->image.eepSum;
    held.setup = unit->setup;
    held.job = unit->job;
    held.jobDigest = unit->jobDigest;
    return held;
}

void ChipEventSource::ChannelLine(int channel, const QString& text) {
    if (channel >= 1 && channel <= ChannelCount)
        m_lastLine[Index(channel)] = text;
}

void ChipEventSource::ProgrammerIdentified(const QString& port, const QString& name) {
    m_programmers.insert(port, name);
}

} // namespace corvex
