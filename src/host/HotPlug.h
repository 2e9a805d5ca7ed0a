// Programmers plugged in and pulled out while the program runs. The device watchers report
// devices that appear or go away; a device that appears is searched for as the operator would
// with "Fresh Device" and "Find Device", after one log line that names it, but only when every
// channel is idle: a running operation, a channel whose programmer works in stand-alone mode (its
// results would be lost while its port is closed) or a batch run in progress hold the search back
// until they are over. Devices that appear close together share one search. A device that goes
// away takes the hang-up path of its channel. The operator's device options turn the automatic
// search off and keep channels by programmer.
#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

namespace corvex {

class DeviceOptions;
class DeviceWatcher;
class ProgrammerHost;

class HotPlug : public QObject {
    Q_OBJECT
public:
    // How long a search waits after a device appeared, so that several plugged in at once (a
    // hub) are found by one search.
    static constexpr int SettleMs = 100;
    // How often a held-back search looks again whether the channels are idle.
    static constexpr int RetryMs = 100;

    HotPlug(ProgrammerHost& host, DeviceOptions& options, QObject* parent = nullptr);
    ~HotPlug() override;

    // Listens to the watcher (which the caller owns and starts).
    void addWatcher(DeviceWatcher& watcher);
    // Watches what this platform offers, and starts it: the paths (those named with --port)
    // everywhere, and with systemEvents the system's own device events (udev on Linux, the
    // device-change broadcast on Windows). Tests that list ports from a sysfs tree of their own
    // leave the system's events out.
    void WatchSystem(const QStringList& paths, bool systemEvents);
    // Something else drives the channels while this returns true (a batch run).
    void setHold(std::function<bool()> hold) { m_hold = std::move(hold); }

    // Devices that appeared and wait for their search.
    const QStringList& pending() const { return m_pending; }
    // Whether the search may run now.
    bool channelsIdle() const;

signals:
    // A search for plugged-in devices has run.
    void searched();

private:
    void onAppeared(const QString& device);
    void onDisappeared(const QString& device);
    void trySearch();

    ProgrammerHost& m_host;
    DeviceOptions& m_options;
    std::function<bool()> m_hold;
    QStringList m_pending;
    std::vector<std::unique_ptr<DeviceWatcher>> m_owned;
    QTimer m_settle;
    QTimer m_retry;
};

} // namespace corvex
