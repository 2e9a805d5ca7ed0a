// Values of the settings file that a station policy may fix (the records store, the station
// name, the serial-number allocation): the policy's value wins, the settings file's gives way
// with a note, and a command-line option may only repeat it. The records and serial-number
// configurations choose their values through here.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <optional>

namespace corvex {

class FixedSettings {
public:
    // settings is in the group section; by is the policy file; notes begin with notePrefix.
    FixedSettings(const QSettings& settings, QString section, QString by, QString notePrefix)
        : m_settings(settings), m_section(std::move(section)), m_by(std::move(by)),
          m_notePrefix(std::move(notePrefix)) {}

    // The value of key: fixed when the policy fixes it (nullopt: none), else the option
    // (optionName on the command line, empty when not given), else the settings file's. nullopt
    // when the option would change what the policy fixes; error then says so.
    std::optional<QString> Choose(const QString& key, const QString& option,
                                  const QString& optionName, const std::optional<QString>& fixed);

    // The settings file's values that were set aside, and why.
    QStringList notes;
    QString error;

private:
    const QSettings& m_settings;
    QString m_section;
    QString m_by;
    QString m_notePrefix;
};

} // namespace corvex
