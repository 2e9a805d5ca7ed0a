// The port list's order, the system provider's filters (registry names and a fake sysfs tree),
// the composite provider, and a channel port that moves between providers.
#include "ChannelPort.h"
#include "LinkTestSupport.h"
#include "MemoryPort.h"
#include "PortList.h"
#include "PortProvider.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace corvex;
using namespace corvex::test;

namespace {

// Exercises the path from finding port names to talking through an opened port. A provider lists
// names through Candidates and makes a closed or in-memory port through Create, and a composite
// provider asks several of them in the order they were added. SysfsTest builds a throwaway device
// tree for the system provider, while MemoryProvider keeps pointers to the ports it made so that a
// test can act as the device on the other end. The environment variable for the sysfs root is
// shared by the whole process, so the test that changes it puts it back.
TEST(PortListTest, KeepsTheComboBoxOrder) {
    PortList list;
    int changes = 0;
    QObject::connect(&list, &PortList::changed, [&] { ++changes; });
    for (const char* name : {"COM3", "COM10", "COM4", "com2", "/dev/ttyUSB1", "/dev/ttyUSB0"})
        list.add(QString::fromLatin1(name));
    // Sorted as text without regard to case: "COM10" comes before "com2" because '1' sorts before
    // '2', and "com2" stands among the upper-case names.
    EXPECT_EQ(list.entries(),
              (QStringList{"/dev/ttyUSB0", "/dev/ttyUSB1", "COM10", "com2", "COM3", "COM4"}));
    EXPECT_EQ(changes, 6);
    EXPECT_EQ(list.count(), 6);
    EXPECT_EQ(list.entry(2), QStringLiteral("COM10"));
    EXPECT_EQ(list.entry(6), QString());
    EXPECT_EQ(list.entry(-1), QString());
    EXPECT_EQ(list.indexOf(QStringLiteral("COM3")), 4);
    EXPECT_EQ(list.indexOf(QStringLiteral("COM9")), -1);
    list.removeAt(4);
    list.removeAt(17); // out of range: nothing
    EXPECT_EQ(list.indexOf(QStringLiteral("COM3")), -1);
    EXPECT_EQ(list.count(), 5);
    list.setText(QStringLiteral("COM4"));
    EXPECT_EQ(list.text(), QStringLiteral("COM4"));
    // Drops the current text "COM4" along with the entries.
    list.clear();
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.text(), QString());
    EXPECT_EQ(list.objectName(), QStringLiteral("ComboBoxCOM"));
}

TEST(PortProviderTest, RegistryValuesOfTheVcpDriverOnly) {
    const QList<RegistryPortValue> values{
        {QStringLiteral("\\Device\\VCP0"), QStringLiteral("COM5")},
        {QStringLiteral("\\Device\\Serial0"), QStringLiteral("COM1")},
        {QStringLiteral("\\Device\\vcp1"), QStringLiteral("COM6")}, // case matters
        {QStringLiteral("\\Device\\VCP12"), QStringLiteral("COM12")},
        {QStringLiteral("\\Device\\USBSER000"), QStringLiteral("COM7")},
        {QStringLiteral("Device\\VCP2"), QStringLiteral("COM8")},
        {QStringLiteral("\\Device\\VC"), QStringLiteral("COM9")},
    };
    // The match is on the exact prefix \Device\VCP, leading backslash included. The order of the
    // values is kept; a text sort would put COM12 first.
    EXPECT_EQ(FilterVcpPorts(values), (QStringList{"COM5", "COM12"}));
}

// A sysfs tree as the kernel lays it out: class/tty/<name> links to the device, whose
// device/driver link names the driver.
class SysfsTest : public ::testing::Test {
protected:
    // May be called repeatedly for one tree, since mkpath accepts folders that exist. A failed
    // ASSERT leaves only this helper: the test is marked failed, but its body runs on.
    void AddTty(const QString& name, const QString& driver) {
        const QString dev = m_root.path() + QStringLiteral("/devices/usb1/") + name;
        ASSERT_TRUE(QDir().mkpath(dev + QStringLiteral("/tty/") + name));
        ASSERT_TRUE(QDir().mkpath(m_root.path() + QStringLiteral("/class/tty")));
        ASSERT_TRUE(QFile::link(dev + QStringLiteral("/tty/") + name,
                                m_root.path() + QStringLiteral("/class/tty/") + name));
        // Without a driver the class entry stays but gets no device link, like a virtual console.
        if (driver.isEmpty())
            return;
        const QString driverDir = m_root.path() + QStringLiteral("/bus/usb-serial/drivers/");
        QDir().mkpath(driverDir + driver);
        ASSERT_TRUE(
            QFile::link(dev, dev + QStringLiteral("/tty/") + name + QStringLiteral("/device")));
        // The driver is known only by the last part of this link's target, so the folder name
        // under drivers decides whether a port is listed.
        ASSERT_TRUE(QFile::link(driverDir + driver, dev + QStringLiteral("/driver")));
    }
    QString root() const { return m_root.path(); }

private:
    // Each test gets its own fixture object and so its own tree, which is deleted with it.
    QTemporaryDir m_root;
};

TEST_F(SysfsTest, ListsTheFtdiDevicesByPath) {
    AddTty(QStringLiteral("ttyUSB1"), QStringLiteral("ftdi_sio"));
    AddTty(QStringLiteral("ttyUSB0"), QStringLiteral("ftdi_sio"));
    AddTty(QStringLiteral("ttyUSB2"), QStringLiteral("pl2303"));
    AddTty(QStringLiteral("ttyACM0"), QStringLiteral("cdc_acm"));
    AddTty(QStringLiteral("ttyS0"), QStringLiteral("port"));
    AddTty(QStringLiteral("tty1"), QString()); // no device behind it
    // The ports were added in reverse, so this checks the sorting too. ttyUSB2 is left out by its
    // driver, despite a name like the others.
    EXPECT_EQ(FtdiPortsFromSysfs(root()), (QStringList{"/dev/ttyUSB0", "/dev/ttyUSB1"}));
    EXPECT_EQ(FtdiPortsFromSysfs(root() + QStringLiteral("/missing")), QStringList());

    SystemPortProvider provider({QStringLiteral("/dev/pts/7")}, root());
    provider.addExtraPort(QStringLiteral("/dev/ttyUSB0")); // listed once
#ifdef Q_OS_LINUX
    // Extra ports follow those found in sysfs, and /dev/ttyUSB0, known from both sources, keeps
    // its sysfs place.
    EXPECT_EQ(provider.Candidates(), (QStringList{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/pts/7"}));
#endif
    // Create neither opens the port nor needs the device to exist in the fake tree.
    const auto port = provider.Create(QStringLiteral("/dev/pts/7"));
    ASSERT_TRUE(port);
    EXPECT_EQ(port->portName(), QStringLiteral("/dev/pts/7"));
    EXPECT_FALSE(port->isOpen());
}

// The program finds its tree through CORVEX_SYSFS_ROOT, which is how tests keep it away from the
// machine's own devices; an empty value means the real tree.
TEST_F(SysfsTest, DefaultRootComesFromTheEnvironment) {
    AddTty(QStringLiteral("ttyUSB3"), QStringLiteral("ftdi_sio"));
    // Saved before the change, because later tests in this process would otherwise look into a
    // folder that is already deleted.
    const QByteArray saved = qgetenv("CORVEX_SYSFS_ROOT");
    qputenv("CORVEX_SYSFS_ROOT", root().toLocal8Bit());
    EXPECT_EQ(SysfsRoot(), root());
#ifdef Q_OS_LINUX
    EXPECT_EQ(SystemPortProvider().Candidates(), QStringList{"/dev/ttyUSB3"});
#endif
    qputenv("CORVEX_SYSFS_ROOT", QByteArray());
    EXPECT_EQ(SysfsRoot(), QStringLiteral("/sys"));
    // The checks above are EXPECTs, which do not leave the test on failure, so this line is still
    // reached. A variable that was unset comes back empty, which again means the real tree.
    qputenv("CORVEX_SYSFS_ROOT", saved);
}

// A provider of in-memory ports whose availability the test controls.
class MemoryProvider : public PortProvider {
public:
    explicit MemoryProvider(QStringList names) : m_names(std::move(names)) {}
    QStringList Candidates() override { return m_names; }
    std::unique_ptr<SerialPort> Create(const QString& name) override {
        // A null port is how a provider says that it does not know the name.
        if (!m_names.contains(name))
            return nullptr;
        auto port = std::make_unique<MemoryPort>(name);
        port->setImmediate(true);
        // Ownership goes to the caller; the pointer kept here is valid only as long as the caller
        // holds the port. Entries are not removed, so the size counts the ports made so far.
        created.push_back(port.get());
        return port;
    }
    std::vector<MemoryPort*> created;

private:
    QStringList m_names;
};

TEST(CompositeProviderTest, ListsOnceAndCreatesFromTheListingProvider) {
    MemoryProvider real({QStringLiteral("COM5"), QStringLiteral("SIM1")});
    CompositePortProvider all;
    // Added by reference and not owned, so it is declared first and outlives the composite. The
    // second provider is handed over with its ownership.
    all.add(real);
    all.add(std::make_unique<MemoryProvider>(QStringList{"SIM1", "SIM2"}));
    EXPECT_EQ(all.Candidates(), (QStringList{"COM5", "SIM1", "SIM2"}));
    // The returned port is destroyed at the end of the statement, so only the size of created may
    // be used afterwards, not its pointers.
    EXPECT_TRUE(all.Create(QStringLiteral("SIM1")));
    EXPECT_EQ(real.created.size(), 1u) << "the first provider listing the name creates it";
    EXPECT_TRUE(all.Create(QStringLiteral("SIM2")));
    // Still 1: SIM2 is listed by the second provider alone.
    EXPECT_EQ(real.created.size(), 1u);
    EXPECT_FALSE(all.Create(QStringLiteral("COM9")));
}

TEST(ChannelPortTest, OpensWhateverTheProviderHasForTheName) {
    MemoryProvider provider({QStringLiteral("COM5"), QStringLiteral("SIM1")});
    ChannelPort port(provider);
    // The spies watch the channel port before any real port exists, so they see only what it
    // passes on, whichever port is behind it.
    QSignalSpy data(&port, &SerialPort::dataReceived);
    QSignalSpy hangUps(&port, &SerialPort::hangUp);

    EXPECT_FALSE(port.write(Bytes{1}));
    port.setPortName(QStringLiteral("COM9"));
    // The provider returns null for COM9, which must surface as a failed open.
    EXPECT_FALSE(port.open());
    EXPECT_FALSE(port.isOpen());

    port.setPortName(QStringLiteral("COM5"));
    ASSERT_TRUE(port.open());
    MemoryPort* first = provider.created.back();
    EXPECT_EQ(first->portName(), QStringLiteral("COM5"));
    EXPECT_TRUE(port.write(Bytes{0xAB}));
    EXPECT_EQ(first->takeWritten(), QByteArray("\xAB", 1));
    first->inject(QByteArray("hi"));
    ASSERT_EQ(data.count(), 1);
    EXPECT_EQ(data.at(0).at(0).toByteArray(), QByteArray("hi"));

    // The next open may land on another kind of port; the old one no longer speaks.
    port.close();
    port.setPortName(QStringLiteral("SIM1"));
    ASSERT_TRUE(port.open());
    // Only this pointer is used from here on, since the channel port decides how long the first
    // port lives.
    MemoryPort* second = provider.created.back();
    EXPECT_EQ(provider.created.size(), 2u);
    EXPECT_EQ(second->portName(), QStringLiteral("SIM1"));
    second->inject(QByteArray("x"));
    // One event from each port; a leftover or doubled connection would change the count.
    EXPECT_EQ(data.count(), 2);

    // A hang-up handler may close the channel port from inside the event.
    QObject::connect(&port, &SerialPort::hangUp, [&] { port.close(); });
    second->simulateHangUp();
    // Closing from inside the handler must not raise a second hang-up.
    EXPECT_EQ(hangUps.count(), 1);
    EXPECT_FALSE(port.isOpen());
}

} // namespace
