// The window's message log view: a read-only list of the log's newest lines that costs little
// more per appended line than keeping the string. Stations in stand-alone production append
// hundreds of lines a second for days, and a text document (piece table, blocks, a layout of
// every line) was the biggest single cost of the program; this view keeps the lines in a ring,
// drops the oldest itself and draws only the lines that are in sight, one text run each at a
// fixed line height. Lines are not wrapped; the horizontal range grows with the widest line
// drawn so far, so no line is measured until it is seen. The operator scrolls it like a memo,
// selects whole lines with the mouse (drag, Shift+click, Ctrl+A) and copies them.
#pragma once

#include "MessageLog.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QStringList>
#include <array>
#include <deque>

namespace corvex {

class MessageLogView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // As many lines as the message log keeps in memory, unless told otherwise.
    static constexpr int DefaultLineLimit = MessageLog::DefaultViewLines;

    explicit MessageLogView(QWidget* parent = nullptr);

    // How many of the newest lines the view keeps (at least 1). Lowering it drops the oldest.
    void setLineLimit(int lines);
    int lineLimit() const { return m_limit; }

    // Appends the lines (a line holding line breaks becomes several, as in a text edit) and
    // drops the oldest beyond the limit. The view follows the newest line while it is scrolled
    // to the bottom; scrolled up, the lines in sight stay where they are.
    void appendLines(const QStringList& lines);
    void clear();

    int lineCount() const { return static_cast<int>(m_lines.size()); }
    QString line(int index) const { return m_lines.at(static_cast<std::size_t>(index)); }
    // The lines joined by '\n', as a plain text edit gives them.
    QString toPlainText() const;
    // Where line index is drawn, in viewport coordinates (outside the viewport when it is
    // scrolled out of sight).
    QRect lineRect(int index) const;

    bool hasSelection() const { return m_hasSelection; }
    // Indexes of the first and last selected line (-1 without a selection).
    int selectionStart() const;
    int selectionEnd() const;
    QString selectedText() const;
    void selectAll();
    // Puts the selected lines on the clipboard; nothing without a selection.
    void copy() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void timerEvent(QTimerEvent* event) override;

private:
    // Absolute numbers count every line since the view was last cleared, so that a selection
    // and the scroll position survive the oldest lines being dropped.
    qint64 numberAt(int y) const;
    // Whole rows the viewport shows (at least one).
    int rowsInSight() const;
    int topIndex() const;
    bool atBottom() const;
    // Sets the vertical range for the lines held and the viewport's height, then the line on
    // top (clamped).
    void layoutLines(int top);
    void dropOldest(std::size_t count);
    void dropSelection();
    void extendSelectionTo(qint64 number);
    // Lines first..last joined by '\n', as a plain text edit gives them (empty when last < first).
    QString textOf(int first, int last) const;
    // While a drag is held above or below the viewport, the view scrolls towards it.
    void dragScroll();
    void updateMetrics();
    void updateHorizontalRange();
    // The width of a line drawn, in pixels (at least as wide as the text).
    int textWidth(const QString& text) const;
    void publishSelection() const;

    std::deque<QString> m_lines;
    int m_limit = DefaultLineLimit;
    // Number of m_lines.front().
    qint64 m_first = 0;
    int m_lineHeight = 1;
    int m_ascent = 0;
    // Advances of the Latin-1 characters: a log line of them is measured without shaping it
    // again, rounded up by the slack for kerning.
    std::array<qreal, 256> m_latinAdvance{};
    qreal m_kerningSlack = 0;

    bool m_hasSelection = false;
    qint64 m_anchor = 0;
    qint64 m_cursor = 0;
    bool m_dragging = false;
    int m_dragY = 0;
    QBasicTimer m_dragTimer;
    // Set while the view moves its own scroll bar and decides itself what to repaint.
    bool m_settling = false;

    // Widest line drawn so far, in pixels, and whether the horizontal range waits for it.
    int m_widest = 0;
    bool m_rangePending = false;
};

} // namespace corvex
