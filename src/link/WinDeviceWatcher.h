// The system's device-change broadcast on Windows: every top-level window hears WM_DEVICECHANGE
// when a COM port arrives or is removed. A port that arrives is reported when it is one of the
// programmers' virtual COM ports (its registry value begins with "\Device\VCP"); a removed port
// is reported by name and the host decides whether it was one of its ports. Built on Windows only.
#pragma once

#include "DeviceWatcher.h"

#include <QAbstractNativeEventFilter>

namespace corvex {

class WinDeviceWatcher : public DeviceWatcher, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit WinDeviceWatcher(QObject* parent = nullptr);
    ~WinDeviceWatcher() override;

    // The broadcast reaches the program's top-level windows, so the main window must exist.
    bool start() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    bool m_installed = false;
};

} // namespace corvex
