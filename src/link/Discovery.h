// Finding the programmers: "Fresh Device" lists the usable virtual COM ports, "Find Device" binds
// the first four listed ports to channels 1 to 4, opens them and sends each the identity query,
// and the probe answers that arrive later through the receive path accept a channel's programmer
// when the signature and the model name match. A port that hangs up takes its channel's
// programmer and its own entry of the port list with it.
//
// With the operator's option to keep channels by programmer (DeviceOptions), "Find Device" puts
// each remembered programmer back on its channel instead of binding ports in list order, and
// remembers every programmer it accepts. Channels may then have gaps (a programmer remembered on
// channel 3 alone), so DeviceCount counts up to the highest channel with a programmer: the
// commands visit channels 1 to DeviceCount, and the serial numbers step by DeviceCount so that
// every channel's numbers stay apart.
#pragma once

#include "ChannelState.h"
#include "DeviceOptions.h"
#include "PortProvider.h"

#include <QList>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace corvex {

class Display;
class MessageLog;
class PortList;

class Discovery {
public:
    // The first four bytes of every identity answer.
    static constexpr std::array<std::uint8_t, 4> Signature{0x3D, 0x71, 0x8A, 0x5C};
    // A programmer is accepted when its model name begins with this.
    static constexpr const char* ExpectedModel = "Corvex718KLT";
    // The model name field: payload bytes 20 to 72, packet bytes 28 to 80.
    static constexpr std::size_t NameOffset = 20;
    static constexpr std::size_t NameFieldLength = 53;
    static constexpr std::size_t IdentityMinLength = 8 + NameOffset + NameFieldLength;
    static constexpr std::size_t TextSize = 256;
    // CheckIdentity's result for an answer that is not an identity answer at all.
    static constexpr int NotIdentity = 15;
    // Channels that "Find Device" binds.
    static constexpr int ProbedChannels = ChannelCount;
    // How long "Find Device" lets a freshly opened port settle before the query.
    static constexpr int DefaultOpenSettleMs = 20;

    // A candidate port that the last listing could not open, and why.
    struct UnopenedPort {
        QString name;
        QString reason;
    };

    // The buttons that close the channels' ports.
    enum class PortsClosedBy { FreshDevice, FindDevice };

    using ProbeSender = std::function<void(int channel)>;
    using IdentityText = std::array<char, TextSize>;

    Discovery(HostState& state, PortList& ports, Display& display, MessageLog& log,
              PortProvider& provider, ProbeSender sendProbe);

    // The operator's device options (none: channels in list order, nothing remembered).
    void setDeviceOptions(DeviceOptions* options) { m_options = options; }
    DeviceOptions* deviceOptions() const { return m_options; }
    bool keepsChannels() const { return m_options && m_options->keepChannels(); }

    // Which listed port goes on which channel now.
    ChannelPlan PlanChannels();
    // The channel the last "Find Device" put the named port on; 0 when it put it on none.
    int ChannelOfPort(const QString& name) const;
    // Remembers the programmers that sit on their channels now (when the option is turned on).
    void RememberCurrentChannels();

    // Tests and the demo mode set 0; the real ports want the default.
    void setOpenSettleMs(int ms) { m_openSettleMs = ms; }
    int openSettleMs() const { return m_openSettleMs; }

    // Test-opens every candidate of the provider and lists those that open.
    void ListSerialPorts();
    // The candidates the last listing skipped because they would not open.
    const QList<UnopenedPort>& unopenedPorts() const { return m_unopened; }
    // "Fresh Device": closes all channel ports, forgets the programmers, lists the ports again.
    void BitBtnFreshClick();
    // "Find Device": lists the ports and probes the first four of them.
    void BitBtnFindCOMClick();
    // Told once, before either button changes anything, when a channel's operation still runs
    // (Busy): it loses its port and its busy mark, so whoever runs the operations ends them now.
    void setBeforeClosingBusy(std::function<void(PortsClosedBy by)> f) {
        m_beforeClosingBusy = std::move(f);
    }
    // A packet on a channel whose programmer is not yet identified.
    void HandleProbeAnswer(int channel);
    // The hang-up event of channel n's port.
    void HangUp(int channel);
    // Told of every hang-up once its port is closed: the channel and the port's name.
    void setOnHangUp(std::function<void(int channel, const QString& port)> f) {
        m_onHangUp = std::move(f);
    }
    // A device the system reports gone: the channel whose open port it was takes the hang-up
    // path; a listed port on no channel leaves the list.
    void DeviceGone(const QString& name);

    // 0 when the identity answer in packet (packetLength bytes decoded) carries the signature and
    // a model name that begins with the name held in text; the reported name then replaces it.
    // Any other value rejects the answer; an answer too short to hold the whole name field is
    // rejected rather than read beyond its end.
    static int CheckIdentity(std::span<const std::uint8_t> packet, std::size_t packetLength,
                             IdentityText& text, std::size_t nameOffset = NameOffset);

private:
    // Takes the list's entry at index (none when -1) off the list; an empty list asks for a
    // programmer to be connected.
    void Unlist(int index);
    void BeforeClosing(PortsClosedBy by);

    HostState& m_state;
    PortList& m_ports;
    Display& m_display;
    MessageLog& m_log;
    PortProvider& m_provider;
    ProbeSender m_sendProbe;
    int m_openSettleMs = DefaultOpenSettleMs;
    DeviceOptions* m_options = nullptr;
    // The ports and the programmers' keys of the channels probed by the last "Find Device".
    ChannelKeys m_probedPorts;
    ChannelKeys m_probedKeys;
    QList<UnopenedPort> m_unopened;
    std::function<void(int, const QString&)> m_onHangUp;
    std::function<void(PortsClosedBy)> m_beforeClosingBusy;
};

} // namespace corvex
