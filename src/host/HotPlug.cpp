// The search for plugged-in programmers and the hang-up of pulled ones.
#include "HotPlug.h"

#include "DeviceOptions.h"
#include "DeviceWatcher.h"
#include "PathWatcher.h"
#include "ProgrammerHost.h"

#ifdef Q_OS_LINUX
#include "UdevWatcher.h"
#endif
#ifdef Q_OS_WIN
#include "WinDeviceWatcher.h"
#endif

#include <utility>

namespace corvex {

namespace {
const QString PluggedInLine = QStringLiteral("Device plugged in: %1");
} // namespace

HotPlug::HotPlug(ProgrammerHost& host, DeviceOptions& options, QObject* parent)
    : QObject(parent), m_host(host), m_options(options) {
    // Single shot, and started again by each device that appears; the retry timer below repeats
    // until trySearch stops it.
    m_settle.setSingleShot(true);
    m_settle.setInterval(SettleMs);
    connect(&m_settle, &QTimer::timeout, this, &HotPlug::trySearch);
    m_retry.setInterval(RetryMs);
    connect(&m_retry, &QTimer::timeout, this, &HotPlug::trySearch);
    // Channels kept from now on start with the programmers where they sit.
    connect(&m_options, &DeviceOptions::keepChannelsChanged, this, [this](bool on) {
        if (on)
            m_host.discovery().RememberCurrentChannels();
    });
}

HotPlug::~HotPlug() = default;

void HotPlug::WatchSystem(const QStringList& paths, bool systemEvents) {
    std::vector<std::unique_ptr<DeviceWatcher>> watchers;
    if (!paths.isEmpty())
        watchers.push_back(std::make_unique<PathWatcher>(paths));
    if (systemEvents) {
#ifdef Q_OS_LINUX
        watchers.push_back(std::make_unique<UdevWatcher>());
#endif
#ifdef Q_OS_WIN
        watchers.push_back(std::make_unique<WinDeviceWatcher>());
#endif
    }
    for (auto& watcher : watchers) {
        // Connected before the start, so that a device reported while the watcher starts is not
        // missed.
        addWatcher(*watcher);
        watcher->start();
        // Moves the pointer and not the watcher, so the connections made above stay good.
        m_owned.push_back(std::move(watcher));
    }
}

void HotPlug::addWatcher(DeviceWatcher& watcher) {
    connect(&watcher, &DeviceWatcher::appeared, this, &HotPlug::onAppeared);
    connect(&watcher, &DeviceWatcher::disappeared, this, &HotPlug::onDisappeared);
}

bool HotPlug::channelsIdle() const {
    if (m_hold && m_hold())
        return false;
    if (!m_host.allIdle())
        return false;
    // allIdle looks at Busy alone; a channel in stand-alone mode with its port open has to be
    // asked about separately.
    for (int n = 1; n <= ChannelCount; ++n) {
        if (m_host.standAloneOpen(n))
            return false;
    }
    return true;
}

void HotPlug::onAppeared(const QString& device) {
    if (!m_options.findWhenPluggedIn())
        return;
    if (!m_pending.contains(device))
        m_pending << device;
    // Restarts a running wait: devices that appear at 0 and 60 ms are searched for together at
    // about 160 ms.
    m_settle.start();
}

void HotPlug::onDisappeared(const QString& device) {
    m_pending.removeAll(device);
    if (m_pending.isEmpty())
        m_retry.stop();
    // Done whatever the option says, as it governs the search alone. The settle timer may still
    // fire, but trySearch returns on an empty list.
    m_host.discovery().DeviceGone(device);
}

void HotPlug::trySearch() {
    // Turned off while waiting: the operator finds them with the buttons.
    if (m_pending.isEmpty() || !m_options.findWhenPluggedIn()) {
        m_pending.clear();
        m_retry.stop();
        return;
    }
    if (!channelsIdle()) {
        // Started once and left running; the devices stay pending, and each timeout comes back
        // here until the channels are idle.
        if (!m_retry.isActive())
            m_retry.start();
        return;
    }
    m_retry.stop();
    // Emptied before the search, so that a device reported during it is queued for the next one
    // instead of being wiped out afterwards.
    const QStringList devices = std::exchange(m_pending, {});
    for (const QString& device : devices)
        m_host.log().InfoMsg(PluggedInLine.arg(device));
    m_host.FindDevices();
    emit searched();
}

} // namespace corvex
