// A programmer in stand-alone mode programs what it was last downloaded, whatever the host loaded
// since: the stand-alone start names every programmer whose data is not what a download would
// give it now, and every stand-alone record carries the checksums of what the unit holds.
#include "HostRig.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

using namespace corvex;
using namespace hostrig;

namespace {

struct Checksums {
    std::uint16_t crc = 0;
    std::uint16_t sum = 0;
};

Checksums MainChecksums(Rig& rig) {
    return {rig.host.state().Setup.MainCrc, rig.host.state().Setup.MainSum};
}

QString Hex4(unsigned v) {
    return QStringLiteral("0x") + QString::number(v, 16).toUpper().rightJustified(4, u'0');
}
QString PairText(const Checksums& c) {
    return Hex4(c.crc) + u'/' + Hex4(c.sum);
}

QStringList LinesSince(Rig& rig, qsizetype from, const QString& part) {
    return rig.host.log().lines().mid(from).filter(part);
}

// The stand-alone start, and the log lines it wrote.
QStringList StartStandAlone(Rig& rig) {
    const qsizetype before = rig.host.log().lineCount();
    rig.commands.SpdBtnEncyPrgClick();
    EXPECT_TRUE(WaitFor([&] {
        for (int k = 1; k <= rig.provider.unitCount(); ++k) {
            if (!rig.model(k).inStandAlone())
                return false;
        }
        return rig.UnitsQuiet();
    }));
    return rig.host.log().lines().mid(before);
}

// A chip in unit k's socket, programmed on its own; the record of its result.
std::optional<ChipEvent> ProgramOnItsOwn(Rig& rig, int k) {
    std::optional<ChipEvent> result;
    const auto connection = QObject::connect(&rig.host, &ProgrammerHost::chipResult,
                                             [&](const ChipEvent& event) { result = event; });
    const bool done =
        rig.unit(k).InsertChip() && WaitFor([&] { return result.has_value() && rig.UnitsQuiet(); });
    QObject::disconnect(connection);
    return done ? result : std::nullopt;
}

} // namespace

TEST(StandAloneData, StandAloneStartNamesWhatTheUnitsHoldWhenItIsNotTheCurrentData) {
    Rig rig(4);
    ASSERT_TRUE(rig.Start());
    const Bytes first = RandomBytes(FlashBytes, 31);
    const Bytes second = RandomBytes(FlashBytes, 32);
    ASSERT_TRUE(rig.LoadImage(first));
    const Checksums held = MainChecksums(rig);
    rig.commands.SpdBtnDownLoadClick();
    ASSERT_TRUE(rig.WaitIdle());

    // The units hold what the host would download now: nothing to say.
    QStringList lines = StartStandAlone(rig);
    EXPECT_TRUE(lines.filter(QStringLiteral("holds other data")).isEmpty())
        << lines.join('\n').toStdString();

    // A new image: every unit still programs the one it was sent, and says so.
    ASSERT_TRUE(rig.LoadImage(second));
    const Checksums current = MainChecksums(rig);
    ASSERT_NE(current.crc, held.crc);
    lines = StartStandAlone(rig);
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        const QString expected =
            QStringLiteral("Programmer %1 (SIM%1) holds other data than the current image and "
                           "settings: main CRC/sum %2, now %3; it programs chips with what it "
                           "holds until it is sent a Download.")
                .arg(k)
                .arg(PairText(held), PairText(current));
        EXPECT_EQ(lines.filter(expected).size(), 1) << lines.join('\n').toStdString();
        const std::optional<ChipEvent> record = ProgramOnItsOwn(rig, k);
        ASSERT_TRUE(record.has_value());
        EXPECT_TRUE(record->ok);
        EXPECT_EQ(record->mode, ChipMode::StandAlone);
        EXPECT_EQ(record->mainCrc, held.crc);
        EXPECT_EQ(record->mainSum, held.sum);
        EXPECT_FALSE(record->eepCrc.has_value());
        EXPECT_TRUE(std::ranges::equal(rig.model(k).chip().flash(), first));
    }
    EXPECT_EQ(lines.filter(QStringLiteral("holds other data")).size(), 4);

    // EEP data and other settings are part of what a unit holds too.
    const Bytes eep = RandomBytes(EepBytes, 33);
    rig.SetEep(eep);
    rig.settings.values.ChkBoxEep = true;
    rig.settings.values.ComBoxProt = 1;
    const Checksums eepNow{rig.host.state().Setup.EepCrc, rig.host.state().Setup.EepAcc};
    lines = StartStandAlone(rig).filter(QStringLiteral("Programmer 2 (SIM2) holds other data"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(
        QStringLiteral(
            "main CRC/sum %1, now %2; EEP CRC/sum none, now %3; different settings (protection); ")
            .arg(PairText(held), PairText(current), PairText(eepNow))))
        << lines[0].toStdString();

    // A download that fails leaves the unit with its last good one; the others take the new data.
    rig.model(3).overrideStatus(sim::Command::Setup, std::nullopt, 0x41);
    rig.commands.SpdBtnDownLoadClick();
    ASSERT_TRUE(rig.WaitIdle());
    const qsizetype before = rig.host.log().lineCount();
    lines = StartStandAlone(rig);
    const QStringList differing = LinesSince(rig, before, QStringLiteral("holds other data"));
    ASSERT_EQ(differing.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(differing[0].contains(QStringLiteral("Programmer 3 (SIM3) holds other data")));
    EXPECT_TRUE(differing[0].contains(
        QStringLiteral("main CRC/sum %1, now %2").arg(PairText(held), PairText(current))));
    const std::optional<ChipEvent> stale = ProgramOnItsOwn(rig, 3);
    ASSERT_TRUE(stale.has_value());
    EXPECT_EQ(stale->mainCrc, held.crc);
    EXPECT_FALSE(stale->eepCrc.has_value());
    EXPECT_TRUE(std::ranges::equal(rig.model(3).chip().flash(), first));
    const std::optional<ChipEvent> fresh = ProgramOnItsOwn(rig, 4);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->mainCrc, current.crc);
    EXPECT_EQ(fresh->eepCrc, eepNow.crc);
    EXPECT_EQ(fresh->eepSum, eepNow.sum);
    EXPECT_TRUE(std::ranges::equal(rig.model(4).chip().flash(), second));
    EXPECT_TRUE(std::ranges::equal(rig.model(4).chip().eep(), eep));
}
