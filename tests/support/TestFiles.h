// Whole-file reads and writes for tests that prepare input files or look at what the program
// wrote: a failure to write shows as false, a file that cannot be read as no bytes.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace corvex::test {

inline bool WriteFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

inline QByteArray ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace corvex::test
