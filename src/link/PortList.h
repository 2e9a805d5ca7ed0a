// The port list of the main window (ComboBoxCOM, "Select Device: "): the usable ports found by
// discovery, kept sorted the way the combo box sorts them (case-insensitive text order, so COM10
// comes before COM3), and the text the box shows. Entry i is the port of channel i + 1 at the
// time of "Find Device". The window binds its combo box to this model.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

namespace corvex {

class PortList : public QObject {
    Q_OBJECT
public:
    explicit PortList(QObject* parent = nullptr);

    void clear();
    // Inserts at the sorted place; equal entries keep their order of arrival.
    void add(const QString& name);
    void setText(const QString& text);
    QString text() const { return m_text; }
    QStringList entries() const { return m_entries; }
    int count() const { return static_cast<int>(m_entries.size()); }
    // Empty for an index out of range.
    QString entry(int index) const;
    // Does nothing for an index out of range.
    void removeAt(int index);
    // -1 when absent.
    int indexOf(const QString& name) const { return static_cast<int>(m_entries.indexOf(name)); }

signals:
    void changed();

private:
    QStringList m_entries;
    QString m_text;
};

} // namespace corvex
