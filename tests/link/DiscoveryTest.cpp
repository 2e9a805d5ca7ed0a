// Discovery and the identity probe against scripted programmers on in-memory port pairs: the
// port list, which ports become channels, the probe on the wire, accepted and rejected identity
// answers, and the hang-up of a channel's port.
#include "Discovery.h"
#include "ChannelPort.h"
#include "Display.h"
#include "GaugeModel.h"
#include "LinkTestSupport.h"
#include "MemoryPort.h"
#include "MessageLog.h"
#include "PortList.h"
#include "Receiver.h"
#include "TimeFormat.h"

#include <QTemporaryDir>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>

using namespace corvex;
using namespace corvex::test;

namespace {

// The probe as it must appear on the wire: 3D 00 00 45 00 00 00 00, CRC 0x7CB3, framed.
const Bytes ProbeFrame{0xC0, 0x3D, 0x00, 0x00, 0x45, 0x00, 0x00, 0x00, 0x00,
                       0xB3, 0x7C, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A programmer behind a port name: it can be absent or busy, and answers what it receives with
// a scripted answer (or stays silent).
struct Device {
    // Copied into the port when Create runs, so a change shows at the next open and not on a port
    // already handed out.
    bool available = true;
    // Looked up at the moment data arrives; an empty optional keeps the device silent.
    std::optional<Bytes> answer;
    // Collects across all opens of the port and is not cleared, so a comparison with one probe
    // also proves that nothing was sent while the port was being listed.
    QByteArray received;
    // Counts calls of Create, whether or not the port can then be opened.
    int opens = 0;
    // The device's side of the pair. The host's side belongs to whoever called Create.
    std::unique_ptr<MemoryPort> end;
};

class ScriptedProvider : public PortProvider {
public:
    // The returned reference stays good while more devices are added, because a std::map does not
    // move its elements. Add a name once: a second call would list it twice.
    Device& add(const QString& name, std::optional<Bytes> answer = std::nullopt) {
        m_order << name;
        Device& d = m_devices[name];
        d.answer = std::move(answer);
        return d;
    }
    Device& device(const QString& name) { return m_devices.at(name); }

    // Gives the names in the order they were added, including ports that will not open, so sorting
    // and test-opening are left to discovery.
    QStringList Candidates() override { return m_order; }
    // The programmer behind a port, as its converter's serial number would tell it.
    QString ProgrammerKey(const QString& name) override {
        const auto it = keys.find(name);
        return it == keys.end() ? PathKey(name) : it->second;
    }
    // Tests change this between two finds to move a programmer to another port.
    std::map<QString, QString> keys;

    // Builds a fresh pair on each call for a known name: what the host writes arrives at the
    // device's end, is recorded, and is answered from there. The answer travels back through the
    // same pair to the channel's receiver.
    std::unique_ptr<SerialPort> Create(const QString& name) override {
        const auto it = m_devices.find(name);
        if (it == m_devices.end())
            return nullptr;
        Device& d = it->second;
        auto host = std::make_unique<MemoryPort>(name);
        host->setAvailable(d.available);
        // Both ends are set to immediate, which lets the tests check results straight after a
        // click without running an event loop.
        host->setImmediate(true);
        // Replaces the end left from an earlier open, and its connection goes with it.
        d.end = std::make_unique<MemoryPort>(name + QStringLiteral("-device"));
        d.end->setImmediate(true);
        d.end->open();
        MemoryPort::Connect(*host, *d.end);
        ++d.opens;
        // Capturing the device by reference is sound because the map keeps its address and the
        // connection ends with the device's own port. The script answers once per chunk received,
        // not once per decoded probe.
        QObject::connect(d.end.get(), &SerialPort::dataReceived, d.end.get(),
                         [&d](const QByteArray& chunk) {
                             d.received += chunk;
                             if (d.answer)
                                 d.end->write(*d.answer);
                         });
        return host;
    }

private:
    QStringList m_order;
    std::map<QString, Device> m_devices;
};

// The parts of the host that discovery works with, wired as the application wires them.
class DiscoveryTest : public ::testing::Test, public PacketHandlers {
protected:
    // Closes the loop for each channel: bytes from its port go to the receiver under the channel's
    // number, and a hang-up goes to discovery. The state holds plain pointers to the ports and
    // gauges, which the fixture owns.
    DiscoveryTest() {
        for (int n = 1; n <= ChannelCount; ++n) {
            auto port = std::make_unique<ChannelPort>(provider);
            QObject::connect(port.get(), &SerialPort::dataReceived, [this, n](const QByteArray& c) {
                receiver.ReceiveData(n, std::span(reinterpret_cast<const std::uint8_t*>(c.data()),
                                                  static_cast<std::size_t>(c.size())));
            });
            QObject::connect(port.get(), &SerialPort::hangUp, [this, n] { discovery.HangUp(n); });
            state->channel(n).Port = port.get();
            state->channel(n).Gauge = &gauges[static_cast<std::size_t>(n - 1)];
            ports[static_cast<std::size_t>(n - 1)] = std::move(port);
        }
        discovery.setOpenSettleMs(0);
        // A fixed time gives each log line the same stamp, which Texts relies on to cut it off.
        log.setClock([] { return QDateTime(QDate(2024, 5, 6), QTime(13, 36, 12)); });
    }

    void HandleProgressReport(int) override {}
    // The receiver reports a decoded probe answer here, and it is passed on to discovery, which
    // judges the identity.
    void HandleProbeAnswer(int n) override { discovery.HandleProbeAnswer(n); }
    // Records the channel alone, so a test can tell an answer that was dispatched from one taken
    // as an identity.
    void DispatchAnswer(int n, std::uint8_t) override { dispatched.push_back(n); }

    void SendProbe(int n) {
        // Noted before the write, since with immediate ports the answer can be handled before the
        // write returns.
        probed.push_back(n);
        state->channel(n).Port->write(ProbeFrame);
    }

    static Bytes Answering(const std::string& name) { return RefFrame(IdentityAnswer(name)); }

    // Lines of the log without "> " and the time stamp.
    QStringList Texts() const {
        // Built with the log's own locale, so the prefix matches whatever time format the machine
        // uses.
        const QString prefix =
            QStringLiteral("> ") + LongTime(QTime(13, 36, 12), log.locale()) + u' ';
        QStringList texts;
        for (const QString& line : log.lines()) {
            EXPECT_TRUE(line.startsWith(prefix)) << line.toStdString();
            texts << line.mid(prefix.size());
        }
        return texts;
    }

    // Takes a channel number from 1. The cast holds because the provider makes nothing but
    // MemoryPort, and the channel must have been given a port by a find first.
    MemoryPort& Backend(int n) {
        return *static_cast<MemoryPort*>(ports[static_cast<std::size_t>(n - 1)]->backend());
    }

    std::unique_ptr<HostState> state = std::make_unique<HostState>();
    PortList list;
    Display display;
    MessageLog log;
    ScriptedProvider provider;
    std::array<GaugeModel, ChannelCount> gauges;
    std::array<std::unique_ptr<ChannelPort>, ChannelCount> ports;
    // The receiver and discovery keep references to the members above, so they must stay declared
    // after them: members are built in this order and destroyed in reverse.
    Receiver receiver{*state, *this};
    Discovery discovery{*state, list, display, log, provider, [this](int n) { SendProbe(n); }};
    std::vector<int> probed;
    std::vector<int> dispatched;
};

TEST_F(DiscoveryTest, AnsweringProgrammerIsFound) {
    provider.add(QStringLiteral("COM5"), Answering("Corvex718KLT V1.4"));
    discovery.BitBtnFreshClick();
    discovery.BitBtnFindCOMClick();

    // Exactly one probe: refreshing the list and test-opening the port put nothing on the wire.
    EXPECT_EQ(provider.device(QStringLiteral("COM5")).received, ToQt(ProbeFrame));
    EXPECT_EQ(Texts(),
              (QStringList{QStringLiteral("Checking Device 1 In COM5............"),
                           QStringLiteral("Chip 1 : Found Device 1 : Corvex718KLT V1.4!")}));
    const ChannelState& ch = state->channel(1);
    EXPECT_TRUE(ch.DeviceFound);
    EXPECT_EQ(ch.PendingOp, 80);
    EXPECT_TRUE(gauges[0].enabled());
    EXPECT_EQ(state->DeviceCount, 1);
    EXPECT_EQ(display.devicePanel(), QStringLiteral("Corvex718KLT V1.4"));
    EXPECT_EQ(list.entries(), QStringList{QStringLiteral("COM5")});
    EXPECT_EQ(list.text(), QStringLiteral("COM5"));
    EXPECT_TRUE(ch.Port->isOpen());
    EXPECT_EQ(ch.Port->portName(), QStringLiteral("COM5"));
    // From now on the channel's answers go to its dispatcher.
    Backend(1).peer()->write(RefFrame(RefPacket(0x93, {0, 0})));
    // One entry, so the identity answer that came before did not reach the dispatcher.
    EXPECT_EQ(dispatched, std::vector<int>{1});
}

TEST_F(DiscoveryTest, IdentityAnswersThatAreRejected) {
    // Sound in name and length; the signature bytes are the one thing changed, so nothing else can
    // cause the rejection.
    Bytes wrongSignature = IdentityAnswer("Corvex718KLT V1.4", 83, {0x3D, 0x71, 0x8A, 0x5D});
    const struct {
        const char* name;
        Bytes answer;
    } cases[] = {
        {"wrong signature", wrongSignature},
        {"one character short", IdentityAnswer("Corvex718KL")},
        {"other letter case", IdentityAnswer("corvex718klt V1.4")},
        {"other model", IdentityAnswer("Corvex719KLT")},
        {"control byte inside the name", IdentityAnswer("Corvex718\x01KLT")},
        {"name cut short by the packet", IdentityAnswer("Corvex718KLT V1.4", 60)},
        {"one byte short of the name field", IdentityAnswer("Corvex718KLT V1.4", 80)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        // A complete, acceptable answer decoded earlier still lies in the packet buffer.
        ChannelState& ch = state->channel(1);
        // The name field ends at byte 80. If the check read past the length received, the answers
        // of 60 and 80 bytes could be completed from these old bytes and pass.
        const Bytes stale = IdentityAnswer("Corvex718KLT STALE");
        std::copy(stale.begin(), stale.end(), ch.PacketBuffer.begin());
        // Answers of a found channel go to the dispatcher. Clearing the flag keeps one wrongly
        // accepted case from spoiling the next.
        ch.DeviceFound = false;
        // Handed straight to the receiver, with no port bound and no probe sent.
        receiver.ReceiveData(1, RefFrame(c.answer));
        EXPECT_EQ(Texts(), QStringList{QStringLiteral("Chip 1 : No device was found!")});
        EXPECT_FALSE(ch.DeviceFound);
        EXPECT_EQ(state->DeviceCount, 0);
    }
}

// The text ends at the first byte that is not plain printable ASCII, here 0x1F or 0x80, and the
// rest is dropped. That is harmless after the 12 characters of the model name, whereas the
// rejected name with 0x01 in it ends after 9.
TEST_F(DiscoveryTest, AcceptedNamesAreShownWhole) {
    const struct {
        std::string field;
        const char* shown;
    } cases[] = {
        {"Corvex718KLT", "Corvex718KLT"},
        {std::string("Corvex718KLT V2\x1F"
                     "junk"),
         "Corvex718KLT V2"},
        {std::string("Corvex718KLT-X\x80"
                     "junk"),
         "Corvex718KLT-X"},
        {std::string(53, 'Z').replace(0, 12, "Corvex718KLT"), nullptr}, // fills the field
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        log.Clear();
        // The case before was accepted and marked the channel as found, so without this reset the
        // next answer would be dispatched instead of checked.
        state->channel(2).DeviceFound = false;
        state->DeviceCount = 0;
        receiver.ReceiveData(2, RefFrame(IdentityAnswer(c.field)));
        // A null entry means the whole field is expected: 53 characters, which with the last at
        // packet byte 80 puts the first at byte 28.
        const QString shown =
            c.shown ? QString::fromLatin1(c.shown) : QString::fromStdString(c.field.substr(0, 53));
        EXPECT_EQ(Texts(), QStringList{QStringLiteral("Chip 2 : Found Device 2 : %1!").arg(shown)});
        EXPECT_EQ(display.devicePanel(), shown);
    }
}

TEST_F(DiscoveryTest, CheckIdentityResults) {
    Discovery::IdentityText text{};
    // Filled with an earlier name, to show whether a rejected packet touches it.
    std::strcpy(text.data(), "Corvex718KLT");
    Bytes packet = IdentityAnswer("Corvex718KLT V1.4");
    // Spoils one byte ahead of the name. The result is then 15 and the text keeps its old value,
    // although the name in the packet is sound; it is replaced when the result is 0.
    packet[3] = 0;
    EXPECT_EQ(Discovery::CheckIdentity(packet, packet.size(), text), 15);
    EXPECT_STREQ(text.data(), "Corvex718KLT");
    packet = IdentityAnswer("Corvex718KLT V1.4");
    EXPECT_EQ(Discovery::CheckIdentity(packet, packet.size(), text), 0);
    EXPECT_STREQ(text.data(), "Corvex718KLT V1.4");
    // The name field ends at packet byte 80: 81 bytes hold it.
    packet = IdentityAnswer("Corvex718KLT", 81);
    text.fill('\0');
    std::strcpy(text.data(), "Corvex718KLT");
    EXPECT_EQ(Discovery::CheckIdentity(packet, packet.size(), text), 0);
    EXPECT_STREQ(text.data(), "Corvex718KLT");
    // A length beyond the buffer is never trusted.
    EXPECT_NE(Discovery::CheckIdentity(std::span(packet).first(40), 83, text), 0);
}

TEST_F(DiscoveryTest, PortsAreSortedAndBoundInListOrder) {
    for (const char* name : {"COM3", "COM10", "COM4"})
        provider.add(QString::fromLatin1(name), Answering("Corvex718KLT"));
    discovery.BitBtnFindCOMClick();
    // The order is by characters, not by number: COM10 comes before COM3 because '1' sorts before
    // '3'. Channels follow this order, so COM10 gets channel 1.
    EXPECT_EQ(list.entries(), (QStringList{QStringLiteral("COM10"), QStringLiteral("COM3"),
                                           QStringLiteral("COM4")}));
    EXPECT_EQ(list.text(), QStringLiteral("COM4"));
    EXPECT_EQ(state->channel(1).Port->portName(), QStringLiteral("COM10"));
    EXPECT_EQ(state->channel(2).Port->portName(), QStringLiteral("COM3"));
    EXPECT_EQ(state->channel(3).Port->portName(), QStringLiteral("COM4"));
    EXPECT_EQ(state->DeviceCount, 3);
    EXPECT_TRUE(Texts().contains(QStringLiteral("Checking Device 2 In COM3............")));
    EXPECT_TRUE(Texts().contains(QStringLiteral("Chip 3 : Found Device 3 : Corvex718KLT!")));
}

TEST_F(DiscoveryTest, OnlyTheFirstFourPortsAreProbed) {
    for (int i = 1; i <= 6; ++i)
        provider.add(QStringLiteral("COM%1").arg(i), Answering("Corvex718KLT"));
    discovery.BitBtnFindCOMClick();
    // The list holds every port that opened, while probing stops at the number of channels.
    EXPECT_EQ(list.count(), 6);
    EXPECT_EQ(probed, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(state->DeviceCount, 4);
    for (const char* unused : {"COM5", "COM6"}) {
        EXPECT_TRUE(provider.device(QString::fromLatin1(unused)).received.isEmpty());
        EXPECT_EQ(provider.device(QString::fromLatin1(unused)).opens, 1) << "test-open only";
    }
}

TEST_F(DiscoveryTest, PortsThatDoNotOpenAreNotListed) {
    provider.add(QStringLiteral("COM7")).available = false; // held by another program
    discovery.BitBtnFindCOMClick();
    // A port that cannot be opened leaves no trace: no entry, no probe and no log line.
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.text(), QStringLiteral("No Device Availiable!"));
    EXPECT_TRUE(probed.empty());
    EXPECT_TRUE(Texts().isEmpty());

    provider.add(QStringLiteral("COM8"), Answering("Corvex718KLT"));
    // Refreshing by itself picks up the new port, and COM7 stays out because it still does not
    // open.
    discovery.BitBtnFreshClick();
    EXPECT_EQ(list.entries(), QStringList{QStringLiteral("COM8")});
}

TEST_F(DiscoveryTest, SilentPortsLeaveTheirChannelsWithoutDevice) {
    // The port opens, so it is listed and takes channel 1 even though nothing answers. The others
    // stay on channels 2 and 3 instead of moving up.
    provider.add(QStringLiteral("COM1")); // does not answer
    provider.add(QStringLiteral("COM2"), Answering("Corvex718KLT"));
    provider.add(QStringLiteral("COM3"), Answering("Corvex718KLT"));
    discovery.BitBtnFindCOMClick();
    EXPECT_EQ(state->DeviceCount, 2);
    EXPECT_FALSE(state->channel(1).DeviceFound);
    EXPECT_TRUE(state->channel(2).DeviceFound);
    EXPECT_TRUE(state->channel(3).DeviceFound);
    EXPECT_EQ(probed, (std::vector<int>{1, 2, 3}));
}

TEST_F(DiscoveryTest, FindResetsChannelsAndFreshClosesThem) {
    provider.add(QStringLiteral("COM1"), Answering("Corvex718KLT"));
    for (int n = 1; n <= ChannelCount; ++n) {
        ChannelState& ch = state->channel(n);
        ch.Busy = true;
        ch.RxLength = 100;
        gauges[static_cast<std::size_t>(n - 1)].setEnabled(true);
        gauges[static_cast<std::size_t>(n - 1)].setPosition(50);
        gauges[static_cast<std::size_t>(n - 1)].setColour(GaugeColour::Red);
    }
    state->channel(4).DeviceFound = true; // beyond the listed ports: kept
    state->DeviceCount = 3;
    // Whoever runs the operations hears of the busy channels before anything is reset.
    std::vector<Discovery::PortsClosedBy> told;
    discovery.setBeforeClosingBusy([&](Discovery::PortsClosedBy by) {
        told.push_back(by);
        EXPECT_EQ(state->DeviceCount, 3);
        for (int n = 1; n <= ChannelCount; ++n)
            EXPECT_TRUE(state->channel(n).Busy) << n;
    });
    discovery.BitBtnFindCOMClick();
    EXPECT_EQ(told, std::vector{Discovery::PortsClosedBy::FindDevice});
    EXPECT_EQ(state->DeviceCount, 1);
    for (int n = 1; n <= ChannelCount; ++n) {
        const auto& g = gauges[static_cast<std::size_t>(n - 1)];
        EXPECT_FALSE(state->channel(n).Busy);
        EXPECT_EQ(g.position(), 0);
        EXPECT_EQ(g.colour(), GaugeColour::Blue);
        EXPECT_EQ(g.enabled(), n == 1);
    }
    EXPECT_EQ(state->channel(2).RxLength, 0);
    EXPECT_TRUE(state->channel(4).DeviceFound);

    // With every channel idle there is nothing to tell.
    told.clear();
    discovery.BitBtnFindCOMClick();
    EXPECT_TRUE(told.empty());

    state->channel(1).Busy = true;
    discovery.setBeforeClosingBusy([&](Discovery::PortsClosedBy by) {
        told.push_back(by);
        EXPECT_TRUE(state->channel(1).Port->isOpen());
    });
    discovery.BitBtnFreshClick();
    EXPECT_EQ(told, std::vector{Discovery::PortsClosedBy::FreshDevice});
    EXPECT_FALSE(state->channel(1).Port->isOpen());
    EXPECT_FALSE(state->channel(1).DeviceFound);
    EXPECT_FALSE(state->channel(1).Busy);
    EXPECT_EQ(state->DeviceCount, 1); // only Find Device counts afresh
    EXPECT_EQ(list.entries(), QStringList{QStringLiteral("COM1")});
}

TEST_F(DiscoveryTest, HangUpRemovesTheChannelsOwnPort) {
    for (const char* name : {"COM3", "COM10", "COM4"})
        provider.add(QString::fromLatin1(name), Answering("Corvex718KLT"));
    discovery.BitBtnFindCOMClick();
    state->channel(3).Busy = true;

    Backend(3).simulateHangUp(); // channel 3 sits on COM4
    // The entry removed is the one the channel's port is named after, and the remaining entries
    // keep their order.
    EXPECT_EQ(list.entries(), (QStringList{QStringLiteral("COM10"), QStringLiteral("COM3")}));
    EXPECT_FALSE(state->channel(3).DeviceFound);
    EXPECT_FALSE(state->channel(3).Port->isOpen());
    EXPECT_FALSE(gauges[2].enabled());
    EXPECT_TRUE(state->channel(3).Busy) << "a running operation ends by its time-out";
    // A hang-up does not lower the count, so channels above the lost one remain within it.
    EXPECT_EQ(state->DeviceCount, 3);
    EXPECT_TRUE(state->channel(1).DeviceFound);

    Backend(1).simulateHangUp();
    EXPECT_EQ(list.entries(), QStringList{QStringLiteral("COM3")});
    // By now COM3 is the single entry left, at the top of the list, while its channel is still 2.
    // Removing by channel number would miss it, so the port's name has to decide.
    Backend(2).simulateHangUp();
    EXPECT_EQ(list.count(), 0);
    // A list emptied by hang-ups shows another text than a search that finds no port.
    EXPECT_EQ(list.text(), QStringLiteral("Please connect the device......"));
}

// Programmers kept by their converters' serial numbers, in a settings file of the test's own.
class KeptChannelsTest : public DiscoveryTest {
protected:
    // Runs after the base has wired the channels and before any find, so the first find already
    // works with the kept channels. The three programmers answer alike and differ by their keys
    // alone.
    KeptChannelsTest() {
        options.setKeepChannels(true);
        discovery.setDeviceOptions(&options);
        for (const char* name : {"COM3", "COM4", "COM5"})
            provider.add(QString::fromLatin1(name), Answering("Corvex718KLT"));
    }
    // Changes just the key behind a port name. The scripted device stays, and the next find sees
    // what looks like another programmer there.
    void Plug(const char* port, const char* serial) {
        provider.keys[QString::fromLatin1(port)] = QString::fromLatin1(serial);
    }
    QStringList ChannelPorts() const {
        QStringList names;
        for (int n = 1; n <= ChannelCount; ++n) {
            const ChannelState& ch = state->channel(n);
            // A channel whose port is open but has no accepted device also gives an empty name, so
            // the result tells where programmers were found, not which ports are open.
            names << (ch.DeviceFound ? ch.Port->portName() : QString());
        }
        return names;
    }

    // Declared before the options, whose file path is taken from it.
    QTemporaryDir dir;
    DeviceOptions options{dir.filePath(QStringLiteral("corvex-programmer.ini"))};
};

TEST_F(KeptChannelsTest, SwappedProgrammersComeBackOnTheirChannels) {
    Plug("COM3", "usb:AAA");
    Plug("COM4", "usb:BBB");
    Plug("COM5", "usb:CCC");
    discovery.BitBtnFindCOMClick();
    EXPECT_EQ(ChannelPorts(), (QStringList{"COM3", "COM4", "COM5", ""}));
    // With nothing remembered the programmers go on in list order, and that first find stores
    // their keys.
    EXPECT_EQ(options.kept(), (ChannelKeys{"usb:AAA", "usb:BBB", "usb:CCC", ""}));

    // Re-plugged the other way round: each programmer finds its channel on its new port, and the
    // probes go out in channel order.
    Plug("COM3", "usb:CCC");
    Plug("COM4", "usb:AAA");
    Plug("COM5", "usb:BBB");
    log.Clear();
    probed.clear();
    // AAA is now on COM4, BBB on COM5 and CCC on COM3, so channels 1 to 3 get COM4, COM5 and COM3.
    discovery.BitBtnFindCOMClick();
    EXPECT_EQ(ChannelPorts(), (QStringList{"COM4", "COM5", "COM3", ""}));
    // Probes follow the channel numbers; in port order they would have gone out as 3, 1, 2.
    EXPECT_EQ(probed, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Texts().filter(QStringLiteral("Checking")),
              (QStringList{"Checking Device 1 In COM4............",
                           "Checking Device 2 In COM5............",
                           "Checking Device 3 In COM3............"}));
    EXPECT_EQ(state->DeviceCount, 3);
    // The port list itself stays sorted.
    EXPECT_EQ(list.entries(), (QStringList{"COM3", "COM4", "COM5"}));
}

TEST_F(KeptChannelsTest, AProgrammerAloneOnAHigherChannelIsCountedUpToIt) {
    Plug("COM3", "usb:AAA");
    Plug("COM4", "usb:BBB");
    Plug("COM5", "usb:CCC");
    discovery.BitBtnFindCOMClick();
    // Channel 1's and 2's programmers are unplugged (their ports no longer open).
    provider.device(QStringLiteral("COM3")).available = false;
    provider.device(QStringLiteral("COM4")).available = false;
    probed.clear();
    discovery.BitBtnFindCOMClick();
    EXPECT_EQ(probed, std::vector<int>{3});
    EXPECT_EQ(ChannelPorts(), (QStringList{"", "", "COM5", ""}));
    // The first find had opened this port, so the second must close it although no port replaces
    // it.
    EXPECT_FALSE(state->channel(1).Port->isOpen());
    // The commands visit channels 1 to DeviceCount and serial numbers step by it: channel 3
    // must be within reach.
    EXPECT_EQ(state->DeviceCount, 3);
    // An absent programmer keeps its place in the memory, so it returns to its channel when it is
    // plugged in again.
    EXPECT_EQ(options.kept(), (ChannelKeys{"usb:AAA", "usb:BBB", "usb:CCC", ""}));
}

TEST_F(KeptChannelsTest, TurnedOffTheSortedOrderHoldsAndNothingIsRemembered) {
    options.setKeepChannels(false);
    Plug("COM3", "usb:CCC");
    Plug("COM4", "usb:AAA");
    Plug("COM5", "usb:BBB");
    discovery.BitBtnFindCOMClick();
    EXPECT_EQ(ChannelPorts(), (QStringList{"COM3", "COM4", "COM5", ""}));
    // With the option off, a find neither uses the memory nor fills it.
    EXPECT_EQ(options.kept(), ChannelKeys{});

    // Turned on, it starts from where the programmers sit now.
    discovery.RememberCurrentChannels(); // what the host does when the option is turned on
    EXPECT_EQ(options.kept(), ChannelKeys{}) << "still off";
    options.setKeepChannels(true);
    discovery.RememberCurrentChannels();
    // The keys come from the ports the channels hold now, without another find: COM3 on channel 1
    // gives CCC, COM4 gives AAA and COM5 gives BBB.
    EXPECT_EQ(options.kept(), (ChannelKeys{"usb:CCC", "usb:AAA", "usb:BBB", ""}));
}

TEST_F(DiscoveryTest, DeviceGoneHangsUpItsChannelOrLeavesTheList) {
    // One port more than there are channels, so COM5 is listed without being bound.
    for (int i = 1; i <= 5; ++i)
        provider.add(QStringLiteral("COM%1").arg(i), Answering("Corvex718KLT"));
    discovery.BitBtnFindCOMClick();
    state->channel(2).Busy = true;

    discovery.DeviceGone(QStringLiteral("COM2"));
    EXPECT_FALSE(state->channel(2).DeviceFound);
    EXPECT_FALSE(state->channel(2).Port->isOpen());
    EXPECT_FALSE(gauges[1].enabled());
    EXPECT_TRUE(state->channel(2).Busy) << "the hang-up path: the time-out ends it";
    // COM5 is not moved up to the channel that became free; that takes another find.
    EXPECT_EQ(list.entries(), (QStringList{"COM1", "COM3", "COM4", "COM5"}));

    discovery.DeviceGone(QStringLiteral("COM5"));         // listed, on no channel
    discovery.DeviceGone(QStringLiteral("COM2"));         // gone already
    discovery.DeviceGone(QStringLiteral("/dev/ttyUSB0")); // never ours
    // Of the three calls COM5's is the one that changes the list; a name that is not in it is
    // ignored.
    EXPECT_EQ(list.entries(), (QStringList{"COM1", "COM3", "COM4"}));
    for (int n : {1, 3, 4})
        EXPECT_TRUE(state->channel(n).DeviceFound) << n;
}

} // namespace
