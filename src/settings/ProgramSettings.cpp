/*
 * Opens the per-user INI settings and takes the file path from the same call, so path and contents
 * cannot drift apart.
 */
#include "ProgramSettings.h"

namespace corvex {

std::unique_ptr<QSettings> ProgramSettings() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("corvex"),
                                       QStringLiteral("corvex-programmer"));
}

QString ProgramSettingsFile() {
    return ProgramSettings()->fileName();
}

} // namespace corvex
