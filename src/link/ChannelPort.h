// The serial-port component of one channel (SPxComm1..SPxComm4). Its name is set before it is
// opened; at open() it asks the port provider for a port of that name and from then on forwards
// that port's events as its own. One channel can thus sit on a real port now and on a simulated
// one after the next "Find Device", while the receive path stays connected to the same object.
#pragma once

#include "PortProvider.h"
#include "SerialPort.h"

#include <memory>

namespace corvex {

class ChannelPort : public SerialPort {
    Q_OBJECT
public:
    explicit ChannelPort(PortProvider& provider, QObject* parent = nullptr);
    ~ChannelPort() override;

    QString portName() const override { return m_name; }
    void setPortName(const QString& name) override { m_name = name; }
    // Closes a port that is open and opens the one now named; false (and closed) when the
    // provider has no such port or it cannot be opened.
    bool open() override;
    bool isOpen() const override;
    QString openError() const override { return m_openError; }
    void close() override;
    bool write(std::span<const std::uint8_t> block) override;

    // The port currently behind this channel (nullptr before the first open).
    SerialPort* backend() const { return m_backend.get(); }

private:
    void releaseBackend();

    PortProvider& m_provider;
    QString m_name;
    // Kept after close() so that a hang-up handler may close the port from inside the
    // backend's own signal; replaced at the next open().
    std::unique_ptr<SerialPort> m_backend;
    QString m_openError;
};

} // namespace corvex
