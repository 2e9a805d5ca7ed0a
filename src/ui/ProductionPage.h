// The "Production" page: per channel the programmer, good and failed chips, yield, chips per hour
// over the last ten minutes and the last result with its time, a totals row, the job, where the
// records go and whether they can be kept, and a chart of good and failed chips per ten-minute
// bucket over the last shift. It draws the
// production figures of the core; while hidden it does nothing at all, it redraws when shown,
// and while shown at most a few times a second however fast results come in.
#pragma once

#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QTimeZone;
class QTableWidget;

namespace corvex::records {
class ProductionStats;
struct BucketCount;
} // namespace corvex::records

namespace corvex {

// The bar chart of the last shift, drawn with QPainter.
class ProductionChart : public QWidget {
    Q_OBJECT
public:
    explicit ProductionChart(QWidget* parent = nullptr);
    void setStats(const records::ProductionStats* stats) { m_stats = stats; }
    QSize minimumSizeHint() const override;

    // Bar colours: good chips, failed chips.
    static const QColor OkColour;
    static const QColor NgColour;

    // A full hour of the time zone under the chart: where it falls, in buckets from the left
    // edge of the first, and its label. Zones half or a quarter of an hour off UTC have their
    // full hours inside buckets, not at their starts.
    struct HourMark {
        double position;
        QString text;
    };
    static QList<HourMark> HourMarks(const QList<records::BucketCount>& buckets,
                                     const QTimeZone& zone);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const records::ProductionStats* m_stats = nullptr;
};

class ProductionPage : public QWidget {
    Q_OBJECT
public:
    explicit ProductionPage(QWidget* parent = nullptr);

    // The figures to show (the page shows zeros without them).
    void setStats(records::ProductionStats* stats);

    // Rebuilds the table and the chart from the figures now.
    void Refresh();

    // A warning about the disk above the table; hidden while empty.
    void setDiskWarning(const QString& text);

    // Whether changed figures wait for their redraw (never while the page is hidden).
    bool redrawPending() const { return m_coalesce.isActive(); }

    // Redraws at most this often while shown; the chips-per-hour figures age with the clock.
    static constexpr int RefreshMs = 250;
    static constexpr int ClockRefreshMs = 1000;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void StatsChanged();

    QPointer<records::ProductionStats> m_stats;
    QTableWidget* m_table = nullptr;
    ProductionChart* m_chart = nullptr;
    QLineEdit* m_job = nullptr;
    QLabel* m_diskWarning = nullptr;
    QLabel* m_records = nullptr;
    QTimer m_coalesce;
    QTimer m_clock;
};

} // namespace corvex
