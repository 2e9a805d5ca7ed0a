// libudev's monitor on a socket notifier.
#include "UdevWatcher.h"

#include <QLoggingCategory>
#include <libudev.h>

#include <cstring>

// Declared here and defined elsewhere, so a debug line below shows only when that category is
// switched on.
Q_DECLARE_LOGGING_CATEGORY(lcLinkPort)

namespace corvex {

namespace {
// The kernel's driver for the programmers' USB serial converter, and where it binds.
const char* const FtdiDriver = "ftdi_sio";
const char* const UsbSerialSubsystem = "usb-serial";
const char* const TtySubsystem = "tty";
const char* const ActionAdd = "add";
const char* const ActionRemove = "remove";

// Looks at the tty's usb-serial ancestor first. The parent libudev returns belongs to the child
// device, so it must not be unreferenced here.
bool OnFtdiConverter(udev_device* device) {
    udev_device* port =
        udev_device_get_parent_with_subsystem_devtype(device, UsbSerialSubsystem, nullptr);
    const char* driver = port ? udev_device_get_driver(port) : nullptr;
    if (driver && std::strcmp(driver, FtdiDriver) == 0)
        return true;
    // udev's own record of the converter's driver, should sysfs already be torn down.
    const char* recorded = udev_device_get_property_value(device, "ID_USB_DRIVER");
    return recorded && std::strcmp(recorded, FtdiDriver) == 0;
}
} // namespace

UdevWatcher::UdevWatcher(QObject* parent) : DeviceWatcher(parent) {}

// Order matters: the notifier watches the monitor's descriptor, so it goes before the monitor that
// owns it.
UdevWatcher::~UdevWatcher() {
    m_notifier.reset();
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
}

// A second call after a successful one returns true at once and keeps the running monitor.
bool UdevWatcher::start() {
    if (m_monitor)
        return true;
    m_udev = udev_new();
    if (!m_udev)
        return false;
    // The filter is set before receiving is enabled, so events of other subsystems do not queue up
    // in between.
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(m_monitor, TtySubsystem, nullptr) < 0 ||
        udev_monitor_enable_receiving(m_monitor) < 0) {
        qCDebug(lcLinkPort) << "no udev monitor: device events are not watched";
        if (m_monitor)
            udev_monitor_unref(m_monitor);
        m_monitor = nullptr;
        return false;
    }
    // The descriptor stays the monitor's property; the notifier only watches it and does not close
    // it.
    const int fd = udev_monitor_get_fd(m_monitor);
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &UdevWatcher::receive);
    return true;
}

void UdevWatcher::receive() {
    // One notification may stand for several queued events; take them all.
    while (udev_device* device = udev_monitor_receive_device(m_monitor)) {
        // Both strings live inside the device and die with the unref below; the QString takes its
        // own copy.
        const char* action = udev_device_get_action(device);
        const char* node = udev_device_get_devnode(device);
        if (action && node) {
            const QString name = QString::fromLocal8Bit(node);
            // Only an arrival is checked for the driver. A removal is reported for any tty that
            // has a node.
            if (std::strcmp(action, ActionAdd) == 0 && OnFtdiConverter(device)) {
                qCDebug(lcLinkPort) << name << "plugged in";
                emit appeared(name);
            } else if (std::strcmp(action, ActionRemove) == 0) {
                qCDebug(lcLinkPort) << name << "went away";
                emit disappeared(name);
            }
        }
        // Each received device carries a reference, released here for skipped events too.
        udev_device_unref(device);
    }
}

} // namespace corvex
