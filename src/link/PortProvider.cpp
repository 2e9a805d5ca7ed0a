// Port providers: the system's virtual COM ports and the composite that adds simulated ones.
#include "PortProvider.h"

#include "QtSerialPortAdapter.h"

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace corvex {

namespace {
// The programmers' USB interface registers its ports under this device-name prefix.
const QString VcpDevicePrefix = QStringLiteral("\\Device\\VCP");
// The kernel's driver for that USB serial family.
const QString FtdiDriverName = QStringLiteral("ftdi_sio");
// Moves the sysfs tree that discovery reads (tests, and machines that mount it elsewhere).
constexpr char SysfsRootVariable[] = "CORVEX_SYSFS_ROOT";
} // namespace

PortProvider::~PortProvider() = default;

QStringList FilterVcpPorts(const QList<RegistryPortValue>& values) {
    QStringList ports;
    for (const RegistryPortValue& value : values) {
        if (value.valueName.startsWith(VcpDevicePrefix, Qt::CaseSensitive) &&
            !value.portName.isEmpty())
            ports << value.portName;
    }
    return ports;
}

QStringList FtdiPortsFromSysfs(const QString& sysfsRoot) {
    QStringList ports;
    const QDir ttyDir(sysfsRoot + QStringLiteral("/class/tty"));
    const QStringList names =
        ttyDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString& name : names) {
        const QFileInfo driver(ttyDir.filePath(name + QStringLiteral("/device/driver")));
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
        DWORD nameLength = static_cast<DWORD>(std::size(name));
        wchar_t data[256];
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
        values.append({QString::fromWCharArray(name, static_cast<int>(nameLength)),
                       QString::fromWCharArray(data)});
    }
    RegCloseKey(key);
#endif
    return values;
}

QString SysfsRoot() {
    const QString root = qEnvironmentVariable(SysfsRootVariable);
    return root.isEmpty() ? QStringLiteral("/sys") : root;
}

SystemPortProvider::SystemPortProvider(QStringList extraPorts, QString sysfsRoot)
    : m_extraPorts(std::move(extraPorts)), m_sysfsRoot(std::move(sysfsRoot)) {}

void SystemPortProvider::addExtraPort(const QString& name) {
    if (!name.isEmpty() && !m_extraPorts.contains(name))
        m_extraPorts << name;
}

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
    return std::make_unique<QtSerialPortAdapter>(name);
}

void CompositePortProvider::add(PortProvider& provider) {
    m_providers.push_back(&provider);
}

void CompositePortProvider::add(std::unique_ptr<PortProvider> provider) {
    m_providers.push_back(provider.get());
    m_owned.push_back(std::move(provider));
}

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
        if (provider->Candidates().contains(name))
            return provider->Create(name);
    }
    return nullptr;
}

} // namespace corvex
