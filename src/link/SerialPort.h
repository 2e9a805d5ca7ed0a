// What a channel needs of a serial port: a name, open, is-open, close, write a block, and the
// received-data, receive-error and hang-up events, all on the GUI thread. Received data comes in
// chunks of 1 to RxChunkMax bytes.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <span>

namespace corvex {

class SerialPort : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QString portName() const = 0;
    virtual void setPortName(const QString& name) = 0;
    // Opens the named port exclusively with the programmers' line settings. A port that cannot
    // be opened stays closed; nothing is raised.
    virtual bool open() = 0;
    virtual bool isOpen() const = 0;
    // Why the last open() failed, for the operator ("Permission denied"); empty when it did not
    // fail or the port cannot tell.
    virtual QString openError() const { return {}; }
    // Does nothing when the port is not open.
    virtual void close() = 0;
    // Queues the block for writing; false (and nothing sent) when the port is not open.
    virtual bool write(std::span<const std::uint8_t> block) = 0;

signals:
    void dataReceived(const QByteArray& chunk);
    void receiveError(int mask);
    // The device is gone (cable pulled, peer closed). Raised once; the port is closed already.
    void hangUp();
};

} // namespace corvex
