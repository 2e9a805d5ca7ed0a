/*
 * Setters compare with the held value first, so changed() fires once per real change.
 */
#include "GaugeModel.h"

#include <algorithm>

namespace corvex {

void GaugeModel::setPosition(int position) {
    // At 100 of 100, a request for 150 clamps to 100 and emits nothing.
    const int held = std::clamp(position, 0, m_maximum);
    if (held == m_position)
        return;
    m_position = held;
    emit changed();
}

void GaugeModel::setMaximum(int maximum) {
    // A floor of 0 keeps the clamp's bounds in order.
    maximum = std::max(maximum, 0);
    if (maximum == m_maximum)
        return;
    m_maximum = maximum;
    // Lowering the maximum to 40 takes position 70 to 40 before the signal.
    m_position = std::min(m_position, m_maximum);
    emit changed();
}

void GaugeModel::setColour(GaugeColour colour) {
    if (colour == m_colour)
        return;
    m_colour = colour;
    emit changed();
}

void GaugeModel::setEnabled(bool enabled) {
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    emit changed();
}

void GaugeModel::setText(const QString& text) {
    if (text == m_text)
        return;
    m_text = text;
    emit changed();
}

} // namespace corvex
