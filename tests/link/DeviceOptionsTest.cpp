// Which port goes on which channel with and without kept channels, the device options as they
// are written to and read back from the settings file, and the programmer's key read from a sysfs
// tree laid out as the kernel lays out a USB serial converter.
#include "DeviceOptions.h"
#include "LinkTestSupport.h"
#include "PortProvider.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>

using namespace corvex;
using namespace corvex::test;

namespace {

// Fills from channel 1 upwards and leaves the rest as null strings. Qt compares a null string
// equal to an empty one, so a "" in the middle marks an empty channel and trailing ones can be
// left out. The index is not checked, so callers pass no more keys than there are channels.
ChannelKeys Keys(std::initializer_list<const char*> keys) {
    ChannelKeys k;
    int i = 0;
    for (const char* key : keys)
        k[static_cast<std::size_t>(i++)] = QString::fromLatin1(key);
    return k;
}

TEST(PlanChannelsTest, WhereEachPortGoes) {
    // Converters by serial number; a port missing here has no USB serial and goes by its path.
    const std::map<QString, QString> serials{
        {"/dev/ttyUSB0", "usb:AAA"}, {"/dev/ttyUSB1", "usb:BBB"}, {"/dev/ttyUSB2", "usb:CCC"},
        {"/dev/ttyUSB3", "usb:DDD"}, {"/dev/ttyUSB4", "usb:EEE"}, {"/dev/ttyUSB7", "usb:AAA"},
        {"/dev/ttyUSB8", "usb:AAA"}};
    // Takes the place of the provider's key lookup. A name outside the table falls back to
    // PathKey, so /dev/ttyACM0 becomes "path:/dev/ttyACM0", the form the expected tables use.
    const auto keyOf = [&](const QString& name) {
        const auto it = serials.find(name);
        return it == serials.end() ? PathKey(name) : it->second;
    };
    struct Case {
        const char* what;
        QStringList entries; // sorted, as the port list holds them
        bool keep;
        // What was remembered before the plan is made; the first entry belongs to channel 1.
        ChannelKeys kept;
        ChannelKeys ports;  // expected
        ChannelKeys keys{}; // expected where given
    };
    // The fourth case traced: ttyUSB2 (CCC) and ttyUSB4 (EEE) are remembered and go to channels 2
    // and 4. Of the two new ones, ttyUSB1 comes first and takes channel 3, which nobody holds;
    // ttyUSB3 then has to take channel 1, held for the absent AAA. In the sixth case both ports
    // read AAA, so neither may claim channel 1 by that key: ttyUSB8 is matched by its path on
    // channel 4 and ttyUSB7 goes to free channel 2.
    const Case cases[] = {
        {"off: the first four in list order, memory ignored",
         {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyUSB4"},
         false,
         Keys({"usb:EEE", "usb:DDD"}),
         Keys({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3"})},
        {"keep: remembered programmers on their channels, swapped ports and all",
         {"/dev/ttyUSB0", "/dev/ttyUSB1"},
         true,
         Keys({"usb:BBB", "usb:AAA"}),
         Keys({"/dev/ttyUSB1", "/dev/ttyUSB0"}),
         Keys({"usb:BBB", "usb:AAA"})},
        {"keep: a remembered programmer alone keeps its gap",
         {"/dev/ttyUSB2"},
         true,
         Keys({"usb:AAA", "", "usb:CCC"}),
         Keys({"", "", "/dev/ttyUSB2"})},
        {"keep: new programmers take free channels before those of absent ones",
         {"/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyUSB4"},
         true,
         Keys({"usb:AAA", "usb:CCC", "", "usb:EEE"}),
         Keys({"/dev/ttyUSB3", "/dev/ttyUSB2", "/dev/ttyUSB1", "/dev/ttyUSB4"})},
        {"keep: by path where there is no serial number",
         {"/dev/ttyACM0", "/dev/ttyUSB0"},
         true,
         Keys({"usb:AAA", "path:/dev/ttyACM0"}),
         Keys({"/dev/ttyUSB0", "/dev/ttyACM0"})},
        {"keep: converters sharing a serial number go by their paths",
         {"/dev/ttyUSB7", "/dev/ttyUSB8"},
         true,
         Keys({"usb:AAA", "", "", "path:/dev/ttyUSB8"}),
         Keys({"", "/dev/ttyUSB7", "", "/dev/ttyUSB8"}),
         Keys({"", "path:/dev/ttyUSB7", "", "path:/dev/ttyUSB8"})},
        {"keep: more ports than channels, the unremembered last one left over",
         {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyUSB4"},
         true,
         Keys({"", "", "", "usb:EEE"}),
         Keys({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB4"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ChannelPlan plan = PlanChannels(c.entries, keyOf, c.keep, c.kept);
        EXPECT_EQ(plan.ports, c.ports);
        // An omitted table equals the all-empty one, so such a case has its ports compared but not
        // its keys.
        if (c.keys != ChannelKeys{}) {
            EXPECT_EQ(plan.keys, c.keys);
        }
    }
}

// The settings file does not exist when a test begins, so a first DeviceOptions starts from its
// defaults. The folder goes away with the fixture, and no test sees another's choices.
class DeviceOptionsTest : public ::testing::Test {
protected:
    QString File() const { return m_dir.filePath(QStringLiteral("corvex-programmer.ini")); }
    // Reads the raw bytes rather than going through DeviceOptions, so the names and sections in
    // the file are checked too.
    QByteArray Written() const { return ReadFile(File()); }

private:
    QTemporaryDir m_dir;
};

TEST_F(DeviceOptionsTest, ChoicesAndTheTableSurviveARestart) {
    {
        // The block stands for one run of the program: the object is destroyed at its end, before
        // the file is read and opened again.
        DeviceOptions options(File());
        EXPECT_TRUE(options.findWhenPluggedIn());
        EXPECT_FALSE(options.keepChannels());
        EXPECT_EQ(options.kept(), ChannelKeys{});
        int changes = 0;
        QObject::connect(&options, &DeviceOptions::changed, [&] { ++changes; });
        options.setFindWhenPluggedIn(false);
        options.setKeepChannels(true);
        options.remember(1, QStringLiteral("usb:AAA"));
        options.remember(3, QStringLiteral("path:/dev/ttyACM0"));
        options.remember(2, QStringLiteral("usb:AAA")); // moves from channel 1
        options.remember(2, QStringLiteral("usb:AAA")); // no change
        options.remember(5, QStringLiteral("usb:BBB")); // no such channel
        // Two options, then channels 1, 3 and 2 make five. Moving usb:AAA from channel 1 to 2
        // alters two entries but signals once, while repeating a key on its own channel or naming
        // channel 5 signals nothing.
        EXPECT_EQ(changes, 5);
        EXPECT_EQ(options.kept(), Keys({"", "usb:AAA", "path:/dev/ttyACM0"}));
    }
    const QByteArray ini = Written();
    EXPECT_TRUE(ini.contains("[Devices]")) << ini.toStdString();
    EXPECT_TRUE(ini.contains("KeepChannelsByProgrammer=true")) << ini.toStdString();
    // Channel numbers in the file count from 1, unlike the index into the key table.
    EXPECT_TRUE(ini.contains("Channel2=usb:AAA")) << ini.toStdString();

    DeviceOptions again(File());
    EXPECT_FALSE(again.findWhenPluggedIn());
    EXPECT_TRUE(again.keepChannels());
    EXPECT_EQ(again.kept(), Keys({"", "usb:AAA", "path:/dev/ttyACM0"}));
    again.forgetChannels();
    EXPECT_EQ(again.kept(), ChannelKeys{});
    // Read by a new object while the one that forgot the channels still exists, so the change must
    // not wait for its destructor.
    EXPECT_EQ(DeviceOptions(File()).kept(), ChannelKeys{});
    EXPECT_TRUE(DeviceOptions(File()).keepChannels()) << "forgetting keeps the option itself";
}

TEST_F(DeviceOptionsTest, AFileEditedByHandKeepsOneChannelPerProgrammerAndOtherSections) {
    // Channels 1 and 2 claim the same programmer and the lower one keeps it. The spaces around
    // channel 4's key are dropped, channel 9 is ignored, and channel 3, which has no line, reads
    // as empty.
    ASSERT_TRUE(WriteFile(File(),
                          "[Protocol]\nScrambleWord=1234\n\n[KeptChannels]\nChannel1=usb:AAA\n"
                          "Channel2=usb:AAA\nChannel4= usb:DDD \nChannel9=usb:ZZZ\n"));
    DeviceOptions options(File());
    EXPECT_EQ(options.kept(), Keys({"usb:AAA", "", "", "usb:DDD"}));
    // Makes the object write the file, which shows that saving an option leaves a section it does
    // not own as it was.
    options.setKeepChannels(true);
    EXPECT_TRUE(Written().contains("ScrambleWord=1234")) << Written().toStdString();
}

// A USB serial converter as the kernel shows it: the usb device (with idVendor and serial), its
// interface, the usb-serial port and the tty, and class/tty/<name> pointing at the tty.
class UsbSysfs {
public:
    // For ttyUSB0 on 1-2 the tty directory becomes
    // devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0. The serial number sits three levels
    // above the inner tty directory's parent port, at the USB device, so a lookup has to climb. A
    // failed ASSERT leaves this helper, not the calling test.
    void AddConverter(const QString& tty, const QString& usbDevice, const QString& serial) {
        const QString usb = Root() + QStringLiteral("/devices/pci0000:00/usb1/") + usbDevice;
        const QString port = usb + u'/' + usbDevice + QStringLiteral(":1.0/") + tty;
        ASSERT_TRUE(QDir().mkpath(port + QStringLiteral("/tty/") + tty));
        // Attribute files end in a newline as the kernel's do; the expected keys have none, so the
        // reader has to strip it.
        Write(usb + QStringLiteral("/idVendor"), "0403\n");
        // A converter without a serial number has no such file at all, rather than an empty one.
        if (!serial.isEmpty())
            Write(usb + QStringLiteral("/serial"), serial.toLatin1() + '\n');
        ASSERT_TRUE(
            QFile::link(port, port + QStringLiteral("/tty/") + tty + QStringLiteral("/device")));
        ASSERT_TRUE(QDir().mkpath(Root() + QStringLiteral("/class/tty")));
        // The first argument is what the link points to. Linking fails if the name exists, so a
        // tty can be added once per tree.
        ASSERT_TRUE(QFile::link(port + QStringLiteral("/tty/") + tty,
                                Root() + QStringLiteral("/class/tty/") + tty));
    }
    // Has the same links as a converter but no idVendor or serial in any directory above it, so a
    // climb from the tty must end without a result.
    void AddPlainTty(const QString& tty) {
        const QString dev = Root() + QStringLiteral("/devices/platform/serial8250/") + tty;
        ASSERT_TRUE(QDir().mkpath(dev + QStringLiteral("/tty/") + tty));
        ASSERT_TRUE(
            QFile::link(dev, dev + QStringLiteral("/tty/") + tty + QStringLiteral("/device")));
        ASSERT_TRUE(QDir().mkpath(Root() + QStringLiteral("/class/tty")));
        ASSERT_TRUE(QFile::link(dev + QStringLiteral("/tty/") + tty,
                                Root() + QStringLiteral("/class/tty/") + tty));
    }
    QString Root() const { return m_dir.filePath(QStringLiteral("sys")); }
    // A stand-in for a device node (the key is looked up by the node's name).
    QString Node(const QString& name) {
        const QString path = m_dir.filePath(QStringLiteral("dev/") + name);
        QDir().mkpath(QFileInfo(path).path());
        Write(path, "");
        return path;
    }
    // The link's own name does not occur in class/tty, so a key can be found through it only by
    // following it to the node.
    QString Link(const QString& name, const QString& target) {
        const QString path = m_dir.filePath(QStringLiteral("dev/serial/by-id/") + name);
        QDir().mkpath(QFileInfo(path).path());
        QFile::link(target, path);
        return path;
    }

private:
    static void Write(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write(bytes);
    }
    QTemporaryDir m_dir;
};

TEST(ProgrammerKeyTest, UsbSerialNumberFromSysfsElseThePath) {
    UsbSysfs sys;
    sys.AddConverter(QStringLiteral("ttyUSB0"), QStringLiteral("1-2"), QStringLiteral("A5XK3RJT"));
    sys.AddConverter(QStringLiteral("ttyUSB1"), QStringLiteral("1-3"), QString());
    sys.AddPlainTty(QStringLiteral("ttyS0"));
    const QString usb0 = sys.Node(QStringLiteral("ttyUSB0"));
    const QString byId = sys.Link(QStringLiteral("usb-FTDI_FT232R_A5XK3RJT-if00-port0"), usb0);
    const QString usb1 = sys.Node(QStringLiteral("ttyUSB1"));
    const QString ttyS0 = sys.Node(QStringLiteral("ttyS0"));
    const QString ttyUSB9 = sys.Node(QStringLiteral("ttyUSB9")); // not in sysfs

    EXPECT_EQ(UsbSerialFromSysfs(sys.Root(), usb0), QStringLiteral("A5XK3RJT"));
    // The by-id link and the node it leads to must give the same key, or a programmer would change
    // identity with the way its port is named.
    EXPECT_EQ(UsbSerialFromSysfs(sys.Root(), byId), QStringLiteral("A5XK3RJT"));
    EXPECT_EQ(UsbSerialFromSysfs(sys.Root(), usb1), QString()) << "no serial attribute";
    EXPECT_EQ(UsbSerialFromSysfs(sys.Root(), ttyS0), QString()) << "not behind a USB device";
    EXPECT_EQ(UsbSerialFromSysfs(sys.Root(), ttyUSB9), QString());
    EXPECT_EQ(UsbSerialFromSysfs(sys.Root() + QStringLiteral("/missing"), usb0), QString());

#ifdef Q_OS_LINUX
    // The provider is given the temporary tree as its sysfs root, so the result does not depend on
    // the devices of the machine running the test.
    SystemPortProvider provider({}, sys.Root());
    EXPECT_EQ(provider.ProgrammerKey(byId), QStringLiteral("usb:A5XK3RJT"));
    // Without a serial number the key is the full path as it was passed in. The next check shows
    // that the path need not even exist.
    EXPECT_EQ(provider.ProgrammerKey(usb1), QStringLiteral("path:") + usb1);
    EXPECT_EQ(provider.ProgrammerKey(QStringLiteral("/dev/absent")),
              QStringLiteral("path:/dev/absent"));
#endif
}

} // namespace
