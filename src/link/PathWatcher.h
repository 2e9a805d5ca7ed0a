// Watches serial-device paths named on the command line, which may not exist yet or may vanish
// and come back: a /dev/serial/by-id link that udev removes on unplug and makes again on
// re-plug, or the link to a simulated unit's pseudo-terminal. The folder of each path is
// watched for changes and, because a folder may itself come and go (by-id is removed with the
// last device), every path is also looked at on a short poll.
//
// A path counts as present when it resolves to an existing file. A link that is made anew, or
// that points somewhere else, is a different device even when it kept its name: the watcher
// reports it as gone and appeared.
#pragma once

#include "DeviceWatcher.h"

#include <QFileSystemWatcher>
#include <QStringList>
#include <QTimer>
#include <map>

namespace corvex {

class PathWatcher : public DeviceWatcher {
    Q_OBJECT
public:
    // How often every path is looked at besides the folder notifications.
    static constexpr int PollIntervalMs = 250;

    explicit PathWatcher(QStringList paths, QObject* parent = nullptr);

    // Takes the paths' present state as the starting point (nothing is reported for it).
    bool start() override;
    // Looks at every path now and reports what changed.
    void check();

private:
    // What a path stands for: empty when absent.
    struct Identity {
        QString target;     // the resolved file
        quint64 linkId{};   // the link itself (inode), so a link made anew differs
        quint64 targetId{}; // the device or file it resolves to
        bool present = false;
        bool operator==(const Identity&) const = default;
    };
    static Identity Look(const QString& path);
    void watchFolders();

    QStringList m_paths;
    std::map<QString, Identity> m_seen;
    QFileSystemWatcher m_folders;
    QTimer m_poll;
};

} // namespace corvex
