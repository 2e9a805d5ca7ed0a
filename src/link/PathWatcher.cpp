// Watching --port paths for devices that come and go.
#include "PathWatcher.h"

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace corvex {

PathWatcher::PathWatcher(QStringList paths, QObject* parent)
    : DeviceWatcher(parent), m_paths(std::move(paths)) {
    m_paths.removeDuplicates();
    m_paths.removeAll(QString());
    m_poll.setInterval(PollIntervalMs);
    connect(&m_poll, &QTimer::timeout, this, &PathWatcher::check);
    connect(&m_folders, &QFileSystemWatcher::directoryChanged, this, &PathWatcher::check);
}

bool PathWatcher::start() {
    // This baseline is what check compares against; for a path without an entry, m_seen yields an
    // absent one, so a device already there would be reported as appeared.
    for (const QString& path : m_paths)
        m_seen[path] = Look(path);
    watchFolders();
    if (!m_paths.isEmpty())
        m_poll.start();
    return true;
}

PathWatcher::Identity PathWatcher::Look(const QString& path) {
    Identity id;
#ifdef Q_OS_UNIX
    struct stat link {};
    struct stat target {};
    const QByteArray native = QFile::encodeName(path);
    // lstat looks at the link itself and stat at what it leads to. A dangling link passes the
    // first and fails the second, so it counts as absent.
    if (::lstat(native.constData(), &link) != 0 || ::stat(native.constData(), &target) != 0)
        return id;
    id.linkId = static_cast<quint64>(link.st_ino);
    // A device node is told apart by its device number, anything else by its inode.
    id.targetId = S_ISCHR(target.st_mode) || S_ISBLK(target.st_mode)
                      ? static_cast<quint64>(target.st_rdev)
                      : static_cast<quint64>(target.st_ino);
#else
    if (!QFileInfo::exists(path))
        return id;
#endif
    id.present = true;
    id.target = QFileInfo(path).canonicalFilePath();
    return id;
}

void PathWatcher::watchFolders() {
    // A folder that does not exist yet is picked up here once it does (the poll calls back).
    QStringList folders;
    for (const QString& path : m_paths) {
        const QString folder = QFileInfo(path).absolutePath();
        if (!folders.contains(folder) && QFileInfo(folder).isDir())
            folders << folder;
    }
    const QStringList watched = m_folders.directories();
    for (const QString& folder : folders) {
        // QFileSystemWatcher drops a folder that is deleted, so one that was removed and made
        // again is missing from watched and gets added anew.
        if (!watched.contains(folder))
            m_folders.addPath(folder);
    }
}

void PathWatcher::check() {
    watchFolders();
    for (const QString& path : m_paths) {
        const Identity now = Look(path);
        Identity& before = m_seen[path];
        if (now == before)
            continue;
        const bool was = before.present;
        // The new state is stored before the signals go out, so a slot that calls check again does
        // not report the same change twice. If the path was present before and still is, but with
        // another identity, both signals follow, disappeared first.
        before = now;
        if (was)
            emit disappeared(path);
        if (now.present)
            emit appeared(path);
    }
}

} // namespace corvex
