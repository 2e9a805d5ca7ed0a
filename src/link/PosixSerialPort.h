// A channel's serial port on a Linux terminal device, driven directly through its descriptor:
// 1,000,000 baud, 8 data bits, no parity, 2 stop bits, no flow control, raw, DTR and RTS held
// off, opened exclusively (TIOCEXCL and a whole-file lock, which programs that lock serial
// devices the common way respect).
//
// Why not QSerialPort here: a programmer in stand-alone mode talks on its own several hundred
// times a second, and a port whose read notifier stays armed wakes the event loop for every
// packet, while every turn of the loop polls every open port again. On a terminal, polling a
// port that has nothing to read first waits for the driver's pending receive work, so with four
// programmers the wake-ups cost more than handling the data. This port reads at once while the
// host is in a conversation with the programmer (it wrote within the last ConversationMs), so
// block transfers run at full speed, and otherwise gathers what the programmer sends on its own
// in turns of GatherMs, which delays a stand-alone report by at most that long and never loses a
// byte (the terminal holds far more than a gathering turn brings at the line's speed).
//
// Received data is handed on in chunks of at most RxChunkMax bytes. Writes that the terminal
// cannot take at once are queued and go out, in order, as it drains. A port whose device is gone
// (an unplugged USB adapter, a pseudo-terminal whose other end closed) or that fails to read or
// to write is closed and reported once as a hang-up.
#pragma once

#include "SerialPort.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <memory>
#include <optional>
#include <termios.h>

namespace corvex {

class PosixSerialPort : public SerialPort {
    Q_OBJECT
public:
    // How long after the host's last write the programmer's data is read the moment it arrives.
    static constexpr int ConversationMs = 1000;
    // How long data the programmer sends on its own may wait to be read.
    static constexpr int GatherMs = 10;

    explicit PosixSerialPort(const QString& name = {}, QObject* parent = nullptr);
    ~PosixSerialPort() override;

    QString portName() const override { return m_name; }
    void setPortName(const QString& name) override { m_name = name; }
    bool open() override;
    bool isOpen() const override { return m_fd >= 0; }
    void close() override;
    bool write(std::span<const std::uint8_t> block) override;
    QString openError() const override { return m_lastError; }

    // True while received data waits for the next gathering turn instead of waking the host.
    bool gathering() const { return m_gatherTimer.isActive(); }

private:
    bool configureLine();
    void onReadable();
    void onGatherTurn();
    // Reads what the terminal holds and hands it on: the number of bytes, or -1 when the port
    // closed on the way (hung up, or closed by a receiver).
    qint64 drain();
    void flushWrites();
    void hangUpOnce(const char* what, int error);
    bool inConversation() const;

    QString m_name;
    QString m_lastError;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QByteArray m_writeQueue;
    QElapsedTimer m_lastWrite;
    QTimer m_gatherTimer;
    // The terminal settings found at open, put back at close.
    std::optional<termios> m_saved;
};

} // namespace corvex
