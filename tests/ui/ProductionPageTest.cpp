// The "Production" page as the operator sees it: after a stand-alone run on four simulated units
// its rows show each channel's programmer, good and failed chips, yield and last result, with a
// totals row; it stays still while hidden and catches up when shown; the chart of the last shift
// draws good and failed chips offscreen.
#include "ProductionPage.h"
#include "HostRig.h"
#include "MainWindow.h"

#include "Display.h"
#include "GaugeModel.h"
#include "MessageLog.h"
#include "PortList.h"
#include "ProductionStats.h"
#include "RecordsBinding.h"

#include <QImage>
#include <QLabel>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace corvex;
using records::BucketCount;
using records::ProductionStats;

namespace {

enum Column { ColChannel, ColProgrammer, ColOk, ColNg, ColYield, ColRate, ColLast };
constexpr int TotalRow = 4;

// A stand-alone run on four units: their results go to the figures the window shows.
struct PageRig {
    PageRig() {
        for (int k = 1; k <= 4; ++k)
            rig.model(k).setYield(0.75);
    }
    bool RunStandAlone(int perUnit) {
        if (!rig.Start() || !rig.LoadImage(hostrig::RandomBytes(hostrig::FlashBytes, 41)))
            return false;
        rig.commands.SpdBtnDownLoadClick();
        if (!rig.WaitIdle())
            return false;
        rig.commands.SpdBtnEncyPrgClick();
        if (!hostrig::WaitFor([&] { return rig.model(4).inStandAlone() && rig.UnitsQuiet(); }))
            return false;
        for (int i = 0; i < perUnit; ++i) {
            for (int k = 1; k <= 4; ++k)
                rig.unit(k).InsertChip();
            if (!hostrig::WaitFor([&] {
                    return rig.host.state().TotalOk + rig.host.state().TotalNg ==
                               std::uint32_t(4 * (i + 1)) &&
                           rig.UnitsQuiet();
                }))
                return false;
        }
        return true;
    }
    hostrig::Rig rig{4};
    ProductionStats stats;
    records::RecordsBinding binding{rig.host, stats, nullptr};
};

struct ProductionWindow : ::testing::Test {
    MessageLog log;
    corvex::Display display;
    PortList ports;
    std::array<GaugeModel, ChannelCount> gauges;
    TProgramArmFrm window{
        log, display,
        std::array<GaugeModel*, ChannelCount>{&gauges[0], &gauges[1], &gauges[2], &gauges[3]},
        ports};
    QTabWidget* pages() { return window.findChild<QTabWidget*>(QStringLiteral("ViewPageCtrl")); }
    QTableWidget* table() {
        return window.findChild<QTableWidget*>(QStringLiteral("ProductionTable"));
    }
    ProductionPage* page() {
        return window.findChild<ProductionPage*>(QStringLiteral("TabSheetProduction"));
    }
    QString cell(int row, int column) { return table()->item(row, column)->text(); }
};

} // namespace

TEST_F(ProductionWindow, CountsAndYieldAfterAStandAloneRun) {
    PageRig run;
    window.setProductionStats(&run.stats);
    window.show();
    pages()->setCurrentIndex(3);
    ASSERT_TRUE(run.RunStandAlone(8));
    // The page gathers changes and redraws a moment later.
    ASSERT_TRUE(hostrig::WaitFor(
        [&] { return cell(TotalRow, ColOk) != QStringLiteral("0") && !page()->redrawPending(); }));

    // The figures are the units' own: the chips each simulated unit programmed and judged.
    int totalOk = 0;
    int totalNg = 0;
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        int ok = 0;
        int ng = 0;
        for (const auto& chip : run.rig.model(n).standAloneChips())
            (chip.result == 6 ? ok : ng) += 1;
        ASSERT_EQ(ok + ng, 8);
        totalOk += ok;
        totalNg += ng;
        const int row = n - 1;
        EXPECT_EQ(cell(row, ColChannel), QStringLiteral("Chip %1").arg(n));
        EXPECT_EQ(cell(row, ColProgrammer), QStringLiteral("Corvex718KLT V1.4 (SIM%1)").arg(n));
        EXPECT_EQ(cell(row, ColOk), QString::number(ok));
        EXPECT_EQ(cell(row, ColNg), QString::number(ng));
        EXPECT_EQ(cell(row, ColYield), QStringLiteral("%1 %").arg(100.0 * ok / 8.0, 0, 'f', 1));
        // Eight chips in the last ten minutes: 48 an hour.
        EXPECT_EQ(cell(row, ColRate), QStringLiteral("48"));
        EXPECT_TRUE(cell(row, ColLast)
                        .startsWith(run.rig.model(n).standAloneChips().back().result == 6
                                        ? QStringLiteral("OK ")
                                        : QStringLiteral("NG ")));
    }
    EXPECT_EQ(cell(TotalRow, ColChannel), QStringLiteral("Total"));
    EXPECT_EQ(cell(TotalRow, ColOk), QString::number(totalOk));
    EXPECT_EQ(cell(TotalRow, ColNg), QString::number(totalNg));
    EXPECT_EQ(cell(TotalRow, ColYield),
              QStringLiteral("%1 %").arg(100.0 * totalOk / 32.0, 0, 'f', 1));
    EXPECT_EQ(cell(TotalRow, ColRate), QStringLiteral("192"));
    EXPECT_GT(totalNg, 0);
}

TEST_F(ProductionWindow, HiddenPageStaysStillAndCatchesUpWhenShown) {
    ProductionStats stats;
    window.setProductionStats(&stats);
    window.show();
    ASSERT_EQ(pages()->currentIndex(), 0);
    ChipEvent e;
    e.timeUtc = QDateTime::currentDateTimeUtc();
    e.channel = 2;
    e.command = OperatorCommand::Auto;
    e.ok = true;
    for (int i = 0; i < 100; ++i)
        stats.Add(e);
    // Hidden, no redraw is even scheduled.
    EXPECT_FALSE(page()->redrawPending());
    EXPECT_EQ(cell(1, ColOk), QStringLiteral("0"));

    pages()->setCurrentIndex(3);
    EXPECT_EQ(cell(1, ColOk), QStringLiteral("100"));
    EXPECT_EQ(cell(1, ColYield), QStringLiteral("100.0 %"));
    e.ok = false;
    stats.Add(e);
    ASSERT_TRUE(hostrig::WaitFor([&] { return cell(1, ColNg) == QStringLiteral("1"); }));
    EXPECT_EQ(cell(1, ColYield), QStringLiteral("99.0 %"));
    // Results of commands that program no chip are not counted.
    e.command = OperatorCommand::Blank;
    stats.Add(e);
    ASSERT_TRUE(hostrig::WaitFor([&] { return !page()->redrawPending(); }));
    EXPECT_EQ(cell(TotalRow, ColNg), QStringLiteral("1"));
}

TEST(ProductionChart, DrawsTheLastShiftOffscreen) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ProductionStats stats;
    stats.setClock([now] { return now; });
    ProductionChart chart;
    chart.setStats(&stats);
    chart.resize(600, 220);

    const auto count = [&](const QColor& colour) {
        const QImage image = chart.grab().toImage();
        int pixels = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                pixels += image.pixelColor(x, y) == colour;
        }
        return pixels;
    };
    // Nothing yet: the legend's two swatches only.
    const int okLegend = count(ProductionChart::OkColour);
    const int ngLegend = count(ProductionChart::NgColour);
    ASSERT_GT(okLegend, 0);
    ASSERT_GT(ngLegend, 0);

    // An earlier session's bucket from the records, and this session's chips.
    stats.AddHistory({BucketCount{ProductionStats::BucketStart(now.addSecs(-3600)), 30, 10}});
    ChipEvent e;
    e.timeUtc = now;
    e.channel = 1;
    e.command = OperatorCommand::StandAlone;
    e.ok = true;
    for (int i = 0; i < 10; ++i)
        stats.Add(e);
    const int ok = count(ProductionChart::OkColour) - okLegend;
    const int ng = count(ProductionChart::NgColour) - ngLegend;
    EXPECT_GT(ok, 0);
    EXPECT_GT(ng, 0);
    // Bars are as tall as their counts: 40 good chips against 10 failed.
    EXPECT_NEAR(double(ok) / ng, 4.0, 0.5);

    // Buckets older than the shift drop out.
    const QList<BucketCount> buckets = stats.buckets();
    ASSERT_EQ(buckets.size(), ProductionStats::ShiftBuckets);
    EXPECT_EQ(buckets.last().start, ProductionStats::BucketStart(now));
    EXPECT_EQ(buckets.last().ok, 10u);
    stats.AddHistory({BucketCount{now.addSecs(-9 * 3600), 99, 99}});
    std::uint64_t all = 0;
    for (const auto& b : stats.buckets())
        all += b.ok + b.ng;
    EXPECT_EQ(all, 50u);
}

// Every full hour of the shift is labelled where it falls, also in zones half or a quarter of
// an hour off UTC, whose full hours lie inside the ten-minute buckets.
TEST(ProductionChart, HourMarksInZonesOffTheFullHour) {
    const QDateTime first(QDate(2024, 5, 1), QTime(0, 0), Qt::UTC);
    QList<BucketCount> buckets;
    for (int i = 0; i < ProductionStats::ShiftBuckets; ++i)
        buckets.append(BucketCount{first.addSecs(qint64(i) * ProductionStats::BucketSeconds)});
    const struct {
        int offsetMinutes;
        double firstPosition; // in buckets
        QString firstText;
    } cases[] = {
        {0, 0.0, QStringLiteral("00:00")},    {60, 0.0, QStringLiteral("01:00")},
        {330, 3.0, QStringLiteral("06:00")},  {345, 1.5, QStringLiteral("06:00")},
        {-210, 3.0, QStringLiteral("21:00")}, {525, 1.5, QStringLiteral("09:00")},
    };
    constexpr int BucketsPerHour = 3600 / ProductionStats::BucketSeconds;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offsetMinutes);
        const auto marks = ProductionChart::HourMarks(buckets, QTimeZone(c.offsetMinutes * 60));
        ASSERT_EQ(marks.size(), ProductionStats::ShiftBuckets / BucketsPerHour);
        EXPECT_DOUBLE_EQ(marks[0].position, c.firstPosition);
        EXPECT_EQ(marks[0].text, c.firstText);
        for (qsizetype k = 1; k < marks.size(); ++k)
            EXPECT_DOUBLE_EQ(marks[k].position, c.firstPosition + double(k * BucketsPerHour));
    }
}

TEST_F(ProductionWindow, ShowsWhereRecordsGoAndWhenTheyCannotBeKept) {
    ProductionStats stats;
    window.setProductionStats(&stats);
    window.show();
    pages()->setCurrentIndex(3);
    auto* label = window.findChild<QLabel*>(QStringLiteral("ProductionRecords"));
    ASSERT_NE(label, nullptr);
    stats.setRecordsState(QStringLiteral("Records: /data/records.sqlite."), true);
    ASSERT_TRUE(hostrig::WaitFor([&] { return label->text().startsWith("Records: /data"); }));
    EXPECT_NE(label->palette().color(QPalette::WindowText), ProductionChart::NgColour);
    const QString refused = QStringLiteral(
        "Records cannot be kept in /data/records.sqlite (file is not a database). Chip commands "
        "are refused.");
    stats.setRecordsState(refused, false);
    ASSERT_TRUE(hostrig::WaitFor([&] { return label->text() == refused; }));
    EXPECT_EQ(label->palette().color(QPalette::WindowText), ProductionChart::NgColour);
}
