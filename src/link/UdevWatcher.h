// The kernel's device events through libudev (Linux): a tty device that appears on a USB serial
// converter bound to the ftdi_sio driver is a programmer plugged in; a tty device that goes away
// is reported by its device node and the host decides whether it was one of its ports. The
// monitor's socket sits on the event loop, so events arrive on the GUI thread like everything
// else. udev sends an event only after its rules have run, so the node already carries the
// access rights the rules gave it.
#pragma once

#include "DeviceWatcher.h"

#include <QSocketNotifier>
#include <memory>

struct udev;
struct udev_monitor;

namespace corvex {

class UdevWatcher : public DeviceWatcher {
    Q_OBJECT
public:
    explicit UdevWatcher(QObject* parent = nullptr);
    ~UdevWatcher() override;

    // False where udev cannot be reached (a container without the netlink socket, no udevd).
    bool start() override;

private:
    void receive();

    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace corvex
