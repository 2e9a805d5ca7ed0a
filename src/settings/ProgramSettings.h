// Where the program keeps the settings an operator or a site may write by hand (message log
// length, devices, protocol keys, records): one INI file in the user's configuration folder. Every
// reader opens it through here, so that all of them agree on the file.
#pragma once

#include <QSettings>
#include <QString>
#include <memory>

namespace corvex {

// The program's settings, with the system-wide files as fallbacks as QSettings reads them.
std::unique_ptr<QSettings> ProgramSettings();

// The path of the user's settings file.
QString ProgramSettingsFile();

// Whether users other than the file's owner may read it (read permission for its group or for
// others). A password is taken from a file only when they may not, as libpq treats ~/.pgpass.
bool ReadableByOthers(const QString& path);
// The same, or writable by them: a secret that others could replace is no longer only its
// owner's either.
bool ReadableOrWritableByOthers(const QString& path);

} // namespace corvex
