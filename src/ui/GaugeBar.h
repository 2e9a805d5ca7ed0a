// A channel gauge drawn from its GaugeModel: a framed bar filled to position / maximum in the
// model's colour, with the percentage (or the model's text) in the middle. The widget keeps no
// value of its own, so nothing here can clamp or reset what the model says.
#pragma once

#include <QTimer>
#include <QWidget>

namespace corvex {

class GaugeModel;

class GaugeBar : public QWidget {
    Q_OBJECT
public:
    explicit GaugeBar(GaugeModel& model, QWidget* parent = nullptr);

    GaugeModel& model() const { return m_model; }
    // Whole percent done, as the bar shows it (0 when the maximum is 0).
    int percent() const;
    // What the bar says in its middle: the model's text, or else the percentage.
    QString shownText() const;
    // The colour the filled part is drawn in.
    QColor foreground() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void sync();

    GaugeModel& m_model;
    QTimer m_repaint;
};

} // namespace corvex
