/*
 * Stores each text before emitting its signal, and emits even when the text is unchanged.
 */
#include "Display.h"

namespace corvex {

Display::Display(QObject* parent)
    : QObject(parent), m_panels{QStringLiteral("AccSum:"), QStringLiteral("CRCSum:"), QString(),
                                QStringLiteral("联机计数：0")},
      m_devicePanel(QStringLiteral("Device = ??????")) {}

// The caller keeps index within 0..3, since the array access does not check it.
void Display::setStatusPanel(int index, const QString& text) {
    m_panels[static_cast<std::size_t>(index)] = text;
    emit statusPanelChanged(index, text);
}

void Display::setDevicePanel(const QString& text) {
    m_devicePanel = text;
    emit devicePanelChanged(text);
}

void Display::setProductName(const QString& text) {
    m_productName = text;
    emit productNameChanged(text);
}

} // namespace corvex
