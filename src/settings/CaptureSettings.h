// Turning the settings controls into setup values right before a chip command, and the number
// texts that "S/N Decimal Display" rewrites. Both work on plain values (ControlValues), so the
// window, the tests and the batch mode share them.
#pragma once

#include "ControlValues.h"
#include "SetupValues.h"

#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace corvex {

// Protection codes of the items of "Chip Protection:" (item 0 chooses none).
inline constexpr std::array<std::uint8_t, 5> ProtectionModes = {0, 4, 5, 11, 19};
// Bits of SetupValues::OptionFlags that "Program EEP Data" and "S/N Big Endian" set.
inline constexpr std::uint8_t OptionFlagEep = 0x08;
inline constexpr std::uint8_t OptionFlagSnBigEndian = 0x40;

struct CaptureResult {
    bool ok = true;
    QString control;     // the object name of the edit whose text failed
    QString invalidText; // the number text that failed
    QString message;     // "'%s' is not a valid integer value"
    explicit operator bool() const { return ok; }
};

// The capture of the chip, signal, protection, password, count and serial-number settings, in
// the order the programmer's setup expects them. On a conversion failure it stops at that step:
// the fields captured before keep their new values, the rest keep their old ones, and the
// caller shows the message and starts no channel. infoMsg receives the serial-number lines.
CaptureResult CaptureSettings(const ControlValues& controls, SetupValues& values,
                              const std::function<void(const QString&)>& infoMsg);

// The password bytes: one byte per character in Latin-1 ("?" for characters outside it), at
// most 16, zero-filled.
std::array<std::uint8_t, 16> PasswordBytes(const QString& text);

// One serial-number text as "S/N Decimal Display" shows it: read with the 64-bit conversion,
// low 32 bits written as unsigned decimal ("%u") or as "0x%0.8x". nullopt for an invalid text.
std::optional<QString> SnDisplayText(const QString& text, bool decimal);

struct SnDisplayRewrite {
    QString snText;      // new text of SNEdit
    QString hwText;      // new text of EditSNHW
    QString invalidText; // the text that failed, empty on success
    QString message;     // conversion-error message, empty on success
    bool ok() const { return message.isEmpty(); }
};

// ChkBoxSNDPClick's rewrite of SNEdit, then EditSNHW. A failure leaves the failed edit's text
// (and, when SNEdit fails, EditSNHW's) as it was; an edit rewritten before the failure keeps
// its new text.
SnDisplayRewrite RewriteSnTexts(const QString& snText, const QString& hwText, bool decimal);

} // namespace corvex
