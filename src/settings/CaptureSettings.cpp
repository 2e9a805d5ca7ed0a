// The capture runs step by step and writes each field as soon as it is known, so a failing
// number text leaves exactly the fields of the earlier steps changed.
#include "CaptureSettings.h"

#include "NumberText.h"

#include <QList>
#include <QStringView>

namespace corvex {

namespace {

constexpr int InTimeUnitMs = 30;
constexpr int OffTimeUnitMs = 30;
constexpr int PowerOnUnitMs = 10;
constexpr std::uint8_t ConstByte52Value = 20;
constexpr std::uint8_t AutoDetectOn = 3;
constexpr std::uint8_t OptionVolt50 = 0x04;
constexpr std::uint8_t SignalKeepVo = 0x01;
constexpr std::uint8_t SignalRunChip = 0x02;
constexpr std::uint8_t SignalOutReset = 0x04;
constexpr std::uint8_t EepModeOn = 0x30;
constexpr std::uint8_t ProtectChosen = 0x01;
constexpr std::uint8_t PasswordUsed = 0x02;
constexpr std::uint8_t PasswordIsBl = 0x04;
constexpr int RadioVolt33 = 0;
constexpr int PasswordItemOcd = 1;
constexpr int PasswordItemBl = 2;
constexpr std::uint8_t FunctionOn = 15;
constexpr std::uint32_t NotUsed32 = 0xFFFFFFFF;
constexpr std::uint8_t SnLengthLong = 8;
constexpr std::uint8_t SnLengthShort = 4;
constexpr uint LatinMax = 0xFF;

CaptureResult Failed(const QString& control, const QString& text) {
    return CaptureResult{false, control, text, InvalidIntegerMessage(text)};
}

} // namespace

// Walks code points rather than UTF-16 units, so a character stored as a surrogate pair gives one
// "?" and takes one of the 16 places. A password of 16 or more characters leaves no zero byte at
// the end.
std::array<std::uint8_t, 16> PasswordBytes(const QString& text) {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t i = 0;
    for (const uint c : QStringView(text).toUcs4()) {
        if (i == bytes.size())
            break;
        bytes[i++] = c <= LatinMax ? static_cast<std::uint8_t>(c) : std::uint8_t('?');
    }
    return bytes;
}

CaptureResult CaptureSettings(const ControlValues& c, SetupValues& v,
                              const std::function<void(const QString&)>& infoMsg) {
    // Chip, signal, protection and password part.
    v.PowerOnTime = static_cast<std::uint8_t>(c.SpinEditPwr / PowerOnUnitMs);
    v.InTime = static_cast<std::uint8_t>(c.SpinEditInTm / InTimeUnitMs);
    v.OffTime = static_cast<std::uint8_t>(c.SpinEditOuTim / OffTimeUnitMs);

    v.AutoDetect = c.ChkBoxAuDT ? AutoDetectOn : 0;

    v.OptionFlags = c.RadioGpVolt == RadioVolt33 ? 0 : OptionVolt50;
    v.EepEnabled = c.ChkBoxEep;
    if (c.ChkBoxEep)
        v.OptionFlags |= OptionFlagEep;

    v.ConstByte52 = ConstByte52Value;

    v.SignalFlags = 0;
    if (!c.ChkBoxShutPow)
        v.SignalFlags |= SignalKeepVo;
    if (c.ChkBoxStrChip)
        v.SignalFlags |= SignalRunChip;
    if (c.CheckBoxRst)
        v.SignalFlags |= SignalOutReset;

    v.EepMode = c.ChkBoxEep ? EepModeOn : 0;

    // An item outside the list (no selection) counts as "No Protection".
    const bool protect =
        c.ComBoxProt > 0 && c.ComBoxProt < static_cast<int>(ProtectionModes.size());
    v.ProtectFlags = 0;
    v.ProtectAfterVerify = protect;
    v.ProtectionMode = 0;
    if (protect) {
        v.ProtectFlags |= ProtectChosen;
        v.ProtectionMode = ProtectionModes[static_cast<std::size_t>(c.ComBoxProt)];
    }

    if (c.ComBoxPSW == PasswordItemOcd || c.ComBoxPSW == PasswordItemBl) {
        v.ProtectFlags |= PasswordUsed;
        if (c.ComBoxPSW == PasswordItemBl)
            v.ProtectFlags |= PasswordIsBl;
    }

    // Carried whatever the password item says: the programmer decides by the flags.
    v.Password = PasswordBytes(c.EditPSW);

    // Count-limit and serial-number part.
    v.CountLimit = c.CheckBoxCtrl ? static_cast<std::uint32_t>(c.SpinEditNum) : NotUsed32;
    v.CountEnable = c.CheckBoxCtrl ? FunctionOn : 0;

    if (c.SNOrderChk)
        v.OptionFlags |= OptionFlagSnBigEndian;

    v.SnLength = c.ChkBoxSNLen ? SnLengthLong : SnLengthShort;

    // Read on every capture, so a bad gain blocks commands even with serial numbers off.
    const auto gain = StrToInt(c.GainEdit, IntRange::Integer);
    if (!gain)
        return Failed(QStringLiteral("GainEdit"), c.GainEdit);
    v.SnGain = static_cast<std::uint16_t>(Low32(*gain));

    if (c.CheckBoxSN) {
        v.SnEnable = FunctionOn;
        const auto sn = StrToUInt32(c.SNEdit, IntRange::Unsigned32);
        if (!sn)
            return Failed(QStringLiteral("SNEdit"), c.SNEdit);
        v.SerialNumber = *sn;
        const auto address = StrToUInt32(c.AddrEdit, IntRange::Unsigned32);
        if (!address)
            return Failed(QStringLiteral("AddrEdit"), c.AddrEdit);
        v.SnAddress = *address;
        if (c.ChkBoxSNLen) {
            const auto high = StrToUInt32(c.EditSNHW, IntRange::Unsigned32);
            if (!high)
                return Failed(QStringLiteral("EditSNHW"), c.EditSNHW);
            v.SnHigh = *high;
        } else {
            v.SnHigh = NotUsed32;
        }
        infoMsg(QStringLiteral("Serial No function is used : "));
        infoMsg(QStringLiteral("SN Address is 0x%1,Current SN is 0x%2.")
                    .arg(HexDigits(v.SnAddress, 6), HexDigits(v.SerialNumber, 8)));
    } else {
        v.SnEnable = 0;
        v.SerialNumber = 0;
        v.SnAddress = NotUsed32;
        v.SnHigh = NotUsed32;
        infoMsg(QStringLiteral("Serial No function is not used!"));
    }
    return {};
}

// Negative input shows as its unsigned 32-bit pattern: "-1" becomes "4294967295" or "0xFFFFFFFF".
std::optional<QString> SnDisplayText(const QString& text, bool decimal) {
    const auto value = StrToInt(text, IntRange::Int64);
    if (!value)
        return std::nullopt;
    const std::uint32_t low = Low32(*value);
    return decimal ? QString::number(low) : Hex8Text(low);
}

// Starts from the old texts and replaces each once it converts, so an early return keeps the rest.
// With decimal off, "16" and "zz" give "0x00000010", an unchanged "zz", and "zz" as the invalid
// text.
SnDisplayRewrite RewriteSnTexts(const QString& snText, const QString& hwText, bool decimal) {
    SnDisplayRewrite r{snText, hwText, {}, {}};
    const auto sn = SnDisplayText(snText, decimal);
    if (!sn) {
        r.invalidText = snText;
        r.message = InvalidIntegerMessage(snText);
        return r;
    }
    r.snText = *sn;
    const auto hw = SnDisplayText(hwText, decimal);
    if (!hw) {
        r.invalidText = hwText;
        r.message = InvalidIntegerMessage(hwText);
        return r;
    }
    r.hwText = *hw;
    return r;
}

} // namespace corvex
