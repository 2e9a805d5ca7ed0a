// The channel's port on a Linux terminal descriptor, with gathered reading of unsolicited data.
#include "PosixSerialPort.h"

#include "ChannelState.h"

#include <QLoggingCategory>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcLinkPort)

namespace corvex {

PosixSerialPort::PosixSerialPort(const QString& name, QObject* parent)
    : SerialPort(parent), m_name(name) {
    m_gatherTimer.setSingleShot(true);
    // A coarse timer lets the four ports' turns fall into the same wake-up.
    m_gatherTimer.setTimerType(Qt::CoarseTimer);
    connect(&m_gatherTimer, &QTimer::timeout, this, &PosixSerialPort::onGatherTurn);
}

PosixSerialPort::~PosixSerialPort() {
    close();
}

bool PosixSerialPort::open() {
    if (isOpen())
        close();
    m_lastError.clear();
    const QByteArray path = m_name.toLocal8Bit();
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_lastError = qt_error_string(errno);
        qCDebug(lcLinkPort) << m_name << "does not open:" << m_lastError;
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // Other failures mean a file system without flock support: TIOCEXCL still holds.
        m_lastError = QStringLiteral("The port is in use by another program");
        ::close(fd);
        return false;
    }
    m_fd = fd;
    if (!configureLine()) {
        qCDebug(lcLinkPort) << m_name << "does not take the line settings:" << m_lastError;
        ::close(m_fd);
        m_fd = -1;
        m_saved.reset();
        return false;
    }
    // Other openers are refused until this port closes (root excepted, as always for ttys).
    ::ioctl(m_fd, TIOCEXCL);
    // DTR and RTS stay off. A pseudo-terminal or a driver without modem lines refuses this; the
    // port is usable all the same.
    const int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(m_fd, TIOCMBIC, &lines) != 0)
        qCDebug(lcLinkPort) << m_name << "keeps its modem lines:" << qt_error_string(errno);

    m_readNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &PosixSerialPort::onReadable);
    m_writeNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this,
            &PosixSerialPort::flushWrites);
    // A freshly opened port is about to be probed: the answer is read at once.
    m_lastWrite.start();
    return true;
}

bool PosixSerialPort::configureLine() {
    termios line{};
    if (::tcgetattr(m_fd, &line) != 0) {
        m_lastError = qt_error_string(errno);
        return false;
    }
    m_saved = line;
    ::cfmakeraw(&line);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CRTSCTS);
    line.c_cflag |= CS8 | CSTOPB | CLOCAL | CREAD;
    line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With VMIN 0 a read of an empty terminal returns 0 like an end of file; with VMIN 1 and
    // O_NONBLOCK it fails with EAGAIN, so that 0 is left to a hung-up line.
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    if (::cfsetispeed(&line, B1000000) != 0 || ::cfsetospeed(&line, B1000000) != 0) {
        m_lastError = qt_error_string(errno);
        return false;
    }
    if (::tcsetattr(m_fd, TCSANOW, &line) != 0) {
        m_lastError = qt_error_string(errno);
        return false;
    }
    return true;
}

void PosixSerialPort::close() {
    if (m_fd < 0)
        return;
    m_gatherTimer.stop();
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_writeQueue.clear();
    ::ioctl(m_fd, TIOCNXCL);
    if (m_saved)
        ::tcsetattr(m_fd, TCSANOW, &*m_saved);
    m_saved.reset();
    ::close(m_fd);
    m_fd = -1;
}

bool PosixSerialPort::write(std::span<const std::uint8_t> block) {
    if (!isOpen())
        return false;
    m_lastWrite.start();
    // The programmer answers soon: stop gathering so that its answer is read on arrival.
    if (m_gatherTimer.isActive()) {
        m_gatherTimer.stop();
        m_readNotifier->setEnabled(true);
    }
    m_writeQueue.append(reinterpret_cast<const char*>(block.data()),
                        static_cast<qsizetype>(block.size()));
    if (!m_writeNotifier->isEnabled())
        flushWrites();
    // A line that failed on this very write hung up; nothing went out.
    return isOpen();
}

void PosixSerialPort::flushWrites() {
    while (isOpen() && !m_writeQueue.isEmpty()) {
        const ssize_t n =
            ::write(m_fd, m_writeQueue.constData(), static_cast<size_t>(m_writeQueue.size()));
        if (n > 0) {
            m_writeQueue.remove(0, static_cast<qsizetype>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // The terminal is full; the rest goes when it drains.
            m_writeNotifier->setEnabled(true);
            return;
        }
        hangUpOnce("write", n < 0 ? errno : EIO);
        return;
    }
    if (isOpen())
        m_writeNotifier->setEnabled(false);
}

bool PosixSerialPort::inConversation() const {
    return m_lastWrite.isValid() && m_lastWrite.elapsed() < ConversationMs;
}

void PosixSerialPort::onReadable() {
    if (drain() < 0 || inConversation())
        return;
    // Unsolicited data: leave the descriptor unwatched for a turn and take what has come by then
    // in one read.
    m_readNotifier->setEnabled(false);
    m_gatherTimer.start(GatherMs);
}

void PosixSerialPort::onGatherTurn() {
    const qint64 got = drain();
    if (got < 0)
        return;
    if (got > 0 && !inConversation()) {
        m_gatherTimer.start(GatherMs);
        return;
    }
    // Quiet, or the host wrote meanwhile: back to reading on arrival.
    m_readNotifier->setEnabled(true);
}

qint64 PosixSerialPort::drain() {
    char buffer[RxChunkMax];
    qint64 total = 0;
    while (isOpen()) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n > 0) {
            total += n;
            emit dataReceived(QByteArray(buffer, static_cast<qsizetype>(n)));
            // A terminal hands over what it holds; a short read means it held no more. What
            // comes later wakes the notifier or waits for the next turn.
            if (static_cast<std::size_t>(n) < sizeof buffer)
                return isOpen() ? total : -1;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return total;
        // End of file or EIO: the device is gone (a pseudo-terminal's other end closed, a USB
        // adapter unplugged).
        hangUpOnce("read", n < 0 ? errno : EIO);
        return -1;
    }
    return -1;
}

void PosixSerialPort::hangUpOnce(const char* what, int error) {
    if (!isOpen())
        return;
    qCDebug(lcLinkPort) << m_name << "hung up on" << what << qt_error_string(error);
    close();
    emit hangUp();
}

} // namespace corvex
