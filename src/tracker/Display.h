// The texts the window shows outside the message log: the four status-bar panels, the device
// panel, the hidden product edit and the port-list texts. The core writes them here; the window
// (or a test) reads them and follows the change signal.
#pragma once

#include <QObject>
#include <QString>
#include <array>

namespace corvex {

class Display : public QObject {
    Q_OBJECT
public:
    explicit Display(QObject* parent = nullptr);

    const QString& statusPanel(int index) const {
        return m_panels[static_cast<std::size_t>(index)];
    }
    void setStatusPanel(int index, const QString& text);

    // InfoPanel: "Device = ??????" at start, "Searching Devices............" during a search,
    // then the model name of the last programmer accepted.
    const QString& devicePanel() const { return m_devicePanel; }
    void setDevicePanel(const QString& text);

    // ProductEdit: the name of the last object file loaded.
    const QString& productName() const { return m_productName; }
    void setProductName(const QString& text);

signals:
    void statusPanelChanged(int index, const QString& text);
    void devicePanelChanged(const QString& text);
    void productNameChanged(const QString& text);

private:
    std::array<QString, 4> m_panels;
    QString m_devicePanel;
    QString m_productName;
};

} // namespace corvex
