#include "ProgramSettings.h"

#include <QFileInfo>

namespace corvex {

std::unique_ptr<QSettings> ProgramSettings() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("corvex"),
                                       QStringLiteral("corvex-programmer"));
}

QString ProgramSettingsFile() {
    return ProgramSettings()->fileName();
}

bool ReadableByOthers(const QString& path) {
    const QFileDevice::Permissions p = QFileInfo(path).permissions();
    return p & (QFileDevice::ReadGroup | QFileDevice::ReadOther);
}

} // namespace corvex
