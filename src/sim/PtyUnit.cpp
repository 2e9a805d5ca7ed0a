#include "PtyUnit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace corvex::sim {

namespace {
constexpr int ReadChunk = 4096;

QString SystemError(const char* what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}
} // namespace

PtyUnit::PtyUnit(const SimKnobs& knobs, QObject* parent) : UnitRunner(knobs, parent) {}

PtyUnit::~PtyUnit() {
    close();
}

bool PtyUnit::open() {
    if (isOpen())
        return true;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        m_error = SystemError("posix_openpt");
        return false;
    }
    const char* name = nullptr;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || !(name = ::ptsname(master))) {
        m_error = SystemError("grantpt/unlockpt/ptsname");
        ::close(master);
        return false;
    }
    m_path = QString::fromLocal8Bit(name);
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) {
        m_error = SystemError("open slave");
        ::close(master);
        return false;
    }
    // Raw on both ends: no echo, no line editing, no newline translation, 8 bits through.
    for (const int fd : {slave, master}) {
        termios tio{};
        if (::tcgetattr(fd, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(fd, TCSANOW, &tio);
        }
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    m_master = master;
    m_slave = slave;

    m_readNotifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &PtyUnit::readMaster);
    m_writeNotifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Write);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &PtyUnit::flushPending);
    return true;
}

void PtyUnit::close() {
    m_readNotifier.reset();
    m_writeNotifier.reset();
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
    m_master = -1;
    m_slave = -1;
    m_pending.clear();
}

void PtyUnit::readMaster() {
    char buffer[ReadChunk];
    for (;;) {
        const ssize_t n = ::read(m_master, buffer, sizeof(buffer));
        if (n > 0) {
            feed(QByteArray(buffer, static_cast<qsizetype>(n)));
            if (!isOpen())
                return; // the model hung up while handling it
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN: all read. EIO: no slave open just now, which our own slave descriptor
        // prevents; should it happen, keep the notifier and wait for the next reader.
        return;
    }
}

void PtyUnit::writeLine(const QByteArray& bytes) {
    if (!isOpen())
        return;
    m_pending += bytes;
    flushPending();
}

void PtyUnit::flushPending() {
    while (!m_pending.isEmpty()) {
        const ssize_t n =
            ::write(m_master, m_pending.constData(), static_cast<std::size_t>(m_pending.size()));
        if (n > 0) {
            m_pending.remove(0, static_cast<qsizetype>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // the slave's input queue is full: wait until the line takes more
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(!m_pending.isEmpty());
}

void PtyUnit::dropLine() {
    // Closing every descriptor of the master side is what an unplugged unit looks like to the
    // host: its reads end with a hang-up.
    close();
}

} // namespace corvex::sim
