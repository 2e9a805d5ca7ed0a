// The language of the window's captions. By default the window shows the texts it was designed
// with, Chinese ones included; [Display] Language=en in the settings file (or the Options menu)
// shows English for those through Qt's translation system. Only captions, hints and the
// status bar change: the message log and the log files keep their texts whatever is chosen.
#pragma once

#include <QString>

namespace corvex {

// The language the settings file names ([Display] Language), empty for the default texts.
QString LanguageFromSettings();
// Writes it there; false when the settings file cannot be written.
bool SaveLanguage(const QString& language);
// Shows the captions in this language from now on ("en"; empty or any other: the default
// texts), in every window open and every one still to come. False (and the default texts)
// when the language has no translation.
bool InstallLanguage(const QString& language);
// The language installed last ("" for the default texts).
QString InstalledLanguage();

} // namespace corvex
