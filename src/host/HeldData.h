// What a programmer works from in stand-alone mode: the image, EEP data and setup block of its
// last successful download, which a later load, job or change of settings on the host does not
// reach. The host compares it with what it would download now before it lets the programmers
// work on their own, and their records name what they hold.
#pragma once

#include "ControlValues.h"
#include "SetupValues.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace corvex {

struct HeldData {
    std::uint16_t mainCrc = 0;
    std::uint16_t mainSum = 0;
    // Only when EEP data was part of the download.
    std::optional<std::uint16_t> eepCrc;
    std::optional<std::uint16_t> eepSum;
    // The settings the setup block carried.
    SetupValues setup;
    // The open job the image and settings were, unchanged, when they were downloaded (empty
    // when they were no job's).
    QString job;
    QString jobDigest;
};

// What a download would give a programmer now: the current image's checksums (setup holds
// them), the EEP data when "Program EEP Data" is ticked and the settings as the controls hold
// them (no job). nullopt, with the capture's message, when the controls cannot be captured.
std::optional<HeldData> CurrentData(const SetupValues& setup, const ControlValues& controls,
                                    QString* problem);

// How what a programmer holds differs from the current data, each difference as a log line
// names it ("main CRC/sum 0x1234/0x5678, now 0x9ABC/0xDEF0"); empty when the programmer would
// program the same chips. The serial number a programmer has counted on to and the job's name
// are no difference.
QStringList HeldDataDifferences(const HeldData& held, const HeldData& current);

} // namespace corvex
