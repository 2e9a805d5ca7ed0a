// A channel's serial port over QSerialPort with the programmers' line settings: 1,000,000 baud,
// 8 data bits, no parity, 2 stop bits, no flow control, DTR and RTS held off, opened exclusively.
// Received data is handed on in chunks of at most RxChunkMax bytes. A port whose device is gone
// (an unplugged USB adapter, a pseudo-terminal whose other end closed) or that fails to read or
// to write is closed and reported once as a hang-up.
#pragma once

#include "SerialPort.h"

#include <QSerialPort>

namespace corvex {

inline constexpr qint32 LineBaudRate = 1000000;

class QtSerialPortAdapter : public SerialPort {
    Q_OBJECT
public:
    explicit QtSerialPortAdapter(const QString& name = {}, QObject* parent = nullptr);
    ~QtSerialPortAdapter() override;

    QString portName() const override { return m_name; }
    void setPortName(const QString& name) override { m_name = name; }
    bool open() override;
    bool isOpen() const override { return m_port.isOpen(); }
    void close() override;
    bool write(std::span<const std::uint8_t> block) override;

    // Why the last open() failed (empty after a successful open).
    QString openError() const override { return m_lastError; }

private:
    void onReadyRead();
    void onError(QSerialPort::SerialPortError error);
    // Takes a whole-file lock on the open descriptor, so that programs that lock serial devices
    // the common way see the port as busy, and fails when another holder already has it.
    bool lockDescriptor();

    QString m_name;
    // Parented to the adapter, so that it shows in the adapter's object tree.
    QSerialPort m_port;
    QString m_lastError;
    bool m_opening = false;
    bool m_hungUp = false;
};

} // namespace corvex
