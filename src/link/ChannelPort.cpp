// A channel's port component, forwarding to the port its provider creates at open().
#include "ChannelPort.h"

namespace corvex {

// Stands in for a port that exists only from open() on: each open() drops the previous backend,
// has the provider create one for the current name and relays its three signals through this
// object. Connections made to this object therefore outlive the backends.
ChannelPort::ChannelPort(PortProvider& provider, QObject* parent)
    : SerialPort(parent), m_provider(provider) {}

ChannelPort::~ChannelPort() {
    releaseBackend();
}

void ChannelPort::releaseBackend() {
    if (!m_backend)
        return;
    // Cut first, so that nothing the backend emits while closing reaches this port's listeners.
    m_backend->disconnect(this);
    m_backend->close();
    m_backend.reset();
}

bool ChannelPort::open() {
    releaseBackend();
    m_openError.clear();
    m_backend = m_provider.Create(m_name);
    if (!m_backend) {
        m_openError = QStringLiteral("no such port");
        return false;
    }
    connect(m_backend.get(), &SerialPort::dataReceived, this, &SerialPort::dataReceived);
    connect(m_backend.get(), &SerialPort::receiveError, this, &SerialPort::receiveError);
    connect(m_backend.get(), &SerialPort::hangUp, this, &SerialPort::hangUp);
    if (m_backend->open())
        return true;
    // Copied before releaseBackend() destroys the backend that reported it.
    m_openError = m_backend->openError();
    releaseBackend();
    return false;
}

bool ChannelPort::isOpen() const {
    return m_backend && m_backend->isOpen();
}

void ChannelPort::close() {
    if (m_backend)
        m_backend->close();
}

bool ChannelPort::write(std::span<const std::uint8_t> block) {
    return m_backend && m_backend->write(block);
}

} // namespace corvex
