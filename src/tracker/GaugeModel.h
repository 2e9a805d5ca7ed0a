// The state behind one channel gauge: position, maximum, colour and enabled flag. The position
// is held within 0..maximum at every change, and a lower maximum pulls it down with it; the
// window only draws what this model says.
#pragma once

#include <QObject>
#include <QString>

namespace corvex {

enum class GaugeColour { Blue, Red };

class GaugeModel : public QObject {
    Q_OBJECT
public:
    explicit GaugeModel(QObject* parent = nullptr) : QObject(parent) {}

    int position() const { return m_position; }
    int maximum() const { return m_maximum; }
    GaugeColour colour() const { return m_colour; }
    bool enabled() const { return m_enabled; }
    // What the bar says in its middle instead of the percentage (empty: the percentage).
    const QString& text() const { return m_text; }

    void setPosition(int position);
    void setMaximum(int maximum);
    void setColour(GaugeColour colour);
    void setEnabled(bool enabled);
    void setText(const QString& text);
    void fill() { setPosition(m_maximum); }

signals:
    void changed();

private:
    int m_position = 0;
    int m_maximum = 100;
    GaugeColour m_colour = GaugeColour::Blue;
    bool m_enabled = false;
    QString m_text;
};

} // namespace corvex
