// QtSerialPortAdapter on a real pseudo-terminal pair: it opens although the modem lines cannot
// be set, opens exclusively, moves data both ways in chunks of at most 2,048 bytes, and takes
// the other end's closing as one hang-up. Skipped where pseudo-terminals are not available.
#include "QtSerialPortAdapter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>
#endif

using namespace corvex;

namespace {

#ifdef Q_OS_UNIX

// Generous: only a failing test waits this long, and a loaded machine may be slow.
constexpr int BoundMs = 20000;

class PtyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "link_port_tests";
            static char* argv[] = {name, nullptr};
            s_app = new QCoreApplication(argc, argv);
        }
    }

    void SetUp() override {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            GTEST_SKIP() << "no pseudo-terminals here";
        m_slavePath = QString::fromLocal8Bit(ptsname(m_master));
        // The master only reads what arrives; without raw mode on the slave side the line
        // discipline would rewrite bytes, which QSerialPort's open takes care of.
    }

    void TearDown() override {
        if (m_master >= 0)
            ::close(m_master);
    }

    // Runs the event loop until done() or the time is up.
    static bool WaitFor(const std::function<bool()>& done, int ms = BoundMs) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }

    QByteArray ReadMaster(qsizetype want) {
        QByteArray got;
        QElapsedTimer timer;
        timer.start();
        while (got.size() < want && timer.elapsed() < BoundMs) {
            // The port writes from the event loop.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, n);
        }
        return got;
    }

    int m_master = -1;
    QString m_slavePath;
    static inline QCoreApplication* s_app = nullptr;
};

TEST_F(PtyTest, OpensExclusivelyAndMovesDataBothWays) {
    QtSerialPortAdapter port(m_slavePath);
    ASSERT_TRUE(port.open()) << port.openError().toStdString();
    EXPECT_TRUE(port.isOpen());

    // A second opener is refused while the first holds the port.
    QtSerialPortAdapter other(m_slavePath);
    EXPECT_FALSE(other.open());
    EXPECT_FALSE(other.isOpen());

    const QByteArray out = QByteArray("\xC0\x3D\x00\x00\x45\x00\x00\x00\x00\xB3\x7C\xC0\xFF", 13);
    EXPECT_TRUE(port.write(std::span(reinterpret_cast<const std::uint8_t*>(out.constData()),
                                     static_cast<std::size_t>(out.size()))));
    EXPECT_EQ(ReadMaster(out.size()), out) << "bytes go out unchanged (raw line)";

    QByteArray in(6000, '\0');
    for (qsizetype i = 0; i < in.size(); ++i)
        in[i] = static_cast<char>(i * 31 + 7);
    QByteArray received;
    qsizetype largest = 0;
    QObject::connect(&port, &SerialPort::dataReceived, [&](const QByteArray& chunk) {
        received += chunk;
        largest = std::max(largest, chunk.size());
    });
    ASSERT_EQ(::write(m_master, in.constData(), static_cast<size_t>(in.size())), in.size());
    EXPECT_TRUE(WaitFor([&] { return received.size() >= in.size(); }));
    EXPECT_EQ(received, in);
    EXPECT_LE(largest, 2048);

    port.close();
    EXPECT_FALSE(port.isOpen());
    EXPECT_FALSE(port.write(std::span<const std::uint8_t>()));
    // Once released, the port opens for the next holder.
    EXPECT_TRUE(other.open()) << other.openError().toStdString();
}

// Programs that lock serial devices with flock() and this one keep out of each other's way.
TEST_F(PtyTest, LockedByAnotherProgramIsBusy) {
    const QByteArray path = m_slavePath.toLocal8Bit();
    const int holder = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    QtSerialPortAdapter port(m_slavePath);
    EXPECT_FALSE(port.open());
    EXPECT_FALSE(port.isOpen());
    ::close(holder);

    ASSERT_TRUE(port.open()) << port.openError().toStdString();
    const int late = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(late, 0);
    EXPECT_NE(::flock(late, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(late);
}

TEST_F(PtyTest, ClosingTheOtherEndIsOneHangUp) {
    QtSerialPortAdapter port(m_slavePath);
    ASSERT_TRUE(port.open()) << port.openError().toStdString();
    QSignalSpy hangUps(&port, &SerialPort::hangUp);
    QSignalSpy errors(&port, &SerialPort::receiveError);
    bool openAtHangUp = true;
    QObject::connect(&port, &SerialPort::hangUp, [&] { openAtHangUp = port.isOpen(); });

    ::close(m_master);
    m_master = -1;
    EXPECT_TRUE(WaitFor([&] { return hangUps.count() > 0; }));
    // Qt would go on reporting the read error at every turn of the event loop; a marker posted
    // now comes after the next turns, and nothing more may have come of the error by then.
    int turns = 0;
    for (int i = 0; i < 3; ++i)
        QTimer::singleShot(0, [&turns] { ++turns; });
    EXPECT_TRUE(WaitFor([&] { return turns == 3; }));
    EXPECT_EQ(hangUps.count(), 1);
    EXPECT_FALSE(openAtHangUp);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(errors.count(), 0);
}

// A port that can no longer be read or written is gone for the channel: every such error is
// one hang-up; other errors are reported as receive errors and leave the port open.
TEST_F(PtyTest, FailedReadsAndWritesAreHangUps) {
    const struct {
        QSerialPort::SerialPortError error;
        bool hangUp;
    } cases[] = {
        {QSerialPort::WriteError, true},
        {QSerialPort::ReadError, true},
        {QSerialPort::ResourceError, true},
        {QSerialPort::TimeoutError, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.error));
        QtSerialPortAdapter port(m_slavePath);
        ASSERT_TRUE(port.open()) << port.openError().toStdString();
        auto* serial = port.findChild<QSerialPort*>();
        ASSERT_NE(serial, nullptr);
        QSignalSpy hangUps(&port, &SerialPort::hangUp);
        QSignalSpy errors(&port, &SerialPort::receiveError);
        emit serial->errorOccurred(c.error);
        emit serial->errorOccurred(c.error);
        EXPECT_EQ(hangUps.count(), c.hangUp ? 1 : 0);
        EXPECT_EQ(errors.count(), c.hangUp ? 0 : 2);
        EXPECT_EQ(port.isOpen(), !c.hangUp);
    }
}

TEST(QtSerialPortAdapterTest, MissingDeviceStaysClosed) {
    QtSerialPortAdapter port(QStringLiteral("/dev/corvex-no-such-port"));
    EXPECT_FALSE(port.open());
    EXPECT_FALSE(port.isOpen());
    EXPECT_FALSE(port.openError().isEmpty());
    port.close(); // harmless
}

#endif

} // namespace
