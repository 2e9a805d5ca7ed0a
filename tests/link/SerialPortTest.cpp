// The system serial ports on a real pseudo-terminal pair, QSerialPort's adapter and the Unix
// terminal port alike: they open although the modem lines cannot be set, open exclusively, move
// data both ways in chunks of at most 2,048 bytes, and take the other end's closing as one
// hang-up. The Linux port also gathers what the programmer sends on its own and queues what the
// terminal cannot take at once. Skipped where pseudo-terminals are not available.
#include "QtSerialPortAdapter.h"
#ifdef Q_OS_LINUX
#include "PosixSerialPort.h"
#endif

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

// Runs the event loop until done() or the time is up.
bool WaitFor(const std::function<bool()>& done, int ms = BoundMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

class PtyFixture : public ::testing::Test {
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

    bool WriteMaster(const QByteArray& bytes) {
        return ::write(m_master, bytes.constData(), static_cast<size_t>(bytes.size())) ==
               bytes.size();
    }

    int m_master = -1;
    QString m_slavePath;
    static inline QCoreApplication* s_app = nullptr;
};

template <typename Port> class PtyTest : public PtyFixture {};

#ifdef Q_OS_LINUX
using SystemPorts = ::testing::Types<QtSerialPortAdapter, PosixSerialPort>;
#else
using SystemPorts = ::testing::Types<QtSerialPortAdapter>;
#endif
TYPED_TEST_SUITE(PtyTest, SystemPorts);

QByteArray Pattern(qsizetype size) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 31 + 7);
    return bytes;
}

std::span<const std::uint8_t> Bytes(const QByteArray& bytes) {
    return std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                     static_cast<std::size_t>(bytes.size()));
}

TYPED_TEST(PtyTest, OpensExclusivelyAndMovesDataBothWays) {
    TypeParam port(this->m_slavePath);
    ASSERT_TRUE(port.open()) << port.openError().toStdString();
    EXPECT_TRUE(port.isOpen());

    // A second opener is refused while the first holds the port.
    TypeParam other(this->m_slavePath);
    EXPECT_FALSE(other.open());
    EXPECT_FALSE(other.isOpen());

    const QByteArray out = QByteArray("\xC0\x3D\x00\x00\x45\x00\x00\x00\x00\xB3\x7C\xC0\xFF", 13);
    EXPECT_TRUE(port.write(Bytes(out)));
    EXPECT_EQ(this->ReadMaster(out.size()), out) << "bytes go out unchanged (raw line)";

    QByteArray received;
    qsizetype largest = 0;
    QObject::connect(&port, &SerialPort::dataReceived, [&](const QByteArray& chunk) {
        received += chunk;
        largest = std::max(largest, chunk.size());
    });
    // One byte, exactly one chunk's worth, and several chunks.
    for (const qsizetype size : {1, 2048, 6000}) {
        SCOPED_TRACE(size);
        received.clear();
        const QByteArray in = Pattern(size);
        ASSERT_TRUE(this->WriteMaster(in));
        EXPECT_TRUE(WaitFor([&] { return received.size() >= in.size(); }));
        EXPECT_EQ(received, in);
        EXPECT_TRUE(port.isOpen());
    }
    EXPECT_LE(largest, 2048);

    port.close();
    EXPECT_FALSE(port.isOpen());
    EXPECT_FALSE(port.write(std::span<const std::uint8_t>()));
    // Once released, the port opens for the next holder.
    EXPECT_TRUE(other.open()) << other.openError().toStdString();
}

// Programs that lock serial devices with flock() and this one keep out of each other's way.
TYPED_TEST(PtyTest, LockedByAnotherProgramIsBusy) {
    const QByteArray path = this->m_slavePath.toLocal8Bit();
    const int holder = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    TypeParam port(this->m_slavePath);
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

TYPED_TEST(PtyTest, ClosingTheOtherEndIsOneHangUp) {
    TypeParam port(this->m_slavePath);
    ASSERT_TRUE(port.open()) << port.openError().toStdString();
    QSignalSpy hangUps(&port, &SerialPort::hangUp);
    QSignalSpy errors(&port, &SerialPort::receiveError);
    bool openAtHangUp = true;
    QObject::connect(&port, &SerialPort::hangUp, [&] { openAtHangUp = port.isOpen(); });

    ::close(this->m_master);
    this->m_master = -1;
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
using QtAdapterPtyTest = PtyFixture;

TEST_F(QtAdapterPtyTest, FailedReadsAndWritesAreHangUps) {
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

TYPED_TEST(PtyTest, MissingDeviceStaysClosed) {
    TypeParam port(QStringLiteral("/dev/corvex-no-such-port"));
    EXPECT_FALSE(port.open());
    EXPECT_FALSE(port.isOpen());
    EXPECT_FALSE(port.openError().isEmpty());
    port.close(); // harmless
}

#ifdef Q_OS_LINUX
using PosixPtyTest = PtyFixture;

// A programmer that talks on its own (stand-alone reports) is read in gathered turns; the host's
// next write ends the gathering so that the answer is read on arrival; a quiet turn goes back to
// waiting without mistaking the empty terminal for a hung-up line; not a byte is lost or
// reordered on the way.
TEST_F(PosixPtyTest, GathersUnsolicitedDataAndReadsAnswersOnArrival) {
    PosixSerialPort port(m_slavePath);
    ASSERT_TRUE(port.open()) << port.openError().toStdString();
    QByteArray received;
    QObject::connect(&port, &SerialPort::dataReceived,
                     [&](const QByteArray& chunk) { received += chunk; });
    QSignalSpy hangUps(&port, &SerialPort::hangUp);

    // Opening counts as the start of a conversation; once it is over, what the programmer sends
    // is gathered. A packet goes only when the previous one arrived, so that the other end never
    // fills up while the port gathers.
    QByteArray sent;
    int packet = 0;
    EXPECT_TRUE(WaitFor([&] {
        if (received.size() == sent.size()) {
            const QByteArray bytes = Pattern(40 + packet % 7).right(30 + packet % 5);
            ++packet;
            sent += bytes;
            EXPECT_TRUE(WriteMaster(bytes));
        }
        return port.gathering();
    }));
    EXPECT_TRUE(WaitFor([&] { return received.size() >= sent.size(); }));
    EXPECT_EQ(received, sent);

    // Nothing more comes: the gathering ends quietly with the port open.
    EXPECT_TRUE(WaitFor([&] { return !port.gathering(); }));
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(hangUps.count(), 0);

    // A write ends any gathering at once: the answer is read as it arrives.
    ASSERT_TRUE(WriteMaster(Pattern(64)));
    sent += Pattern(64);
    EXPECT_TRUE(WaitFor([&] { return port.gathering(); }));
    const QByteArray request("\xC0\x01\xC0", 3);
    ASSERT_TRUE(port.write(Bytes(request)));
    EXPECT_FALSE(port.gathering());
    EXPECT_EQ(ReadMaster(request.size()), request);
    const QByteArray answer = Pattern(300);
    sent += answer;
    ASSERT_TRUE(WriteMaster(answer));
    EXPECT_TRUE(WaitFor([&] { return received.size() >= sent.size(); }));
    EXPECT_EQ(received, sent);
    EXPECT_FALSE(port.gathering());
    EXPECT_EQ(hangUps.count(), 0);
}

// A block larger than the terminal takes at once is queued and goes out whole and in order as
// the programmer reads; a write after the other end closed is the port's hang-up.
TEST_F(PosixPtyTest, QueuesWhatTheTerminalCannotTakeAtOnce) {
    PosixSerialPort port(m_slavePath);
    ASSERT_TRUE(port.open()) << port.openError().toStdString();
    const QByteArray first = Pattern(256 * 1024);
    const QByteArray second("\xC0\x02\xC0", 3);
    ASSERT_TRUE(port.write(Bytes(first)));
    ASSERT_TRUE(port.write(Bytes(second)));
    EXPECT_EQ(ReadMaster(first.size() + second.size()), first + second);

    QSignalSpy hangUps(&port, &SerialPort::hangUp);
    ::close(m_master);
    m_master = -1;
    EXPECT_FALSE(port.write(Bytes(second)));
    EXPECT_TRUE(WaitFor([&] { return hangUps.count() > 0; }));
    EXPECT_EQ(hangUps.count(), 1);
    EXPECT_FALSE(port.isOpen());
}

#endif // Q_OS_LINUX

#endif

} // namespace
