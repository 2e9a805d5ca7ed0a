// The window's message log under a stand-alone flood, per log line: batches of 160 lines (what
// four units in stand-alone mode report in a fifth of a second) go into a view that keeps the
// newest 10,000 lines, is shown (offscreen unless a platform is set) and is repainted after
// each batch through the event loop, as the window does. Two views:
//  - "text edit": the QPlainTextEdit the memo was, fed as it was (the batch appended as one
//    text, the oldest lines removed as one selection);
//  - "log view": MessageLogView.
// The lines come from a MessageLog: seven a chip result, on four channels, with growing counts.
// Each view is filled to its limit before the timing starts. Besides the time per line, the
// counters split it into taking the lines ("append_per_line") and the repaint through the event
// loop ("repaint_per_batch", the same for any number of lines a batch brings); "paints" is the
// viewport's repaints per batch (1: painted after every batch, as intended).
#include "MessageLog.h"
#include "MessageLogView.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <vector>

using namespace corvex;

namespace {

constexpr int BatchLines = 160;
constexpr int ViewLines = 10000;
// Results whose lines the batches cycle through.
constexpr int PoolResults = 2000;
constexpr int FontPixels = 12;
const QSize ViewSize(480, 330);

std::vector<QStringList> FloodBatches() {
    MessageLog log;
    QStringList lines;
    QObject::connect(&log, &MessageLog::lineAppended,
                     [&lines](const QString& line) { lines << line; });
    int ok = 0;
    for (int result = 0; result < PoolResults; ++result) {
        const int channel = result % 4 + 1;
        log.ChannelMsg(channel, channel == 1 ? QStringLiteral("Initial Programming Interface ....")
                                             : QStringLiteral("Start Auto-Programming...."));
        log.ChannelMsg(channel, QStringLiteral("Do Chip Erasing...."));
        log.ChannelMsg(channel, QStringLiteral("Do Main Flash Programming...."));
        log.ChannelMsg(channel, QStringLiteral("Do Main Flash Verification...."));
        log.ChannelMsg(channel, QStringLiteral("Progrmming Completed : Successed!"));
        ++ok;
        log.ChannelMsg(channel, QStringLiteral("OK=%1, NG=%2.").arg(ok / 4).arg(0));
        log.PlainLine(QStringLiteral(">---------- Total OK Number is : %1, NG is %2 ----------")
                          .arg(ok)
                          .arg(0));
    }
    std::vector<QStringList> batches;
    for (qsizetype at = 0; at + BatchLines <= lines.size(); at += BatchLines)
        batches.push_back(lines.mid(at, BatchLines));
    return batches;
}

// Looks as the window's memo: font, scroll bar, size.
void Dress(QAbstractScrollArea& view) {
    QFont font = view.font();
    font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                      QStringLiteral("Noto Serif CJK SC"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("WenQuanYi Zen Hei")});
    font.setPixelSize(FontPixels);
    view.setFont(font);
    QPalette colours = view.palette();
    colours.setColor(QPalette::Text, Qt::blue);
    view.setPalette(colours);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view.resize(ViewSize);
    view.show();
}

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// The memo as it was: a read-only plain text edit that drops the oldest lines itself.
class TextEditSink {
public:
    TextEditSink() {
        m_edit.setReadOnly(true);
        m_edit.setLineWrapMode(QPlainTextEdit::NoWrap);
        m_edit.setUndoRedoEnabled(false);
        Dress(m_edit);
    }
    QWidget* viewport() const { return m_edit.viewport(); }
    int lineCount() const { return m_edit.document()->blockCount(); }

    void append(const QStringList& batch) {
        const int excess = m_lines + static_cast<int>(batch.size()) - ViewLines;
        if (excess >= m_lines) {
            m_edit.clear();
            m_lines = 0;
        } else if (excess > 0) {
            QTextDocument* document = m_edit.document();
            QTextCursor cursor(document);
            cursor.setPosition(document->findBlockByNumber(excess).position(),
                               QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
            m_lines -= excess;
        }
        m_edit.appendPlainText(batch.join(u'\n'));
        m_lines += static_cast<int>(batch.size());
    }

private:
    QPlainTextEdit m_edit;
    int m_lines = 0;
};

class LogViewSink {
public:
    LogViewSink() {
        m_view.setLineLimit(ViewLines);
        Dress(m_view);
    }
    QWidget* viewport() const { return m_view.viewport(); }
    int lineCount() const { return m_view.lineCount(); }
    void append(const QStringList& batch) { m_view.appendLines(batch); }

private:
    MessageLogView m_view;
};

template <class Sink> void BM_FloodBatches(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    static const std::vector<QStringList> batches = FloodBatches();
    auto sink = std::make_unique<Sink>();
    std::size_t next = 0;
    Clock::duration appending{};
    Clock::duration painting{};
    auto feed = [&] {
        const auto start = Clock::now();
        sink->append(batches[next]);
        const auto appended = Clock::now();
        QApplication::processEvents();
        appending += appended - start;
        painting += Clock::now() - appended;
        next = (next + 1) % batches.size();
    };
    while (sink->lineCount() < ViewLines)
        feed();
    appending = painting = {};
    PaintCounter counter;
    sink->viewport()->installEventFilter(&counter);
    for (auto _ : state)
        feed();
    if (sink->lineCount() != ViewLines)
        state.SkipWithError("the view does not hold its limit");
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    // Everything a line costs with a repaint every 160 lines, then the two parts: taking the
    // lines (per line) and the repaint through the event loop (per batch).
    state.counters["per_line"] = benchmark::Counter(
        BatchLines, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["append_per_line"] =
        benchmark::Counter(seconds(appending) / BatchLines, benchmark::Counter::kAvgIterations);
    state.counters["repaint_per_batch"] =
        benchmark::Counter(seconds(painting), benchmark::Counter::kAvgIterations);
    state.counters["paints"] =
        benchmark::Counter(counter.paints, benchmark::Counter::kAvgIterations);
}

BENCHMARK_TEMPLATE(BM_FloodBatches, TextEditSink)->Name("FloodBatches/text_edit");
BENCHMARK_TEMPLATE(BM_FloodBatches, LogViewSink)->Name("FloodBatches/log_view");

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
