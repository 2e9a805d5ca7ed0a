/*
 * Two snapshots of a download are built and compared here. CurrentData captures the controls into
 * a copy of the setup, so asking what a download would send leaves the caller's values alone, and
 * then adds the image checksums. HeldDataDifferences takes two such snapshots, compares checksums
 * before settings, and returns one text per kind of difference. An empty list therefore means that
 * nothing compared here differs.
 */
#include "HeldData.h"

#include "CaptureSettings.h"
#include "NumberText.h"

namespace corvex {

namespace {

QString Pair(std::uint16_t crc, std::uint16_t sum) {
    return QStringLiteral("0x%1/0x%2").arg(HexDigits(crc, 4), HexDigits(sum, 4));
}

// The CRC alone decides whether EEP data counts as present; a sum missing beside it prints as
// 0x0000.
QString EepText(const HeldData& data) {
    return data.eepCrc ? Pair(*data.eepCrc, data.eepSum.value_or(0)) : QStringLiteral("none");
}

// The setup block's settings a programmer works with, in the groups the operator sets them in.
// The EEP part is compared with the EEP data; the serial number a programmer counts on from
// is its own once it runs.
QStringList SettingGroupsThatDiffer(const SetupValues& a, const SetupValues& b) {
    // Both flags are masked out because they are judged elsewhere: EEP by its checksums, the byte
    // order with the S/N function below. The complement is wider than a byte, hence the cast.
    constexpr std::uint8_t ChipOptions =
        static_cast<std::uint8_t>(~(OptionFlagEep | OptionFlagSnBigEndian));
    QStringList groups;
    if (a.AutoDetect != b.AutoDetect ||
        (a.OptionFlags & ChipOptions) != (b.OptionFlags & ChipOptions) ||
        a.SignalFlags != b.SignalFlags || a.InTime != b.InTime || a.OffTime != b.OffTime ||
        a.PowerOnTime != b.PowerOnTime || a.ConstByte52 != b.ConstByte52)
        groups << QStringLiteral("signal setup");
    if (a.ProtectionMode != b.ProtectionMode || a.ProtectFlags != b.ProtectFlags)
        groups << QStringLiteral("protection");
    // Serial settings count only if at least one side numbers chips: lengths 4 and 2 with SnEnable
    // 0 on both sides are no difference.
    const bool serials = a.SnEnable != 0 || b.SnEnable != 0;
    if (serials &&
        (a.SnEnable != b.SnEnable || a.SnLength != b.SnLength || a.SnGain != b.SnGain ||
         a.SnAddress != b.SnAddress ||
         (a.OptionFlags & OptionFlagSnBigEndian) != (b.OptionFlags & OptionFlagSnBigEndian)))
        groups << QStringLiteral("S/N function");
    if (a.CountEnable != b.CountEnable || a.CountLimit != b.CountLimit)
        groups << QStringLiteral("number control");
    return groups;
}

} // namespace

std::optional<HeldData> CurrentData(const SetupValues& setup, const ControlValues& controls,
                                    QString* problem) {
    HeldData current;
    current.setup = setup;
    const CaptureResult capture = CaptureSettings(controls, current.setup, [](const QString&) {});
    if (!capture.ok) {
        if (problem)
            *problem = capture.message;
        return std::nullopt;
    }
    // The checksums come from the caller's setup, not from the captured copy.
    current.mainCrc = setup.MainCrc;
    current.mainSum = setup.MainSum;
    // Left empty when unticked, so that "no EEP data" stays distinct from a checksum of 0.
    if (controls.ChkBoxEep) {
        current.eepCrc = setup.EepCrc;
        current.eepSum = setup.EepAcc;
    }
    return current;
}

QStringList HeldDataDifferences(const HeldData& held, const HeldData& current) {
    QStringList differences;
    if (held.mainCrc != current.mainCrc || held.mainSum != current.mainSum)
        differences << QStringLiteral("main CRC/sum %1, now %2")
                           .arg(Pair(held.mainCrc, held.mainSum),
                                Pair(current.mainCrc, current.mainSum));
    // An empty optional differs from any value, so EEP data on one side only is reported too, as
    // in "EEP CRC/sum none, now 0x1234/0x5678".
    if (held.eepCrc != current.eepCrc || held.eepSum != current.eepSum)
        differences
            << QStringLiteral("EEP CRC/sum %1, now %2").arg(EepText(held), EepText(current));
    const QStringList groups = SettingGroupsThatDiffer(held.setup, current.setup);
    if (!groups.isEmpty())
        differences
            << QStringLiteral("different settings (%1)").arg(groups.join(QStringLiteral(", ")));
    return differences;
}

} // namespace corvex
