// SIGINT (Ctrl+C) and SIGTERM (a supervisor stopping the station) as a Qt signal on the event
// loop, so that the program can close as its window closes: ports closed, message log written.
// The handler itself only writes the signal number into a socket pair (the one thing a signal
// handler may safely do here); a socket notifier reads it on the event loop. A second signal of
// the same kind while the first is being handled ends the process at once, as without handler.
#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace corvex {

class StopSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; only one object may exist at a time.
    explicit StopSignals(QObject* parent = nullptr);
    // Restores the default handling.
    ~StopSignals() override;

    // "SIGINT", "SIGTERM", or "signal N".
    static QString Name(int signal);

signals:
    void received(int signal);

private:
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace corvex
