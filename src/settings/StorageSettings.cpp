/*
 * Reads the log-keeping and disk-space settings into a record that already holds its defaults, so
 * a missing or malformed value simply leaves the default standing. Two local helpers do the
 * reading: one fetches the text of a key, the other also checks it as a number within a range.
 * Rejected values are collected along the way and joined at the end into one problem line for the
 * caller.
 */
#include "StorageSettings.h"

#include "ProgramSettings.h"

namespace corvex {

namespace {

// Beyond these the value is surely a typing mistake.
constexpr int MaxDays = 36500;
// The cast comes before the shift because 1 << 40 does not fit an int.
constexpr qint64 MaxFreeMB = qint64(1) << 40;

// A whole number from min to max, or nullopt.
std::optional<qint64> WholeNumber(const QString& text, qint64 min, qint64 max) {
    // Both limits are inclusive, and blanks around the number are accepted.
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    if (!ok || value < min || value > max)
        return std::nullopt;
    return value;
}

} // namespace

StorageSettings StorageSettings::FromSettings() {
    StorageSettings result;
    const auto settings = ProgramSettings();
    QStringList wrong;

    // Tells a missing key (nullopt) from one that is present but empty.
    auto text = [&settings](const QString& key) {
        return settings->contains(key) ? std::optional(settings->value(key).toString())
                                       : std::nullopt;
    };
    // Returns nullopt for a missing key and for a bad value alike, so callers just keep their
    // default. The bad value alone is added to the list of wrong ones.
    auto number = [&](const QString& key, qint64 min, qint64 max,
                      const QString& shape) -> std::optional<qint64> {
        const std::optional<QString> value = text(key);
        if (!value)
            return std::nullopt;
        const std::optional<qint64> n = WholeNumber(*value, min, max);
        if (!n)
            wrong << QStringLiteral("%1 \"%2\" (%3)").arg(key, *value, shape);
        return n;
    };

    // since-previous needs no assignment, being the default already; it is compared only so that
    // it is not reported as wrong.
    if (const std::optional<QString> holds = text(QStringLiteral("Logs/ProductionLogHolds"))) {
        const QString value = holds->trimmed();
        if (value.compare(QLatin1String("whole"), Qt::CaseInsensitive) == 0)
            result.logs.productionLogHolds = ProductionLogHolds::Whole;
        else if (value.compare(QLatin1String("since-previous"), Qt::CaseInsensitive) != 0)
            wrong << QStringLiteral("Logs/ProductionLogHolds \"%1\" (since-previous or whole)")
                         .arg(*holds);
    }
    // Zero days is accepted for compressing, while deleting starts at 1.
    const QString days = QStringLiteral("a whole number of days from 0 to %1").arg(MaxDays);
    if (const auto n = number(QStringLiteral("Logs/CompressAfterDays"), 0, MaxDays, days))
        result.logs.compressAfterDays = static_cast<int>(*n);
    // An empty value, as a commented-out default would leave it, keeps the logs.
    if (text(QStringLiteral("Logs/DeleteAfterDays")).value_or(QString()).trimmed().isEmpty())
        result.logs.deleteAfterDays.reset();
    else if (const auto n = number(QStringLiteral("Logs/DeleteAfterDays"), 1, MaxDays,
                                   QStringLiteral("a whole number of days from 1 to %1, or "
                                                  "nothing to keep the logs")
                                       .arg(MaxDays)))
        result.logs.deleteAfterDays = static_cast<int>(*n);
    const QString megabytes = QStringLiteral("a whole number of MB from 0 on");
    if (const auto n = number(QStringLiteral("Disk/WarnFreeMB"), 0, MaxFreeMB, megabytes))
        result.disk.warnFreeMB = *n;
    if (const auto n = number(QStringLiteral("Disk/StopFreeMB"), 0, MaxFreeMB, megabytes))
        result.disk.stopFreeMB = *n;

    if (!wrong.isEmpty())
        result.problem = QStringLiteral("Setting of the wrong shape, the default is used instead: "
                                        "%1.")
                             .arg(wrong.join(QStringLiteral("; ")));
    return result;
}

} // namespace corvex
