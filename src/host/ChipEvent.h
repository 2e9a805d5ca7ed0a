// What the host core announces about every chip result: the end of an operator command on a
// channel (success or failure) and every result a programmer reports in stand-alone mode, with
// what is known about it at that moment. Listeners (the production records, the production
// page) take it from here; the core itself keeps none of it.
#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace corvex {

enum class ChipMode { OnLine, StandAlone };

// How the operation behind a result ended: the programmer answered or its time-out ran out
// (Completed), or the program ended it while it ran (Aborted: closing, a signal, the batch
// time-out, the watchdog) or its programmer hung up during it (Aborted after the time-out).
enum class EndState { Completed, Aborted };

// The operator commands a result can come from, and the stand-alone results.
enum class OperatorCommand {
    Download,
    Auto,
    Blank,
    Erase,
    Prog,
    Verify,
    EepWrite,
    EepVerify,
    Read,
    ReadEep,
    ReadInfo,
    Protect,
    StandAlone,
};

// The command's word, as the batch mode's --run takes it ("download", "auto", ...);
// "standalone" for stand-alone results.
QString OperatorCommandName(OperatorCommand command);
// The command a word names; nullopt for an unknown word.
std::optional<OperatorCommand> OperatorCommandFromName(const QString& name);
// Whether a result of this command is a chip programmed (the results a yield is made of):
// Auto, Prog and the stand-alone results.
bool ProgramsChips(OperatorCommand command);

struct ChipEvent {
    QDateTime timeUtc;
    int channel = 0;
    QString port;       // the channel's serial device
    QString programmer; // the model name its identity answer gave, when it was identified
    ChipMode mode = ChipMode::OnLine;
    OperatorCommand command = OperatorCommand::Auto;
    bool ok = false;
    // The programmer's status code: the answer's for a command (none after a time-out or an
    // abort), the reported result for a stand-alone chip.
    std::optional<std::uint8_t> status;
    // The message line the channel showed for a failure (empty for a success).
    QString failureLine;
    // The image the chip was programmed or compared with, and the checksums the setup values
    // carried (the EEP pair only when EEP data was part of it).
    QString image;
    std::optional<std::uint16_t> mainCrc;
    std::optional<std::uint16_t> mainSum;
    std::optional<std::uint16_t> eepCrc;
    std::optional<std::uint16_t> eepSum;
    // The chip's serial number where it is known: the one patched into the image on-line, or
    // for a good stand-alone chip the one the unit handed out, worked out from the setup block
    // it was given and the good chips it reported since (serialDerived).
    std::optional<std::uint64_t> serialNumber;
    bool serialDerived = false;
    // The pool the number was handed out from when serial numbers are allocated (empty when
    // they come from "S/N Initial"), and whether the number was given back because the chip
    // failed: it then goes to the next chip and this chip does not keep it.
    QString serialPool;
    bool serialReleased = false;
    // The open job the result belongs to, and its digest (both empty while none is open).
    QString job;
    QString jobDigest;
    // The ids of the keys that signed the open job (empty for an unsigned job or none).
    QStringList jobKeys;
    EndState endState = EndState::Completed;
};

} // namespace corvex

Q_DECLARE_METATYPE(corvex::ChipEvent)
