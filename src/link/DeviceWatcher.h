// Where plugged-in and pulled programmers come from. A watcher reports a serial device that
// appeared or went away by the name the port list knows it by ("/dev/ttyUSB0", a path named
// with --port, "COM5"); what to do about it is the host's business. The sources differ by
// platform (the kernel's device events through udev, the system's device-change broadcast on
// Windows, watched paths everywhere) but all look the same from here.
#pragma once

#include <QObject>
#include <QString>

namespace corvex {

class DeviceWatcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts watching; false when this source is not available on this machine, in which case
    // the watcher stays silent.
    virtual bool start() = 0;

signals:
    void appeared(const QString& device);
    void disappeared(const QString& device);
};

} // namespace corvex
