// Where serial ports come from. Discovery asks a provider for the names worth a test-open and
// for a port object per name; the channels open whatever the provider creates, so a channel can
// sit on a real virtual COM port now and on a simulated one after the next "Find Device".
//
// The system provider lists the programmers' USB virtual COM ports: on Windows the values of the
// registry key HKLM\hardware\devicemap\serialcomm whose name begins with "\Device\VCP"; on Linux
// the tty devices bound to the ftdi_sio driver in sysfs; everywhere the ports named with --port.
#pragma once

#include "SerialPort.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace corvex {

class PortProvider {
public:
    virtual ~PortProvider();
    // Names to test-open, in discovery order.
    virtual QStringList Candidates() = 0;
    // A closed port for the name, or nullptr when this provider has no such port.
    virtual std::unique_ptr<SerialPort> Create(const QString& name) = 0;
    // What tells the programmer behind the named port apart from others wherever it is plugged
    // in: the converter's USB serial number where the system knows it ("usb:A1B2C3D4"), else
    // the port's name ("path:COM5"). Empty for a port whose programmer is never to be
    // remembered on a channel.
    virtual QString ProgrammerKey(const QString& name);
};

// The key of a port that is known by name only.
QString PathKey(const QString& name);

// One registry value of the serial-port key: the driver's device name and the port name.
struct RegistryPortValue {
    QString valueName; // "\Device\VCP0"
    QString portName;  // "COM5"
};

// The port names of the values whose name begins with "\Device\VCP" (case-sensitive), in the
// order given.
QStringList FilterVcpPorts(const QList<RegistryPortValue>& values);

// The device paths ("/dev/ttyUSB0") of the tty devices under sysfsRoot/class/tty whose driver is
// ftdi_sio, sorted by name. An unreadable tree gives none.
QStringList FtdiPortsFromSysfs(const QString& sysfsRoot);

// The USB serial number of the converter behind a tty device path (a link such as
// /dev/serial/by-id/... is followed first): sysfsRoot/class/tty/<name>/device is walked up to
// the USB device, whose "serial" attribute names it. Empty when the port is no USB device or the
// device has no serial number.
QString UsbSerialFromSysfs(const QString& sysfsRoot, const QString& devicePath);

// The device instance of a COM port on Windows (for the programmers' converter it holds the
// serial number); empty elsewhere or when the port is not present.
QString DeviceInstanceOfPort(const QString& portName);

// The serial-port values of the Windows registry (none elsewhere or when the key is unreadable).
QList<RegistryPortValue> ReadSerialCommRegistry();

// Where the system provider looks for USB serial devices on Linux: the environment variable
// CORVEX_SYSFS_ROOT when set and not empty (the tests point it at an empty folder, so that a
// programmer plugged into the test machine is never found), otherwise the system's own tree.
inline constexpr char SystemSysfsRoot[] = "/sys";
QString SysfsRoot();

class SystemPortProvider : public PortProvider {
public:
    explicit SystemPortProvider(QStringList extraPorts = {}, QString sysfsRoot = SysfsRoot());

    // A port named on the command line; listed after the detected ones.
    void addExtraPort(const QString& name);
    const QStringList& extraPorts() const { return m_extraPorts; }

    QStringList Candidates() override;
    // The system's serial port for any name: PosixSerialPort on Linux, QtSerialPortAdapter
    // elsewhere.
    std::unique_ptr<SerialPort> Create(const QString& name) override;
    QString ProgrammerKey(const QString& name) override;
    const QString& sysfsRoot() const { return m_sysfsRoot; }

private:
    QStringList m_extraPorts;
    QString m_sysfsRoot;
};

// Several providers as one: candidates in the order the providers were added (a name listed twice
// counts once), each port created by the provider that lists its name.
class CompositePortProvider : public PortProvider {
public:
    // The composite does not own a provider added by reference.
    void add(PortProvider& provider);
    void add(std::unique_ptr<PortProvider> provider);

    QStringList Candidates() override;
    std::unique_ptr<SerialPort> Create(const QString& name) override;
    // Asks the provider that lists the name.
    QString ProgrammerKey(const QString& name) override;

private:
    std::vector<PortProvider*> m_providers;
    std::vector<std::unique_ptr<PortProvider>> m_owned;
};

} // namespace corvex
