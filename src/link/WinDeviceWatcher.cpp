// WM_DEVICECHANGE for COM ports.
#include "WinDeviceWatcher.h"

#include "PortProvider.h"

#include <QCoreApplication>

#include <qt_windows.h>
// After windows.h.
#include <dbt.h>

namespace corvex {

WinDeviceWatcher::WinDeviceWatcher(QObject* parent) : DeviceWatcher(parent) {}

// The application object may already be gone when the watcher is destroyed, and then there is
// nothing to unregister from.
WinDeviceWatcher::~WinDeviceWatcher() {
    if (m_installed && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool WinDeviceWatcher::start() {
    // Installs the filter once. Without an application object the call returns false and can be
    // repeated later.
    if (!m_installed && QCoreApplication::instance()) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_installed = true;
    }
    return m_installed;
}

bool WinDeviceWatcher::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "windows_generic_MSG")
        return false;
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message != WM_DEVICECHANGE ||
        (msg->wParam != DBT_DEVICEARRIVAL && msg->wParam != DBT_DEVICEREMOVECOMPLETE))
        return false;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(msg->lParam);
    // The type is checked before the cast below, since only a port broadcast has a dbcp_name.
    if (!header || header->dbch_devicetype != DBT_DEVTYP_PORT)
        return false;
    const auto* port = reinterpret_cast<const DEV_BROADCAST_PORT_W*>(header);
    // Copied now, because the broadcast's structure is not valid once the message has been
    // handled.
    const QString name = QString::fromWCharArray(port->dbcp_name);
    // Being the context object, the watcher takes the queued call with it if it is destroyed
    // first.
    const bool arrived = msg->wParam == DBT_DEVICEARRIVAL;
    // Handled after the broadcast has returned: the host may close and open ports in answer,
    // which is no business of a window procedure.
    QMetaObject::invokeMethod(
        this,
        [this, name, arrived] {
            if (!arrived)
                emit disappeared(name);
            else if (FilterVcpPorts(ReadSerialCommRegistry()).contains(name))
                emit appeared(name);
        },
        Qt::QueuedConnection);
    // False lets Qt and other filters still see the message.
    return false;
}

} // namespace corvex
