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

namespace {

bool OthersMay(const QString& path, QFileDevice::Permissions rights) {
    return QFileInfo(path).permissions() & rights;
}

} // namespace

bool ReadableByOthers(const QString& path) {
    return OthersMay(path, QFileDevice::ReadGroup | QFileDevice::ReadOther);
}

bool ReadableOrWritableByOthers(const QString& path) {
    return OthersMay(path, QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                               QFileDevice::ReadOther | QFileDevice::WriteOther);
}

} // namespace corvex
