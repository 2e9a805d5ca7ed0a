#include "SerialsConfig.h"

#include "FixedSettings.h"
#include "NumberText.h"
#include "ProgramSettings.h"

namespace corvex::serials {

namespace {

constexpr int MaxPoolNameLength = 64;

// Text that is not a number and a negative value both come back empty, so the caller has one
// message for the two.
std::optional<std::uint64_t> Number(const QString& text) {
    const std::optional<std::int64_t> value = StrToInt(text, IntRange::Int64);
    // A hexadecimal number above the signed maximum wraps to negative: too large for a pool.
    if (!value || *value < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

} // namespace

QString ModeName(Mode mode) {
    switch (mode) {
    case Mode::Off:
        return QStringLiteral("off");
    case Mode::Station:
        return QStringLiteral("station");
    case Mode::Line:
        return QStringLiteral("line");
    }
    // Reached only by a value outside the enum. With no default above, a compiler can warn of a
    // mode left out of the switch.
    return {};
}

std::optional<Mode> ModeFromName(const QString& name) {
    // Comparing with ModeName's own words keeps both directions in step, but a new mode must be
    // added to this list too. Case and surrounding blanks do not count: " Station " gives
    // Mode::Station.
    for (Mode mode : {Mode::Off, Mode::Station, Mode::Line}) {
        if (name.trimmed().compare(ModeName(mode), Qt::CaseInsensitive) == 0)
            return mode;
    }
    return std::nullopt;
}

std::optional<PoolRange> ParseRange(const QString& text, QString* error) {
    // Every hyphen splits, so "-5-10" makes three parts and is refused below. "0x1000-0x1FFF"
    // makes two and gives 4096 to 8191.
    const QStringList parts = text.split(u'-');
    const auto fail = [&](const QString& why) {
        if (error)
            *error = QStringLiteral("\"%1\" %2").arg(text, why);
        return std::nullopt;
    };
    if (parts.size() != 2)
        return fail(QStringLiteral("is not FIRST-LAST"));
    const std::optional<std::uint64_t> first = Number(parts[0]);
    const std::optional<std::uint64_t> last = Number(parts[1]);
    if (!first || !last)
        return fail(QStringLiteral("does not hold two numbers from 0 on (decimal, or hexadecimal "
                                   "after 0x)"));
    // Equal ends pass: "5-5" is a pool of one number.
    if (*first > *last)
        return fail(QStringLiteral("ends before it starts"));
    // Testing the last number is enough, since the first is known by now not to exceed it.
    if (*last > MaxPoolNumber)
        return fail(QStringLiteral("goes beyond 0x7FFFFFFFFFFF0000, the largest number a pool "
                                   "can hold"));
    return PoolRange{*first, *last};
}

QString RangeText(const PoolRange& range) {
    // The last number sets the width of both ends, so a range that reaches 0x100000000 shows its
    // first number with 16 digits as well.
    const int digits = range.last > MaxFourByteNumber ? 16 : 8;
    return QStringLiteral("0x%1-0x%2")
        .arg(HexDigits(range.first, digits), HexDigits(range.last, digits));
}

std::optional<QString> PoolNameProblem(const QString& name) {
    if (name.isEmpty())
        return QStringLiteral("a pool needs a name");
    if (name.size() > MaxPoolNameLength)
        return QStringLiteral("the pool name \"%1\" is longer than %2 characters")
            .arg(name.left(MaxPoolNameLength))
            .arg(MaxPoolNameLength);
    // A space counts as printable and passes, a tab does not.
    for (QChar c : name) {
        if (!c.isPrint())
            return QStringLiteral("the pool name \"%1\" holds a character that cannot be shown")
                .arg(name);
    }
    return std::nullopt;
}

LoadResult LoadConfig(const QString& modeOption, const QString& poolOption, const Fixed& fixed) {
    LoadResult result;
    Config config;
    const auto settings = ProgramSettings();

    settings->beginGroup(QStringLiteral("SerialPools"));
    for (const QString& name : settings->childKeys()) {
        QString why;
        const std::optional<PoolRange> range =
            ParseRange(settings->value(name).toString().trimmed(), &why);
        if (!range) {
            result.error = QStringLiteral("[SerialPools] %1: %2").arg(name, why);
            return result;
        }
        config.ranges.insert(name, *range);
    }
    settings->endGroup();

    settings->beginGroup(QStringLiteral("Serials"));
    FixedSettings chosen(*settings, QStringLiteral("Serials"), fixed.by,
                         QStringLiteral("S/N allocation: "));
    const std::optional<QString> chosenMode = chosen.Choose(
        QStringLiteral("Allocation"), modeOption, QStringLiteral("--serials"), fixed.allocation);
    const std::optional<QString> chosenPool = chosen.Choose(
        QStringLiteral("Pool"), poolOption, QStringLiteral("--serial-pool"), fixed.pool);
    result.notes << chosen.notes;
    if (!chosenMode || !chosenPool) {
        result.error = chosen.error;
        return result;
    }
    const QString modeText = *chosenMode;
    if (!modeText.trimmed().isEmpty()) {
        const std::optional<Mode> mode = ModeFromName(modeText);
        if (!mode) {
            result.error = QStringLiteral("S/N allocation takes off, station or line, not \"%1\"")
                               .arg(modeText);
            return result;
        }
        config.mode = *mode;
    }
    config.pool = chosenPool->trimmed();
    const QVariant block = settings->value(QStringLiteral("BlockSize"));
    if (block.isValid()) {
        bool ok = false;
        config.blockSize = block.toString().trimmed().toInt(&ok);
        if (!ok || config.blockSize < 1 || config.blockSize > Config::MaxBlockSize) {
            result.error = QStringLiteral("[Serials] BlockSize takes 1 to %1 numbers, not \"%2\"")
                               .arg(Config::MaxBlockSize)
                               .arg(block.toString());
            return result;
        }
    }
    if (config.mode != Mode::Off) {
        if (config.pool.isEmpty()) {
            result.error = QStringLiteral("S/N allocation \"%1\" needs a pool: [Serials] Pool=NAME "
                                          "or --serial-pool NAME")
                               .arg(ModeName(config.mode));
            return result;
        }
        if (const std::optional<QString> problem = PoolNameProblem(config.pool)) {
            result.error = *problem;
            return result;
        }
    }
    result.config = config;
    return result;
}

} // namespace corvex::serials
