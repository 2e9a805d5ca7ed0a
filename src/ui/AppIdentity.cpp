/*
 * Supplies the shared title text and registers the name and version with QCoreApplication, where
 * Qt classes such as QStandardPaths look them up.
 */
#include "AppIdentity.h"

#include <QCoreApplication>

namespace corvex {

QString ApplicationTitle() {
    return QStringLiteral("Corvex718KLT Programmer Wizard");
}

void SetApplicationIdentity() {
    QCoreApplication::setApplicationName(QStringLiteral("corvex-programmer"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.4"));
}

} // namespace corvex
