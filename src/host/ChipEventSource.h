// Builds the ChipEvent of every chip result from what the host core knows at the time: the
// command a channel was started with and the settings it captured, how the channel ended (the
// status behind it and the line it showed), the programmer identified on each port, and, for
// stand-alone results, the setup block each unit was last given and the good chips it has
// reported since, from which the serial number it handed out follows.
#pragma once

#include "ChannelState.h"
#include "ChipEvent.h"
#include "HeldData.h"

#include <QHash>
#include <array>
#include <functional>
#include <optional>

namespace corvex {

class ProgrammerHost;

class ChipEventSource {
public:
    explicit ChipEventSource(ProgrammerHost& host);

    // The job the results belong to, its digest and the ids of the keys that signed it (empty
    // while none is open).
    void setJob(const QString& name, const QString& digest, const QStringList& keys = {}) {
        m_jobName = name;
        m_jobDigest = digest;
        m_jobKeys = keys;
    }
    const QString& jobName() const { return m_jobName; }
    // Where the UTC time of an event comes from (tests may fix it).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

    // A command started an operation on the channel, after it captured the settings, patched
    // the serial number and sent the first packet.
    void CommandStarted(int channel, OperatorCommand command);
    // The channel's operation ended; the event of the command that started it, if any.
    std::optional<ChipEvent> ChannelEnded(int channel, bool failed);
    // The event of the command the channel runs, as a failed end would give it now; nullopt
    // while it runs none.
    std::optional<ChipEvent> Running(int channel) const;
    // A programmer in stand-alone mode reported a chip result (result: the report's byte).
    ChipEvent StandAloneResult(int channel, bool good, std::uint8_t result);
    // A line the channel showed (the last one before a failed end is its failure line).
    void ChannelLine(int channel, const QString& text);
    // The programmer on this port answered the identity query with this model name.
    void ProgrammerIdentified(const QString& port, const QString& name);
    // What the programmer on this port holds after its last successful download in this run
    // (nullopt while none was seen).
    std::optional<HeldData> heldBy(const QString& port) const;
    // The model name the programmer on this port gave (empty while none has answered).
    QString programmerOn(const QString& port) const { return m_programmers.value(port); }
    // The command the channel runs, from its start until its end is announced.
    std::optional<OperatorCommand> startedCommand(int channel) const {
        const auto& started = m_started[static_cast<std::size_t>(channel - 1)];
        return started ? std::optional(started->command) : std::nullopt;
    }

private:
    // The image part of an event: file name and the checksums the setup values carried.
    struct ImageFacts {
        QString image;
        std::optional<std::uint16_t> mainCrc, mainSum, eepCrc, eepSum;
    };
    struct Started {
        OperatorCommand command = OperatorCommand::Auto;
        ImageFacts image;
        std::optional<std::uint64_t> serialNumber;
        QString serialPool;
    };
    // What a unit was given by its last setup block, and what it has done since.
    struct UnitSetup {
        ImageFacts image;
        bool serialOn = false;
        bool eightBytes = false;
        std::uint32_t first = 0; // this unit's first serial number (low 32 bits)
        std::uint32_t high = 0;  // the high word of an 8-byte number
        std::uint16_t step = 0;
        std::uint64_t goodChips = 0;
        // The pool of an allocated block (empty: numbers from "S/N Initial").
        QString pool;
        // The settings of the block, and the job they and the image were.
        SetupValues setup;
        QString job;
        QString jobDigest;
        QStringList jobKeys;
    };

    ChipEvent Base(int channel) const;
    ChipEvent OnLineEvent(int channel, const Started& started, bool failed) const;
    ImageFacts ImageFor(int channel, OperatorCommand command) const;
    UnitSetup SetupOf(int channel) const;
    QString PortOf(int channel) const;

    ProgrammerHost& m_host;
    QString m_jobName;
    QString m_jobDigest;
    QStringList m_jobKeys;
    std::function<QDateTime()> m_clock;
    std::array<std::optional<Started>, ChannelCount> m_started;
    std::array<std::optional<UnitSetup>, ChannelCount> m_downloads;
    std::array<QString, ChannelCount> m_lastLine;
    // Keyed by port: the stand-alone start may give a port another channel than its download.
    QHash<QString, UnitSetup> m_units;
    QHash<QString, QString> m_programmers;
};

} // namespace corvex
