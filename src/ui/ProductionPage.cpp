/*
 * Shows production figures as a table with one row per channel and a totals row, and paints the
 * count buckets as stacked bars. Page and chart read the same ProductionStats, handed over by
 * setStats. Its changed signal starts a single-shot timer, so a burst of changes ends in one
 * Refresh, while a repeating timer refreshes the page as long as it is visible. Refresh rewrites
 * the cells and labels and then asks the chart to repaint; the chart fetches its buckets when it
 * paints. The cells are created once in the constructor, which has to fill the whole table before
 * its first Refresh.
 */
#include "ProductionPage.h"

#include "ProductionStats.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTableWidget>
#include <QTimeZone>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace corvex {

namespace {

using records::ProductionStats;

constexpr int ChannelRows = ProductionStats::Channels;
// Rows count from 0, so channel n sits in row n - 1 and the totals row follows the last channel.
constexpr int TotalRow = ChannelRows;
// The order must match the header labels set in the constructor; ColumnCount stays last because
// its value is the number of columns.
enum Column { ColChannel, ColProgrammer, ColOk, ColNg, ColYield, ColRate, ColLast, ColumnCount };
constexpr int ChartMinWidth = 400;
constexpr int ChartMinHeight = 150;
constexpr int ChartMargin = 6;
constexpr int AxisGap = 4;
constexpr int SecondsPerHour = 3600;
constexpr int HourBuckets = SecondsPerHour / ProductionStats::BucketSeconds;
constexpr int YTicks = 4;
const QString TimeFormat = QStringLiteral("HH:mm:ss");
const QString HourFormat = QStringLiteral("HH:mm");
const QString DiskWarningStyle = QStringLiteral("QLabel { color: white; background: #c00000; "
                                                "font-weight: bold; padding: 3px; }");

// Turns a fraction into a percentage with one decimal: 0.985 becomes "98.5 %". Without a yield a
// dash is shown, which keeps it apart from a yield of zero.
QString YieldText(const std::optional<double>& yield) {
    return yield ? QStringLiteral("%1 %").arg(*yield * 100.0, 0, 'f', 1) : QStringLiteral("–");
}

// The first test asks whether there is a result at all, not whether it was good; the dereferenced
// value then chooses between OK and NG.
QString LastText(const ProductionStats::Figures& f) {
    if (!f.lastOk || !f.lastTime.isValid())
        return QStringLiteral("–");
    return QStringLiteral("%1 %2").arg(*f.lastOk ? QStringLiteral("OK") : QStringLiteral("NG"),
                                       f.lastTime.toLocalTime().toString(TimeFormat));
}

} // namespace

const QColor ProductionChart::OkColour(0, 0, 255);
const QColor ProductionChart::NgColour(255, 0, 0);

ProductionChart::ProductionChart(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ProductionChart"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QSize ProductionChart::minimumSizeHint() const {
    return {ChartMinWidth, ChartMinHeight};
}

// Lays the chart out from the font's measures: legend on top, count labels on the left, hour
// labels below, and the bars in what remains.
void ProductionChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    const QList<records::BucketCount> buckets =
        m_stats ? m_stats->buckets() : QList<records::BucketCount>{};
    // The scale's maximum starts at 1, so the division by top below is valid even with no buckets
    // or only empty ones.
    std::uint64_t top = 1;
    for (const auto& b : buckets)
        top = std::max(top, b.ok + b.ng);

    const QFontMetrics fm(font());
    const int labelWidth = fm.horizontalAdvance(QString::number(top)) + AxisGap;
    const int legendHeight = fm.height() + AxisGap;
    // The left edge depends on the width of the largest count, so the plot narrows as the counts
    // gain digits.
    const QRect plot(ChartMargin + labelWidth, ChartMargin + legendHeight,
                     width() - 2 * ChartMargin - labelWidth,
                     height() - 2 * ChartMargin - legendHeight - fm.height() - AxisGap);
    // A widget too small for its labels shows only the background.
    if (plot.width() <= 0 || plot.height() <= 0)
        return;

    // Legend.
    p.setPen(palette().text().color());
    int x = plot.left();
    for (const auto& [colour, text] :
         {std::pair{OkColour, QStringLiteral("OK")}, std::pair{NgColour, QStringLiteral("NG")}}) {
        p.fillRect(QRect(x, ChartMargin, fm.height(), fm.height() - 2), colour);
        x += fm.height() + AxisGap;
        p.drawText(x, ChartMargin + fm.ascent(), text);
        x += fm.horizontalAdvance(text) + 3 * AxisGap;
    }
    p.drawText(x, ChartMargin + fm.ascent(),
               QStringLiteral("chips per %1 minutes, last %2 hours")
                   .arg(ProductionStats::BucketSeconds / 60)
                   .arg(ProductionStats::ShiftBuckets / HourBuckets));

    // Axes and the count scale.
    p.setPen(palette().mid().color());
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    p.drawLine(plot.bottomLeft(), plot.topLeft());
    p.setPen(palette().text().color());
    for (int t = 0; t <= YTicks; ++t) {
        // Multiplies before dividing, and the integer division rounds down: a maximum of 10 gives
        // the labels 0, 2, 5, 7 and 10.
        const std::uint64_t value = top * static_cast<std::uint64_t>(t) / YTicks;
        // Widget coordinates grow downwards, so higher counts are subtracted from the bottom edge.
        const int y =
            plot.bottom() -
            static_cast<int>(std::lround(static_cast<double>(plot.height()) * t / YTicks));
        p.drawText(QRect(ChartMargin, y - fm.height() / 2, labelWidth - AxisGap, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, QString::number(value));
    }

    // The axes are drawn even without data, but the slot width below divides by the number of
    // buckets.
    if (buckets.isEmpty())
        return;
    // The slot width stays fractional, so that rounding does not add up across the chart.
    const double slot = static_cast<double>(plot.width()) / buckets.size();
    const double scale = static_cast<double>(plot.height()) / static_cast<double>(top);
    for (int i = 0; i < buckets.size(); ++i) {
        const auto& b = buckets[i];
        // Both edges are floored from the fractional slot and moved in by a pixel to part the
        // bars. With 100 pixels for 8 buckets a slot is 12.5 wide: the first bar runs from 1 to
        // 11, the second from 13 to 24.
        const int left = plot.left() + static_cast<int>(std::floor(slot * i)) + 1;
        const int right = plot.left() + static_cast<int>(std::floor(slot * (i + 1))) - 1;
        // With very narrow slots the two gaps would leave no width, so a bar keeps at least one
        // pixel.
        const int w = std::max(1, right - left);
        // With a maximum of 10 on a 100 pixel plot, 7 good and 2 failed chips give heights of 70
        // and 20. The failed part is stacked on top of the good one, which is why okHeight is
        // subtracted for both.
        const int okHeight = static_cast<int>(std::lround(static_cast<double>(b.ok) * scale));
        const int ngHeight = static_cast<int>(std::lround(static_cast<double>(b.ng) * scale));
        if (okHeight > 0)
            p.fillRect(QRect(left, plot.bottom() - okHeight, w, okHeight), OkColour);
        if (ngHeight > 0)
            p.fillRect(QRect(left, plot.bottom() - okHeight - ngHeight, w, ngHeight), NgColour);
    }
    for (const HourMark& mark : HourMarks(buckets, QTimeZone::systemTimeZone())) {
        // The mark's position is in buckets, so the slot width turns it into pixels; the label is
        // centred there.
        const int x = plot.left() + static_cast<int>(std::lround(slot * mark.position));
        p.drawText(
            QRect(x - 2 * fm.height(), plot.bottom() + AxisGap, 4 * fm.height(), fm.height()),
            Qt::AlignHCenter | Qt::AlignTop, mark.text);
    }
}

// Finds the full hours that fall inside a bucket, its start included and its end excluded. With
// ten-minute buckets, one starting at 10:55 local time is 300 seconds short of the hour, so its
// mark lies at i + 0.5 and reads 11:00.
QList<ProductionChart::HourMark>
ProductionChart::HourMarks(const QList<records::BucketCount>& buckets, const QTimeZone& zone) {
    QList<HourMark> marks;
    for (int i = 0; i < buckets.size(); ++i) {
        const QDateTime local = buckets[i].start.toTimeZone(zone);
        const int intoHour = local.time().minute() * 60 + local.time().second();
        const int toHour = intoHour == 0 ? 0 : SecondsPerHour - intoHour;
        // A bucket starting at 10:50 reaches the hour only at its end. It is skipped, because the
        // bucket that starts at 11:00 sets that mark, and the label would otherwise appear twice.
        if (toHour >= ProductionStats::BucketSeconds)
            continue;
        marks.append({i + static_cast<double>(toHour) / ProductionStats::BucketSeconds,
                      local.addSecs(toHour).toString(HourFormat)});
    }
    return marks;
}

ProductionPage::ProductionPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("TabSheetProduction"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);

    m_diskWarning = new QLabel(this);
    m_diskWarning->setObjectName(QStringLiteral("ProductionDiskWarning"));
    m_diskWarning->setStyleSheet(DiskWarningStyle);
    m_diskWarning->setWordWrap(true);
    m_diskWarning->hide();
    layout->addWidget(m_diskWarning);

    auto* jobRow = new QHBoxLayout;
    auto* jobLabel = new QLabel(QStringLiteral("Job: "), this);
    m_job = new QLineEdit(this);
    m_job->setObjectName(QStringLiteral("ProductionJob"));
    m_job->setReadOnly(true);
    jobLabel->setBuddy(m_job);
    jobRow->addWidget(jobLabel);
    jobRow->addWidget(m_job, 1);
    layout->addLayout(jobRow);

    m_records = new QLabel(this);
    m_records->setObjectName(QStringLiteral("ProductionRecords"));
    m_records->setWordWrap(true);
    m_records->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_records);

    m_table = new QTableWidget(ChannelRows + 1, ColumnCount, this);
    m_table->setObjectName(QStringLiteral("ProductionTable"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Channel"), QStringLiteral("Programmer"),
                                        QStringLiteral("OK"), QStringLiteral("NG"),
                                        QStringLiteral("Yield"), QStringLiteral("Chips/h (10 min)"),
                                        QStringLiteral("Last result")});
    m_table->verticalHeader()->hide();
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setFocusPolicy(Qt::NoFocus);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(ColProgrammer, QHeaderView::Stretch);
    // No scroll bar is needed, as the table's height is fixed below to hold all its rows.
    m_table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    for (int row = 0; row <= ChannelRows; ++row) {
        for (int c = 0; c < ColumnCount; ++c) {
            auto* item = new QTableWidgetItem;
            item->setTextAlignment(c == ColProgrammer || c == ColChannel
                                       ? Qt::AlignLeft | Qt::AlignVCenter
                                       : Qt::AlignRight | Qt::AlignVCenter);
            // The table takes ownership of the item. Refresh uses the items without a null check,
            // so each cell it writes needs one.
            m_table->setItem(row, c, item);
        }
        m_table->item(row, ColChannel)
            ->setText(row == TotalRow ? QStringLiteral("Total")
                                      : QStringLiteral("Chip %1").arg(row + 1));
    }
    // The bold font is set before the rows are sized, so that the height of the totals row allows
    // for it.
    QFont bold = m_table->font();
    bold.setBold(true);
    for (int c = 0; c < ColumnCount; ++c)
        m_table->item(TotalRow, c)->setFont(bold);
    m_table->resizeRowsToContents();
    // Adds up header, frame and rows, so the table takes exactly the height it needs and the
    // chart, with its stretch factor, gets the rest.
    int tableHeight = m_table->horizontalHeader()->sizeHint().height() + 2 * m_table->frameWidth();
    for (int row = 0; row <= ChannelRows; ++row)
        tableHeight += m_table->rowHeight(row);
    m_table->setFixedHeight(tableHeight);
    layout->addWidget(m_table);

    m_chart = new ProductionChart(this);
    layout->addWidget(m_chart, 1);

    m_coalesce.setSingleShot(true);
    m_coalesce.setInterval(RefreshMs);
    connect(&m_coalesce, &QTimer::timeout, this, &ProductionPage::Refresh);
    m_clock.setInterval(ClockRefreshMs);
    connect(&m_clock, &QTimer::timeout, this, &ProductionPage::Refresh);
    Refresh();
}

// Disconnects the earlier figures first, so that their changes no longer trigger redraws here.
// Null is accepted and shows zeros in the table. A hidden page is not refreshed now, since
// showEvent does it.
void ProductionPage::setStats(records::ProductionStats* stats) {
    if (m_stats)
        disconnect(m_stats, nullptr, this, nullptr);
    m_stats = stats;
    m_chart->setStats(stats);
    if (stats)
        connect(stats, &records::ProductionStats::changed, this, &ProductionPage::StatsChanged);
    if (isVisible())
        Refresh();
}

// A timer already running is left alone: restarting it on each change would put the redraw off for
// as long as changes came faster than RefreshMs.
void ProductionPage::StatsChanged() {
    // Hidden, nothing is done: showing the page redraws it. Shown, redraws are gathered into one
    // every RefreshMs.
    if (isVisible() && !m_coalesce.isActive())
        m_coalesce.start();
}

void ProductionPage::setDiskWarning(const QString& text) {
    m_diskWarning->setText(text);
    m_diskWarning->setVisible(!text.isEmpty());
}

void ProductionPage::Refresh() {
    const auto fill = [this](int row, const ProductionStats::Figures& f) {
        // Joins programmer and port as "name (port)"; without a name, the port stands alone in its
        // brackets with no leading space.
        QString programmer = f.programmer;
        if (!f.port.isEmpty())
            programmer += (programmer.isEmpty() ? QString() : QStringLiteral(" ")) +
                          QStringLiteral("(%1)").arg(f.port);
        // The totals row belongs to no single programmer, so its cell stays blank.
        if (row != TotalRow)
            m_table->item(row, ColProgrammer)->setText(programmer);
        m_table->item(row, ColOk)->setText(QString::number(f.ok));
        m_table->item(row, ColNg)->setText(QString::number(f.ng));
        m_table->item(row, ColYield)->setText(YieldText(f.yield));
        m_table->item(row, ColRate)->setText(QString::number(std::lround(f.chipsPerHour)));
        m_table->item(row, ColLast)->setText(LastText(f));
    };
    // Channels are numbered from 1, table rows from 0. Without figures a default Figures fills the
    // row.
    for (int n = 1; n <= ChannelRows; ++n)
        fill(n - 1, m_stats ? m_stats->channel(n) : ProductionStats::Figures{});
    fill(TotalRow, m_stats ? m_stats->totals() : ProductionStats::Figures{});
    // The text is set only when it differs, because setText drops the selection and cursor
    // position and would disturb an operator copying the job name on every refresh.
    if (m_stats && m_job->text() != m_stats->jobName())
        m_job->setText(m_stats->jobName());
    if (m_stats && m_records->text() != m_stats->recordsState()) {
        m_records->setText(m_stats->recordsState());
        // Something wrong with the records is shown in the failed chips' colour.
        QPalette palette = m_records->palette();
        // The normal colour comes from the page, not from the label, whose own palette may still
        // hold the failure colour from an earlier state.
        palette.setColor(QPalette::WindowText, m_stats->recordsOk()
                                                   ? this->palette().color(QPalette::WindowText)
                                                   : ProductionChart::NgColour);
        m_records->setPalette(palette);
    }
    m_chart->update();
}

void ProductionPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Chips per hour age with the clock even when nothing new came in.
    Refresh();
    m_clock.start();
}

// Stops both timers, so a redraw still waiting is dropped. Nothing is lost by that, as showEvent
// refreshes from the current figures.
void ProductionPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_clock.stop();
    m_coalesce.stop();
}

} // namespace corvex
