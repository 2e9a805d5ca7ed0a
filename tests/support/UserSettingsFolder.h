// A fresh folder for the user's INI settings (QSettings' user-scope INI path) for as long as a
// test holds it, so that the test can write the settings file the program reads. The default
// path is back when it goes out of scope, also when the test stopped at a failed assertion, so
// that later tests never read this test's settings.
#pragma once

#include "TestFiles.h"

#include <QDir>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

namespace corvex::test {

class UserSettingsFolder {
public:
    UserSettingsFolder() : m_folder(m_dir.path()) { Apply(); }
    ~UserSettingsFolder() {
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString());
    }
    UserSettingsFolder(const UserSettingsFolder&) = delete;
    UserSettingsFolder& operator=(const UserSettingsFolder&) = delete;

    bool isValid() const { return m_dir.isValid(); }
    // The temporary folder everything lives in.
    QString path() const { return m_dir.path(); }

    // Moves the settings to a new folder below path(): QSettings caches a file it has read and
    // may miss a rewrite of the same size within the same second, which a new file cannot be.
    void MoveTo(const QString& name) {
        m_folder = m_dir.filePath(name);
        Apply();
    }

    // The program's settings file in the current folder.
    QString IniFile() const { return m_folder + QStringLiteral("/corvex/corvex-programmer.ini"); }
    bool WriteIni(const QByteArray& text) const {
        return QDir().mkpath(m_folder + QStringLiteral("/corvex")) && WriteFile(IniFile(), text);
    }

private:
    void Apply() const { QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_folder); }

    QTemporaryDir m_dir;
    QString m_folder;
};

} // namespace corvex::test
