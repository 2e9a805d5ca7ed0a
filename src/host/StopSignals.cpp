/*
 * Turns SIGINT and SIGTERM into a Qt signal on Unix; elsewhere constructing the object installs
 * nothing. The constructor opens a socket pair, watches one end with a notifier and then installs
 * the handler, which writes to the other end. The pair is file-wide because a plain signal handler
 * is given no object to work on.
 */
#include "StopSignals.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace corvex {

#ifdef Q_OS_UNIX
namespace {

constexpr int StopSignalList[] = {SIGINT, SIGTERM};
int g_pipe[2] = {-1, -1};

// errno is put back because write may change it while the interrupted code is about to read it.
void OnStopSignal(int signal) {
    const int savedErrno = errno;
    const auto code = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &code, 1);
    errno = savedErrno;
}

} // namespace
#endif

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
#ifdef Q_OS_UNIX
    // An open pair means another object is live. This one then has no notifier, which tells its
    // destructor to leave the pair and the handlers alone.
    if (g_pipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char code = 0;
        if (::read(g_pipe[0], &code, 1) == 1)
            emit received(code);
    });
    // The handlers go in last, so that they find an open pair to write to.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Each signal is caught once: the next one of the kind is not caught any more, so that an
    // operator who presses Ctrl+C twice because the first close hangs gets the process ended.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signal : StopSignalList)
        ::sigaction(signal, &action, nullptr);
#endif
}

StopSignals::~StopSignals() {
#ifdef Q_OS_UNIX
    if (!m_notifier)
        return;
    // The default handling returns before the pair is closed, so that a late signal cannot make
    // the handler write to a closed descriptor.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (const int signal : StopSignalList)
        ::sigaction(signal, &fallback, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    // The -1 lets a later object open a new pair.
    g_pipe[0] = g_pipe[1] = -1;
#endif
}

QString StopSignals::Name(int signal) {
#ifdef Q_OS_UNIX
    switch (signal) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    default:
        break;
    }
#endif
    return QStringLiteral("signal %1").arg(signal);
}

} // namespace corvex
