// QSerialPort behind the channel's port interface.
#include "QtSerialPortAdapter.h"

#include "ChannelState.h"

#include <QLoggingCategory>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <sys/file.h>
#endif

Q_LOGGING_CATEGORY(lcLinkPort, "corvex.link.port", QtWarningMsg)

namespace corvex {

QtSerialPortAdapter::QtSerialPortAdapter(const QString& name, QObject* parent)
    : SerialPort(parent), m_name(name), m_port(this) {
    connect(&m_port, &QSerialPort::readyRead, this, &QtSerialPortAdapter::onReadyRead);
    connect(&m_port, &QSerialPort::errorOccurred, this, &QtSerialPortAdapter::onError);
}

QtSerialPortAdapter::~QtSerialPortAdapter() {
    // Closing here, not in QSerialPort's destructor, keeps its signals away from a half-destroyed
    // adapter.
    m_port.disconnect(this);
    if (m_port.isOpen())
        m_port.close();
}

bool QtSerialPortAdapter::open() {
    if (m_port.isOpen())
        close();
    m_lastError.clear();
    m_hungUp = false;
    m_opening = true;
    m_port.setPortName(m_name);
    m_port.setBaudRate(LineBaudRate);
    m_port.setDataBits(QSerialPort::Data8);
    m_port.setParity(QSerialPort::NoParity);
    m_port.setStopBits(QSerialPort::TwoStop);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    // QSerialPort opens exclusively: on Windows the handle is not shared, on Unix it takes the
    // device's lock file and sets TIOCEXCL.
    const bool opened = m_port.open(QIODevice::ReadWrite);
    if (opened && !lockDescriptor()) {
        m_port.close();
        m_opening = false;
        return false;
    }
    if (!opened) {
        m_lastError = m_port.errorString();
        m_opening = false;
        qCDebug(lcLinkPort) << m_name << "does not open:" << m_lastError;
        return false;
    }
    // DTR and RTS stay off. A pseudo-terminal or a driver without modem lines refuses this
    // ("Inappropriate ioctl for device"); the port is usable all the same.
    if (!m_port.setDataTerminalReady(false) || !m_port.setRequestToSend(false))
        qCDebug(lcLinkPort) << m_name << "keeps its modem lines:" << m_port.errorString();
    m_port.clearError();
    m_opening = false;
    return true;
}

bool QtSerialPortAdapter::lockDescriptor() {
#ifdef Q_OS_UNIX
    const int fd = static_cast<int>(m_port.handle());
    if (fd < 0)
        return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK) {
        m_lastError = QStringLiteral("The port is in use by another program");
        return false;
    }
    // File systems without flock support: the lock file and TIOCEXCL still hold.
    return true;
#else
    return true;
#endif
}

void QtSerialPortAdapter::close() {
    if (m_port.isOpen())
        m_port.close();
}

bool QtSerialPortAdapter::write(std::span<const std::uint8_t> block) {
    if (!m_port.isOpen())
        return false;
    const auto size = static_cast<qint64>(block.size());
    return m_port.write(reinterpret_cast<const char*>(block.data()), size) == size;
}

void QtSerialPortAdapter::onReadyRead() {
    while (m_port.isOpen()) {
        const QByteArray chunk = m_port.read(static_cast<qint64>(RxChunkMax));
        if (chunk.isEmpty())
            return;
        emit dataReceived(chunk);
    }
}

void QtSerialPortAdapter::onError(QSerialPort::SerialPortError error) {
    switch (error) {
    case QSerialPort::NoError:
        return;
    case QSerialPort::ResourceError: // the USB adapter was unplugged
    case QSerialPort::ReadError:     // the other end of a pseudo-terminal closed
    case QSerialPort::WriteError:    // nothing can reach the programmer any more
        if (m_opening)
            return;
        // Qt raises the read error again on every turn of the event loop until the port is
        // closed, and a failed write may follow a failed read; the hang-up is taken once.
        if (m_hungUp)
            return;
        m_hungUp = true;
        qCDebug(lcLinkPort) << m_name << "hung up:" << m_port.errorString();
        close();
        emit hangUp();
        return;
    default:
        if (m_opening)
            return;
        emit receiveError(static_cast<int>(error));
        return;
    }
}

} // namespace corvex
