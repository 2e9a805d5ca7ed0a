// A simulated programmer unit behind a pseudo-terminal (Linux): the host opens the slave side
// (its device path) like any serial port, and the unit answers on the master side. The unit
// keeps a slave descriptor of its own open, so the host may close and reopen the port without
// the master seeing a hang-up.
#pragma once

#include "UnitRunner.h"

#include <QSocketNotifier>
#include <memory>

namespace corvex::sim {

class PtyUnit : public UnitRunner {
    Q_OBJECT
public:
    explicit PtyUnit(const SimKnobs& knobs = {}, QObject* parent = nullptr);
    ~PtyUnit() override;

    // Opens the pseudo-terminal; false (with errorString) when the system has none to give.
    bool open();
    bool isOpen() const { return m_master >= 0; }
    // The slave's device path, for the host to open.
    QString devicePath() const { return m_path; }
    QString errorString() const { return m_error; }
    void close();

protected:
    void writeLine(const QByteArray& bytes) override;
    void dropLine() override;

private:
    void readMaster();
    void flushPending();

    int m_master = -1;
    int m_slave = -1;
    QString m_path;
    QString m_error;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    QByteArray m_pending; // bytes the line would not take yet
};

} // namespace corvex::sim
