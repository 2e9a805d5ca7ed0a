// The program's identity as the desktop sees it: its name, version and title. No application
// display name is set: Qt would append it to the caption of every window that does not end in it
// ("About — Corvex718KLT Programmer Wizard"), while each window here carries its full caption and
// the message boxes are given theirs.
#pragma once

#include <QString>

namespace corvex {

// The title of the application, the main window and the message boxes.
QString ApplicationTitle();

// Sets the application's name and version; called once, right after the application object is
// made.
void SetApplicationIdentity();

} // namespace corvex
