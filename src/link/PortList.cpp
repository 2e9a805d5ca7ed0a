// The sorted port list behind the window's ComboBoxCOM.
#include "PortList.h"

#include <algorithm>

namespace corvex {

PortList::PortList(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("ComboBoxCOM"));
}

void PortList::clear() {
    // Clearing an empty list stays silent, so listeners hear changed only when something was
    // removed.
    if (m_entries.isEmpty() && m_text.isEmpty())
        return;
    m_entries.clear();
    m_text.clear();
    emit changed();
}

void PortList::add(const QString& name) {
    // upper_bound gives the place behind any equal entries. Adding COM20 to COM10, COM3 puts it
    // between them, since the text comparison ranks 2 before 3.
    const auto at = std::upper_bound(m_entries.begin(), m_entries.end(), name,
                                     [](const QString& a, const QString& b) {
                                         return QString::compare(a, b, Qt::CaseInsensitive) < 0;
                                     });
    m_entries.insert(at, name);
    emit changed();
}

void PortList::setText(const QString& text) {
    // Without this test, a listener that writes the text back on changed would loop.
    if (m_text == text)
        return;
    m_text = text;
    emit changed();
}

QString PortList::entry(int index) const {
    if (index < 0 || index >= count())
        return {};
    return m_entries.at(index);
}

void PortList::removeAt(int index) {
    if (index < 0 || index >= count())
        return;
    m_entries.removeAt(index);
    emit changed();
}

} // namespace corvex
