// An in-memory serial port for tests and the in-process simulator. Two ends make a pair: what
// one end writes arrives at the other end as received data on the next turn of the event loop,
// in chunks of at most RxChunkMax bytes, as a real port delivers it.
#pragma once

#include "SerialPort.h"

#include <QPointer>
#include <functional>
#include <memory>

namespace corvex {

class MemoryPort : public SerialPort {
    Q_OBJECT
public:
    explicit MemoryPort(QString name = {}, QObject* parent = nullptr);
    ~MemoryPort() override;

    // Connects two ends; either may be opened and closed on its own.
    static void Connect(MemoryPort& a, MemoryPort& b);

    QString portName() const override { return m_name; }
    void setPortName(const QString& name) override { m_name = name; }
    bool open() override;
    bool isOpen() const override { return m_open; }
    void close() override;
    bool write(std::span<const std::uint8_t> block) override;

    // Whether open() may succeed (an absent or busy device refuses).
    void setAvailable(bool available) { m_available = available; }
    // Delivers received data at once instead of on the next event-loop turn.
    void setImmediate(bool immediate) { m_immediate = immediate; }
    // Feeds bytes in as if the peer had sent them, in chunks of at most chunkSize bytes.
    void inject(const QByteArray& bytes, int chunkSize = 2048);
    // Raises the hang-up as a vanished device does.
    void simulateHangUp();

    MemoryPort* peer() const { return m_peer; }
    // Everything written through this end since the last takeWritten(). A port that lives long
    // (the demo's simulated units) turns the record off so it does not grow with the traffic.
    QByteArray takeWritten();
    void setRecordWrites(bool on) { m_recordWrites = on; }

private:
    void deliver(const QByteArray& bytes, int chunkSize);

    QString m_name;
    bool m_open = false;
    bool m_available = true;
    bool m_immediate = false;
    bool m_recordWrites = true;
    QPointer<MemoryPort> m_peer;
    QByteArray m_written;
};

} // namespace corvex
