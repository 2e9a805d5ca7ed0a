// Painting of the channel gauges. A disabled gauge is drawn in muted colours so the operator
// sees at a glance which channels have not run yet.
#include "GaugeBar.h"

#include "GaugeModel.h"

#include <QPainter>

namespace corvex {

namespace {

constexpr int PreferredHeight = 20;
constexpr int PreferredWidth = 200;
// Shortest time between two repaints of a bar.
constexpr int RepaintIntervalMs = 100;
const QColor Blue(0, 0, 255);
const QColor Red(255, 0, 0);
const QColor MutedBlue(150, 150, 215);
const QColor MutedRed(215, 150, 150);
const QColor Background(255, 255, 255);
const QColor MutedBackground(240, 240, 240);

} // namespace

GaugeBar::GaugeBar(GaugeModel& model, QWidget* parent) : QWidget(parent), m_model(model) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The bar covers itself, so what lies behind it need not be drawn again with it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_repaint.setSingleShot(true);
    m_repaint.setInterval(RepaintIntervalMs);
    connect(&m_repaint, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    connect(&m_model, &GaugeModel::changed, this, &GaugeBar::sync);
    setEnabled(m_model.enabled());
}

void GaugeBar::sync() {
    setEnabled(m_model.enabled());
    // Programmers in stand-alone mode move their gauges hundreds of times a second; the bar
    // shows where they stand ten times a second, which is all an eye can follow.
    if (!m_repaint.isActive())
        m_repaint.start();
}

int GaugeBar::percent() const {
    const int max = m_model.maximum();
    if (max <= 0)
        return 0;
    return static_cast<int>(static_cast<qint64>(m_model.position()) * 100 / max);
}

QString GaugeBar::shownText() const {
    return m_model.text().isEmpty() ? QStringLiteral("%1%").arg(percent()) : m_model.text();
}

QColor GaugeBar::foreground() const {
    const bool red = m_model.colour() == GaugeColour::Red;
    if (m_model.enabled())
        return red ? Red : Blue;
    return red ? MutedRed : MutedBlue;
}

QSize GaugeBar::sizeHint() const {
    return {PreferredWidth, PreferredHeight};
}

void GaugeBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const bool enabled = m_model.enabled();
    p.fillRect(rect(), enabled ? Background : MutedBackground);

    const QRect inner = rect().adjusted(1, 1, -1, -1);
    const int max = m_model.maximum();
    const int fillWidth =
        max > 0 ? static_cast<int>(static_cast<qint64>(inner.width()) * m_model.position() / max)
                : 0;
    const QRect filled(inner.left(), inner.top(), fillWidth, inner.height());
    if (fillWidth > 0)
        p.fillRect(filled, foreground());
    p.setPen(palette().color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Mid));
    p.drawRect(rect().adjusted(0, 0, -1, -1));

    // The percentage reads dark over the empty part and white over the filled part.
    const QString text = shownText();
    p.save();
    p.setClipRect(QRect(filled.right() + 1, 0, width(), height()));
    p.setPen(enabled ? QColor(Qt::black) : palette().color(QPalette::Disabled, QPalette::Text));
    p.drawText(rect(), Qt::AlignCenter, text);
    p.restore();
    if (fillWidth > 0) {
        p.setClipRect(filled);
        p.setPen(Qt::white);
        p.drawText(rect(), Qt::AlignCenter, text);
    }
}

} // namespace corvex
