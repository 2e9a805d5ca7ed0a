/*
 * Bytes written at one end are copied into a QByteArray and handed to the peer's deliver, which
 * emits them there as dataReceived; injected bytes take the same path. Connect must run before a
 * write has anywhere to go, and the receiving end must be open when its chunk falls due.
 */
#include "MemoryPort.h"

#include "ChannelState.h"

#include <QTimer>

namespace corvex {

MemoryPort::MemoryPort(QString name, QObject* parent)
    : SerialPort(parent), m_name(std::move(name)) {}

MemoryPort::~MemoryPort() {
    // The peer may have been connected to another end since, and that newer link must stay.
    if (m_peer && m_peer->m_peer == this)
        m_peer->m_peer = nullptr;
}

void MemoryPort::Connect(MemoryPort& a, MemoryPort& b) {
    a.m_peer = &b;
    b.m_peer = &a;
}

bool MemoryPort::open() {
    if (!m_available)
        return false;
    m_open = true;
    return true;
}

void MemoryPort::close() {
    m_open = false;
}

bool MemoryPort::write(std::span<const std::uint8_t> block) {
    if (!m_open)
        return false;
    const QByteArray bytes(reinterpret_cast<const char*>(block.data()),
                           static_cast<qsizetype>(block.size()));
    if (m_recordWrites)
        m_written += bytes;
    if (m_peer)
        m_peer->deliver(bytes, static_cast<int>(RxChunkMax));
    return true;
}

void MemoryPort::inject(const QByteArray& bytes, int chunkSize) {
    deliver(bytes, chunkSize);
}

void MemoryPort::deliver(const QByteArray& bytes, int chunkSize) {
    chunkSize = std::clamp(chunkSize, 1, static_cast<int>(RxChunkMax));
    auto send = [self = QPointer<MemoryPort>(this), bytes, chunkSize] {
        // Ten bytes at chunkSize 4 go out as 4, 4 and 2. A dataReceived slot may delete or close
        // the port, so both are tested before each chunk.
        for (qsizetype at = 0; self && at < bytes.size(); at += chunkSize) {
            if (!self->m_open)
                return; // a closed port drops what arrives
            emit self->dataReceived(bytes.mid(at, chunkSize));
        }
    };
    if (m_immediate)
        send();
    else
        QTimer::singleShot(0, this, send);
}

void MemoryPort::simulateHangUp() {
    if (!m_open)
        return;
    close();
    emit hangUp();
}

QByteArray MemoryPort::takeWritten() {
    QByteArray out;
    out.swap(m_written);
    return out;
}

} // namespace corvex
