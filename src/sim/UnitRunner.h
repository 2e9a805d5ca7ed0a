// Puts a ProgrammerModel on a line: feeds it what arrives, sends its transmissions at their
// times with a timer (no threads), performs its hang-ups, and inserts chips on its own in
// stand-alone mode when the knobs ask for it. The line itself (an in-memory port, a
// pseudo-terminal) is the subclass's.
#pragma once

#include "ProgrammerModel.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace corvex::sim {

class UnitRunner : public QObject {
    Q_OBJECT
public:
    explicit UnitRunner(const SimKnobs& knobs, QObject* parent = nullptr);

    ProgrammerModel& model() { return m_model; }
    const ProgrammerModel& model() const { return m_model; }

    // Knobs that change what the runner does as well as the model.
    void setKnobs(const SimKnobs& knobs);
    // A chip put into the socket by hand (stand-alone mode); false when the unit is not
    // programming on its own or is still busy with the previous chip.
    bool InsertChip();
    // Call after scripting the model directly, so anything it queued goes out.
    void pump();
    // Whether transmissions are still waiting to go out.
    bool busy() const { return m_sendTimer.isActive() || m_model.hasOutput(); }

    // A unit that takes as long as a test needs: after `transmissions` more transmissions it
    // sends nothing until released; what it has to send waits, in order, and goes out from the
    // release on (each transmission's own wait counted from then). The unit goes on receiving
    // and carrying out requests meanwhile.
    void holdAfter(int transmissions);
    void release();
    // Held, with something waiting to go out.
    bool holding() const { return m_holdAfter == 0 && m_model.hasOutput(); }

signals:
    // Emitted for every packet the unit decoded, after it was handled.
    void packetReceived(const corvex::sim::ReceivedPacket& packet);
    // Emitted after bytes went out on the line.
    void sent(const QByteArray& bytes);
    // Emitted when the unit hung up (fault).
    void hungUp();

protected:
    // Bytes the host wrote.
    void feed(const QByteArray& bytes);
    virtual void writeLine(const QByteArray& bytes) = 0;
    virtual void dropLine() = 0;

private:
    void sendNext();
    void autoInsert();
    std::int64_t nowUs() const { return m_clock.nsecsElapsed() / 1000; }

    ProgrammerModel m_model;
    QTimer m_sendTimer;
    QTimer m_chipTimer;
    QElapsedTimer m_clock;
    // When the line is free again, on m_clock's scale: transmissions queue behind each other.
    std::int64_t m_lineFreeUs = 0;
    Transmission m_next;
    // Transmissions still to go out before the hold (negative: no hold).
    int m_holdAfter = -1;
};

} // namespace corvex::sim
