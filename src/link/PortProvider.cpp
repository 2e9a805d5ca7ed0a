// Port providers: the system's virtual COM ports and the composite that adds simulated ones.
#include "PortProvider.h"

#include "QtSerialPortAdapter.h"
#ifdef Q_OS_LINUX
#include "PosixSerialPort.h"
#endif

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <qt_windows.h>
// After windows.h.
#include <cfgmgr32.h>
#include <setupapi.h>
// initguid.h first makes devguid.h define the class GUIDs it names.
#include <initguid.h>

#include <devguid.h>
#endif

namespace corvex {

namespace {
// The programmers' USB interface registers its ports under this device-name prefix.
const QString VcpDevicePrefix = QStringLiteral("\\Device\\VCP");
// The kernel's driver for that USB serial family.
const QString FtdiDriverName = QStringLiteral("ftdi_sio");
// A tty sits a few levels below its USB device (interface, usb-serial port, tty); the walk up
// stops long before the root of the tree.
constexpr int MaxLevelsToUsbDevice = 8;
// Attributes of a USB device (not of its interfaces) in sysfs.
const QString UsbVendorAttribute = QStringLiteral("idVendor");
const QString UsbSerialAttribute = QStringLiteral("serial");
// The prefixes keep keys from different sources apart: a serial number can never equal a path or
// an instance id that has the same text.
const QString UsbKeyPrefix = QStringLiteral("usb:");
const QString InstanceKeyPrefix = QStringLiteral("instance:");
const QString PathKeyPrefix = QStringLiteral("path:");
// Moves the sysfs tree that discovery reads (tests, and machines that mount it elsewhere).
constexpr char SysfsRootVariable[] = "CORVEX_SYSFS_ROOT";
} // namespace

PortProvider::~PortProvider() = default;

QString PortProvider::ProgrammerKey(const QString& name) {
    return PathKey(name);
}

QString PathKey(const QString& name) {
    return PathKeyPrefix + name;
}

// Resolves the device path first, so a by-id link and the tty it points to give the same serial.
// It then climbs from the tty's sysfs entry to the nearest folder with a vendor attribute. The
// result is empty if either path does not resolve or no such folder is found.
QString UsbSerialFromSysfs(const QString& sysfsRoot, const QString& devicePath) {
    const QString device = QFileInfo(devicePath).canonicalFilePath();
    const QString root = QFileInfo(sysfsRoot).canonicalFilePath();
    if (device.isEmpty() || root.isEmpty())
        return {};
    // For a link resolving to /dev/ttyUSB0 this follows class/tty/ttyUSB0/device below the root.
    // If that does not exist, dir is empty and the loop below does not run.
    QString dir = QFileInfo(root + QStringLiteral("/class/tty/") + QFileInfo(device).fileName() +
                            QStringLiteral("/device"))
                      .canonicalFilePath();
    // The slash after root keeps a sibling such as /sys2 from passing as part of /sys.
    for (int level = 0; level < MaxLevelsToUsbDevice && dir.startsWith(root + u'/'); ++level) {
        const QDir here(dir);
        if (here.exists(UsbVendorAttribute)) {
            QFile serial(here.filePath(UsbSerialAttribute));
            // A device without a serial ends the search here; climbing on could reach the hub
            // above it and return the hub's serial instead.
            if (!serial.open(QIODevice::ReadOnly))
                return {};
            return QString::fromLatin1(serial.readAll()).trimmed();
        }
        dir = QFileInfo(dir).path();
    }
    return {};
}

// Walks the present devices of the ports class and compares each one's PortName value with the
// name asked for, ignoring case. Outside Windows the result is always empty.
QString DeviceInstanceOfPort(const QString& portName) {
    QString found;
#ifdef Q_OS_WIN
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return found;
    SP_DEVINFO_DATA info{};
    // SetupDiEnumDeviceInfo fails unless the structure's size is filled in.
    info.cbSize = sizeof info;
    for (DWORD index = 0; found.isEmpty() && SetupDiEnumDeviceInfo(set, index, &info); ++index) {
        HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        wchar_t name[64];
        // One character is held back for the terminator written below: of 128 bytes 126 are
        // offered, so the highest index is 126 / 2 = 63, the last in the array.
        DWORD bytes = sizeof name - sizeof(wchar_t);
        DWORD type = 0;
        const bool read =
            RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<LPBYTE>(name),
                             &bytes) == ERROR_SUCCESS &&
            type == REG_SZ;
        // Closed before the result is looked at, so the skipped entries below do not leak a key.
        RegCloseKey(key);
        if (!read)
            continue;
        name[bytes / sizeof(wchar_t)] = L'\0';
        if (QString::fromWCharArray(name).compare(portName, Qt::CaseInsensitive) != 0)
            continue;
        wchar_t id[MAX_DEVICE_ID_LEN];
        if (SetupDiGetDeviceInstanceIdW(set, &info, id, MAX_DEVICE_ID_LEN, nullptr))
            found = QString::fromWCharArray(id);
    }
    SetupDiDestroyDeviceInfoList(set);
#else
    Q_UNUSED(portName);
#endif
    return found;
}

QStringList FilterVcpPorts(const QList<RegistryPortValue>& values) {
    QStringList ports;
    for (const RegistryPortValue& value : values) {
        if (value.valueName.startsWith(VcpDevicePrefix, Qt::CaseSensitive) &&
            !value.portName.isEmpty())
            ports << value.portName;
    }
    return ports;
}

// Lists the ttys whose driver link ends in the wanted driver name and returns them as /dev paths,
// in name order.
QStringList FtdiPortsFromSysfs(const QString& sysfsRoot) {
    QStringList ports;
    const QDir ttyDir(sysfsRoot + QStringLiteral("/class/tty"));
    const QStringList names =
        ttyDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString& name : names) {
        const QFileInfo driver(ttyDir.filePath(name + QStringLiteral("/device/driver")));
        // exists() follows the link and is false for a dangling one, so isSymLink() is asked as
        // well; such a link still names its driver through symLinkTarget below.
        if (!driver.exists() && !driver.isSymLink())
            continue;
        // The link's target names the driver; resolve it fully when it can be resolved.
        QString target = driver.canonicalFilePath();
        if (target.isEmpty())
            target = driver.symLinkTarget();
        if (QFileInfo(target).fileName() == FtdiDriverName)
            ports << QStringLiteral("/dev/") + name;
    }
    return ports;
}

QList<RegistryPortValue> ReadSerialCommRegistry() {
    QList<RegistryPortValue> values;
#ifdef Q_OS_WIN
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"hardware\\devicemap\\serialcomm", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return values;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        // RegEnumValueW overwrites both lengths with what it stored, so they are set afresh on
        // each turn.
        DWORD nameLength = static_cast<DWORD>(std::size(name));
        wchar_t data[256];
        // Leaves room for the terminator: 512 - 2 = 510 bytes at most, which puts it at index 255
        // at the latest.
        DWORD dataBytes = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG result = RegEnumValueW(key, index, name, &nameLength, nullptr, &type,
                                          reinterpret_cast<LPBYTE>(data), &dataBytes);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS || type != REG_SZ)
            continue;
        // Registry strings need not be terminated.
        data[dataBytes / sizeof(wchar_t)] = L'\0';
        // The name's returned length excludes its terminator, so it is passed along; the data
        // relies on the terminator set above.
        values.append({QString::fromWCharArray(name, static_cast<int>(nameLength)),
                       QString::fromWCharArray(data)});
    }
    RegCloseKey(key);
#endif
    return values;
}

QString SysfsRoot() {
    const QString root = qEnvironmentVariable(SysfsRootVariable);
    // A variable that is set but empty counts as unset.
    return root.isEmpty() ? QString::fromLatin1(SystemSysfsRoot) : root;
}

SystemPortProvider::SystemPortProvider(QStringList extraPorts, QString sysfsRoot)
    : m_extraPorts(std::move(extraPorts)), m_sysfsRoot(std::move(sysfsRoot)) {}

void SystemPortProvider::addExtraPort(const QString& name) {
    if (!name.isEmpty() && !m_extraPorts.contains(name))
        m_extraPorts << name;
}

// Discovered ports come first, then the extra ones that discovery did not already find. Extra
// ports are listed whether or not they exist at the moment.
QStringList SystemPortProvider::Candidates() {
#ifdef Q_OS_WIN
    QStringList ports = FilterVcpPorts(ReadSerialCommRegistry());
#elif defined(Q_OS_LINUX)
    QStringList ports = FtdiPortsFromSysfs(m_sysfsRoot);
#else
    QStringList ports;
#endif
    for (const QString& extra : m_extraPorts) {
        if (!ports.contains(extra))
            ports << extra;
    }
    return ports;
}

std::unique_ptr<SerialPort> SystemPortProvider::Create(const QString& name) {
#ifdef Q_OS_LINUX
    return std::make_unique<PosixSerialPort>(name);
#else
    return std::make_unique<QtSerialPortAdapter>(name);
#endif
}

// Prefers an identity that belongs to the device over one that belongs to the name, so two names
// for one USB unit give the same key on systems with sysfs. The path key is the fallback when no
// serial or instance id can be read.
QString SystemPortProvider::ProgrammerKey(const QString& name) {
#ifdef Q_OS_WIN
    const QString instance = DeviceInstanceOfPort(name);
    if (!instance.isEmpty())
        return InstanceKeyPrefix + instance;
#else
    const QString serial = UsbSerialFromSysfs(m_sysfsRoot, name);
    if (!serial.isEmpty())
        return UsbKeyPrefix + serial;
#endif
    return PathKey(name);
}

void CompositePortProvider::add(PortProvider& provider) {
    // Only the address is kept, so a provider added this way must outlive the composite.
    m_providers.push_back(&provider);
}

void CompositePortProvider::add(std::unique_ptr<PortProvider> provider) {
    // The raw pointer is taken before the move empties provider; the object itself stays where it
    // is, so the pointer remains valid while m_owned holds it.
    m_providers.push_back(provider.get());
    m_owned.push_back(std::move(provider));
}

// Keeps the order in which providers were added and drops repeated names, so a name offered twice
// stands at its first provider's place.
QStringList CompositePortProvider::Candidates() {
    QStringList all;
    for (PortProvider* provider : m_providers) {
        for (const QString& name : provider->Candidates()) {
            if (!all.contains(name))
                all << name;
        }
    }
    return all;
}

std::unique_ptr<SerialPort> CompositePortProvider::Create(const QString& name) {
    for (PortProvider* provider : m_providers) {
        // Candidates are read again at the time of the call, so a port that has gone since it was
        // listed gives a null pointer. The first provider that lists the name creates it, in line
        // with the order used by Candidates.
        if (provider->Candidates().contains(name))
            return provider->Create(name);
    }
    return nullptr;
}

QString CompositePortProvider::ProgrammerKey(const QString& name) {
    for (PortProvider* provider : m_providers) {
        // Uses the same search as Create, so key and port come from the same provider while the
        // candidates stay unchanged. A name that none of them lists still gets a key, made from
        // its path.
        if (provider->Candidates().contains(name))
            return provider->ProgrammerKey(name);
    }
    return PathKey(name);
}

} // namespace corvex
