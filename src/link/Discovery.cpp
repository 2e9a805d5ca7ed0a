// Port discovery, the identity probe and the hang-up of a channel's port.
#include "Discovery.h"

#include "Display.h"
#include "GaugeModel.h"
#include "MessageLog.h"
#include "PortList.h"
#include "SerialPort.h"

#include <QThread>
#include <algorithm>
#include <cstring>

namespace corvex {

namespace {
const char* const NoDeviceText = "No Device Availiable!";
const char* const SearchingText = "Searching Devices............";
const char* const CheckingLine = "Checking Device %1 In %2............";
const char* const NotFoundLine = "No device was found!";
const char* const FoundLine = "Found Device %1 : %2!";
const char* const ConnectText = "Please connect the device......";

// Bytes of a model name: printable ASCII; anything else ends the name.
bool IsNameByte(std::uint8_t b) {
    return b >= 0x20 && b < 0x80;
}
} // namespace

Discovery::Discovery(HostState& state, PortList& ports, Display& display, MessageLog& log,
                     PortProvider& provider, ProbeSender sendProbe)
    : m_state(state), m_ports(ports), m_display(display), m_log(log), m_provider(provider),
      m_sendProbe(std::move(sendProbe)) {}

// Appends to m_ports without clearing it, so callers clear it first. They also close the channels'
// own ports before this, or the exclusive test-open would fail on them and they would drop out of
// the list.
void Discovery::ListSerialPorts() {
    m_unopened.clear();
    for (const QString& name : m_provider.Candidates()) {
        // The test-open is exclusive: a port held by another program is not listed.
        const std::unique_ptr<SerialPort> port = m_provider.Create(name);
        // A provider may return no port at all; that and a failed open both end in m_unopened with
        // a reason, which is never left empty.
        if (!port || !port->open()) {
            QString reason = port ? port->openError() : QStringLiteral("no such port");
            if (reason.isEmpty())
                reason = QStringLiteral("it does not open");
            m_unopened.append({name, reason});
            continue;
        }
        // Closed at once, since the channel opens the same device again later through its own port
        // object.
        port->close();
        m_ports.add(name);
    }
    if (m_ports.count() == 0)
        m_ports.setText(QString::fromLatin1(NoDeviceText));
    else
        m_ports.setText(m_ports.entry(m_ports.count() - 1));
}

// Tells the host, at most once per click, that a running operation is about to lose its port. It
// must run before the callers reset Busy, as that flag is all it looks at.
void Discovery::BeforeClosing(PortsClosedBy by) {
    if (!m_beforeClosingBusy)
        return;
    for (int n = 1; n <= ChannelCount; ++n) {
        if (m_state.channel(n).Busy) {
            m_beforeClosingBusy(by);
            return;
        }
    }
}

// Closes everything and lists the ports anew without probing, so no channel has a device until the
// next search.
void Discovery::BitBtnFreshClick() {
    BeforeClosing(PortsClosedBy::FreshDevice);
    m_ports.clear();
    for (int n = 1; n <= ChannelCount; ++n) {
        ChannelState& ch = m_state.channel(n);
        if (ch.Port && ch.Port->isOpen())
            ch.Port->close();
        ch.DeviceFound = false;
        ch.Busy = false;
    }
    ListSerialPorts();
}

// Resets all channels, lists the ports, plans who sits where, then opens and probes channel by
// channel. Whether a programmer is there is decided in HandleProbeAnswer, from the packet in the
// channel's buffer.
void Discovery::BitBtnFindCOMClick() {
    BeforeClosing(PortsClosedBy::FindDevice);
    m_state.DeviceCount = 0;
    m_ports.clear();
    for (int n = 1; n <= ChannelCount; ++n) {
        ChannelState& ch = m_state.channel(n);
        // Drops the bytes of a half-received packet, which would otherwise stand in front of the
        // probe's answer.
        ch.RxLength = 0;
        ch.Busy = false;
        if (ch.Gauge) {
            ch.Gauge->setEnabled(false);
            ch.Gauge->setPosition(0);
            ch.Gauge->setColour(GaugeColour::Blue);
        }
        if (ch.Port && ch.Port->isOpen())
            ch.Port->close();
    }
    ListSerialPorts();

    const ChannelPlan plan = PlanChannels();
    // Kept beyond this call: ChannelOfPort looks up names in the ports, and HandleProbeAnswer
    // takes the key to remember from the keys.
    m_probedPorts = plan.ports;
    m_probedKeys = plan.keys;
    for (int n = 1; n <= ProbedChannels; ++n) {
        ChannelState& ch = m_state.channel(n);
        const QString name = plan.ports[static_cast<std::size_t>(n - 1)];
        if (name.isEmpty()) {
            // A kept channel whose programmer is not here must not count as found from before.
            if (keepsChannels())
                ch.DeviceFound = false;
            continue;
        }
        ch.DeviceFound = false;
        m_display.setDevicePanel(QString::fromLatin1(SearchingText));
        m_log.InfoMsg(QString::fromLatin1(CheckingLine).arg(n).arg(name));
        if (!ch.Port)
            continue;
        ch.Port->setPortName(name);
        ch.Port->open();
        // Gives the device time after opening before the probe is sent. The wait blocks the
        // calling thread and is spent once for each port tried, so four ports at 50 ms take 200
        // ms.
        if (m_openSettleMs > 0)
            QThread::msleep(static_cast<unsigned long>(m_openSettleMs));
        // A port that opened in the test but not now stays without a device, silently.
        if (ch.Port->isOpen() && m_sendProbe)
            m_sendProbe(n);
    }
}

// The namespace is spelled out because this member hides the free function of the same name. The
// options are read only when channels are kept.
ChannelPlan Discovery::PlanChannels() {
    const bool keep = keepsChannels();
    return corvex::PlanChannels(
        m_ports.entries(), [this](const QString& name) { return m_provider.ProgrammerKey(name); },
        keep, keep ? m_options->kept() : ChannelKeys{});
}

int Discovery::ChannelOfPort(const QString& name) const {
    // Channels without a port hold an empty name in m_probedPorts, so an empty name would match
    // the first of them. 0 means no channel; a match at index 1 is channel 2.
    if (name.isEmpty())
        return 0;
    const auto at = std::find(m_probedPorts.begin(), m_probedPorts.end(), name);
    return at == m_probedPorts.end() ? 0 : static_cast<int>(at - m_probedPorts.begin()) + 1;
}

void Discovery::RememberCurrentChannels() {
    if (!keepsChannels())
        return;
    for (int n = 1; n <= ChannelCount; ++n) {
        const ChannelState& ch = m_state.channel(n);
        // Only a device that was found on a port still open counts, so a stale name on a closed
        // channel is not remembered.
        if (ch.DeviceFound && ch.Port && ch.Port->isOpen())
            m_options->remember(n, m_provider.ProgrammerKey(ch.Port->portName()));
    }
}

// Compares the packet's signature and model name with the expected name in text. Gives 0 for a
// match and then puts the full reported name into text; otherwise NotIdentity or the nonzero
// result of the comparison, with the name in text left standing.
int Discovery::CheckIdentity(std::span<const std::uint8_t> packet, std::size_t packetLength,
                             IdentityText& text, std::size_t nameOffset) {
    const std::size_t nameStart = 8 + nameOffset;
    // Every byte read must belong to this answer, never to an earlier packet in the buffer.
    if (packetLength > packet.size() || packetLength < nameStart + NameFieldLength ||
        packetLength < Signature.size())
        return NotIdentity;
    if (!std::equal(Signature.begin(), Signature.end(), packet.begin()))
        return NotIdentity;

    // One byte longer than the name field and zero-filled, so the name is terminated even when it
    // uses the whole field.
    char reported[NameFieldLength + 1] = {};
    std::size_t length = 0;
    while (length < NameFieldLength && IsNameByte(packet[nameStart + length])) {
        reported[length] = static_cast<char>(packet[nameStart + length]);
        ++length;
    }
    text.back() = '\0';
    // Only the length of the expected name is compared, so it acts as a prefix: with "ABC"
    // expected, "ABCD" matches and is what text holds afterwards, while "AB" does not.
    const std::size_t expectedLength = std::strlen(text.data());
    // Case-sensitive; a reported name shorter than the expected one ends in '\0' and differs.
    const int compared = std::strncmp(reported, text.data(), expectedLength);
    if (compared != 0)
        return compared;
    text.fill('\0');
    std::memcpy(text.data(), reported, length);
    return 0;
}

void Discovery::HandleProbeAnswer(int channel) {
    ChannelState& ch = m_state.channel(channel);
    IdentityText text{};
    std::strncpy(text.data(), ExpectedModel, text.size() - 1);
    // A wrong answer only writes a log line; DeviceFound is not touched, as the search has already
    // cleared it for the channels it probes.
    if (CheckIdentity(ch.PacketBuffer, ch.PacketLength, text) != 0) {
        m_log.ChannelMsg(channel, QString::fromLatin1(NotFoundLine));
        return;
    }
    if (keepsChannels()) {
        // With kept channels there may be gaps, so DeviceCount becomes the highest channel found,
        // not the number of devices: answers on 1 and 3 give 3. In the other mode each answer adds
        // one, up to ChannelCount.
        m_state.DeviceCount =
            static_cast<std::uint8_t>(std::max<int>(m_state.DeviceCount, channel));
        // The planned key is preferred because it already tells apart converters that share a
        // serial number; asking the provider again would bring the shared key back.
        const QString& key = m_probedKeys[static_cast<std::size_t>(channel - 1)];
        m_options->remember(channel, key.isEmpty() && ch.Port
                                         ? m_provider.ProgrammerKey(ch.Port->portName())
                                         : key);
    } else {
        m_state.DeviceCount =
            static_cast<std::uint8_t>(std::min<int>(m_state.DeviceCount + 1, ChannelCount));
    }
    ch.DeviceFound = true;
    ch.PendingOp = PendIdle;
    if (ch.Gauge)
        ch.Gauge->setEnabled(true);
    const QString name = QString::fromLatin1(text.data());
    m_display.setDevicePanel(name);
    m_log.ChannelMsg(channel, QString::fromLatin1(FoundLine).arg(channel).arg(name));
}

// Closes the port, clears the channel's state and takes the port off the list, and only then calls
// the host, which thus sees the channel as already gone. DeviceCount is left alone.
void Discovery::HangUp(int channel) {
    ChannelState& ch = m_state.channel(channel);
    QString name;
    if (ch.Port) {
        ch.Port->close();
        name = ch.Port->portName();
    }
    ch.DeviceFound = false;
    if (ch.Gauge)
        ch.Gauge->setEnabled(false);
    // The entry of the port that hung up goes, not whichever happens to be first.
    Unlist(name.isEmpty() ? -1 : m_ports.indexOf(name));
    if (m_onHangUp)
        m_onHangUp(channel, name);
}

// A device that is open on a channel is treated as a hang-up, which also unlists it; one that is
// merely listed just loses its entry. A name known to neither changes nothing.
void Discovery::DeviceGone(const QString& name) {
    for (int n = 1; n <= ChannelCount; ++n) {
        ChannelState& ch = m_state.channel(n);
        if (ch.Port && ch.Port->isOpen() && ch.Port->portName() == name) {
            HangUp(n);
            return;
        }
    }
    if (const int index = m_ports.indexOf(name); index >= 0)
        Unlist(index);
}

// A negative index removes nothing but still lets the text be set, which HangUp uses for a channel
// without a port name. The request to connect a device appears only once the list is empty.
void Discovery::Unlist(int index) {
    if (index >= 0)
        m_ports.removeAt(index);
    if (m_ports.count() == 0)
        m_ports.setText(QString::fromLatin1(ConnectText));
}

} // namespace corvex
