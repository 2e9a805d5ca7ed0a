#include "FixedSettings.h"

#include <QDir>

namespace corvex {

std::optional<QString> FixedSettings::Choose(const QString& key, const QString& option,
                                             const QString& optionName,
                                             const std::optional<QString>& fixed) {
    const QString setting = m_settings.value(key).toString();
    if (!fixed)
        return option.isEmpty() ? setting : option;
    if (!option.isEmpty() && option.trimmed() != fixed->trimmed()) {
        error = QStringLiteral("%1 cannot change what the station policy %2 sets ([%3] %4)")
                    .arg(optionName, m_by, m_section, key);
        return std::nullopt;
    }
    // Values are not repeated: a database URL of the settings file may hold a secret.
    if (!setting.isEmpty() && setting.trimmed() != fixed->trimmed())
        notes << QStringLiteral("%1[%2] %3 in %4 is not used: the station policy %5 sets it.")
                     .arg(m_notePrefix, m_section, key,
                          QDir::toNativeSeparators(m_settings.fileName()), m_by);
    return *fixed;
}

} // namespace corvex
