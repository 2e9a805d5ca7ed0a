/*
 * Keeps the caption language in the settings and switches it in the running program. One
 * translator object is reused for every switch, and g_installed follows it, so InstalledLanguage()
 * tells which language was really installed.
 */
#include "Language.h"

#include "ProgramSettings.h"

#include <QCoreApplication>
#include <QTranslator>

namespace corvex {

namespace {

const QString LanguageKey = QStringLiteral("Display/Language");
const QString English = QStringLiteral("en");

// The translator in use; loaded and installed as asked.
QTranslator& Translator() {
    static QTranslator translator;
    return translator;
}

QString g_installed;

} // namespace

QString LanguageFromSettings() {
    // " EN " becomes "en", the spelling InstallLanguage compares with.
    return ProgramSettings()->value(LanguageKey).toString().trimmed().toLower();
}

bool SaveLanguage(const QString& language) {
    const auto settings = ProgramSettings();
    if (language.isEmpty())
        settings->remove(LanguageKey);
    else
        settings->setValue(LanguageKey, language);
    // Writes now, so that status() can report a failure.
    settings->sync();
    return settings->status() == QSettings::NoError;
}

bool InstallLanguage(const QString& language) {
    QTranslator& translator = Translator();
    // Taken out first, so a language that fails below leaves the default texts.
    QCoreApplication::removeTranslator(&translator);
    g_installed.clear();
    if (language != English)
        return language.isEmpty();
    // Compiled from the .ts file into the program's resources at build time.
    if (!translator.load(QStringLiteral(":/i18n/corvex-programmer_en.qm")))
        return false;
    QCoreApplication::installTranslator(&translator);
    g_installed = language;
    return true;
}

QString InstalledLanguage() {
    return g_installed;
}

} // namespace corvex
