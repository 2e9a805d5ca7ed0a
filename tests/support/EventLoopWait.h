// Event-loop helpers for tests of code that runs on Qt's event loop: a core application for the
// whole test program, and a bounded wait that turns the loop until a condition holds.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace corvex::test {

// Creates the test program's QCoreApplication once (unless one exists already).
inline void EnsureCoreApp() {
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "corvex_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// Turns the event loop until the condition holds; false when timeoutMs passed first.
template <typename Condition> bool WaitFor(Condition done, int timeoutMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace corvex::test
