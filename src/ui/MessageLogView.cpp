// Keeping, drawing, scrolling and selecting the message log's lines. The costs that grow with the
// number of lines are a string stored and dropped; drawing costs as many lines as are in sight.
#include "MessageLogView.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimerEvent>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace corvex {

namespace {

// Space between the viewport's edges and the text, as a text edit leaves it.
constexpr int SideMargin = 4;
// lineRect, paintEvent, numberAt and rowsInSight all count this margin when they turn rows into y
// positions or back, so they have to agree on it.
constexpr int TopMargin = 2;
// A drag held outside the viewport scrolls one line this often.
constexpr int DragScrollMs = 50;
// Characters a click on a horizontal scroll arrow moves.
constexpr int HorizontalStepChars = 4;

// The characters that start a new line in a plain text edit.
bool IsLineBreak(QChar c) {
    switch (c.unicode()) {
    case u'\n':
    case u'\r':
    case QChar::ParagraphSeparator:
    case QChar::LineSeparator:
        return true;
    default:
        return false;
    }
}

// Hands push each piece between line breaks, without the break itself. The piece after the last
// break is pushed too, even when empty: "a\r\nb" gives "a" and "b", "a\n" gives "a" and "", and an
// empty text gives one empty line.
template <class Push> void SplitLines(const QString& text, Push push) {
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!IsLineBreak(text[i]))
            continue;
        push(text.mid(start, i - start));
        // A carriage return followed by a line feed is one break; without this step it would leave
        // an extra empty line.
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    push(text.mid(start));
}

// A plain text edit hands out non-breaking spaces as plain ones.
void AsPlainText(QString& text) {
    text.replace(QChar::Nbsp, u' ');
}

} // namespace

MessageLogView::MessageLogView(QWidget* parent) : QAbstractScrollArea(parent) {
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setBackgroundRole(QPalette::Base);
    verticalScrollBar()->setSingleStep(1);
    // The metrics come first, because layoutLines divides by the line height through rowsInSight.
    updateMetrics();
    layoutLines(0);
}

void MessageLogView::setLineLimit(int lines) {
    lines = std::max(1, lines);
    if (lines == m_limit)
        return;
    m_limit = lines;
    if (static_cast<int>(m_lines.size()) <= m_limit)
        return;
    // Both are read before any line goes, while the scroll bar still matches the stored lines.
    const bool follow = atBottom();
    const int top = topIndex();
    const std::size_t excess = m_lines.size() - static_cast<std::size_t>(m_limit);
    dropOldest(excess);
    // INT_MAX is clamped to the scroll bar's maximum and so means the bottom. Otherwise the top
    // index shrinks by the lines dropped: with top 40 and 5 lines dropped, index 35 is the same
    // line as before.
    layoutLines(follow ? INT_MAX : top - static_cast<int>(excess));
    viewport()->update();
}

void MessageLogView::appendLines(const QStringList& lines) {
    if (lines.isEmpty())
        return;
    const bool follow = atBottom();
    const int top = topIndex();
    // Indexes shift when old lines are dropped, but a line's number, m_first plus its index, stays
    // the same until clear. Comparing numbers later shows whether the top line really changed.
    const qint64 topNumber = m_first + top;
    // The number that the first of the new lines will get.
    const qint64 end = m_first + static_cast<qint64>(m_lines.size());

    for (const QString& line : lines) {
        if (std::none_of(line.begin(), line.end(), IsLineBreak))
            m_lines.push_back(line);
        else
            SplitLines(line, [this](QString part) { m_lines.push_back(std::move(part)); });
    }
    const std::size_t limit = static_cast<std::size_t>(m_limit);
    // The limit is applied once, after the whole batch is stored, so a batch longer than the limit
    // keeps only its last lines.
    const std::size_t excess = m_lines.size() > limit ? m_lines.size() - limit : 0;
    dropOldest(excess);
    layoutLines(follow ? INT_MAX : top - static_cast<int>(excess));

    // Scrolled up, the lines in sight usually stay the same, and nothing needs drawing.
    const bool newLinesInSight = end <= topNumber + rowsInSight();
    if (m_first + topIndex() != topNumber || newLinesInSight)
        viewport()->update();
}

void MessageLogView::clear() {
    m_lines.clear();
    // Numbering starts again at 0, so the selection has to go as well; its old numbers would
    // otherwise point at lines added later.
    m_first = 0;
    dropSelection();
    m_widest = 0;
    layoutLines(0);
    updateHorizontalRange();
    viewport()->update();
}

QString MessageLogView::toPlainText() const {
    return textOf(0, lineCount() - 1);
}

// Joins the lines from first to last, both included, with a line feed between them. A last below
// first gives an empty text.
QString MessageLogView::textOf(int first, int last) const {
    // Counts one separator for each line, one more than is used, so that the text is allocated
    // once.
    qsizetype size = 0;
    for (int i = first; i <= last; ++i)
        size += m_lines[static_cast<std::size_t>(i)].size() + 1;
    QString text;
    text.reserve(size);
    for (int i = first; i <= last; ++i) {
        if (i > first)
            text += u'\n';
        text += m_lines[static_cast<std::size_t>(i)];
    }
    AsPlainText(text);
    return text;
}

// In viewport coordinates. A line scrolled out above gets a negative top, and the horizontal
// scroll position has no effect, as the row spans the full width.
QRect MessageLogView::lineRect(int index) const {
    return QRect(0, TopMargin + (index - topIndex()) * m_lineHeight, viewport()->width(),
                 m_lineHeight);
}

// The selection's ends as indexes, or -1 without a selection. The anchor may lie after the cursor
// when a drag went upwards: with m_first 100, anchor 107 and cursor 103, the start is 3 and the
// end 7.
int MessageLogView::selectionStart() const {
    return m_hasSelection ? static_cast<int>(std::min(m_anchor, m_cursor) - m_first) : -1;
}

int MessageLogView::selectionEnd() const {
    return m_hasSelection ? static_cast<int>(std::max(m_anchor, m_cursor) - m_first) : -1;
}

QString MessageLogView::selectedText() const {
    return m_hasSelection ? textOf(selectionStart(), selectionEnd()) : QString();
}

void MessageLogView::selectAll() {
    if (m_lines.empty())
        return;
    m_hasSelection = true;
    m_anchor = m_first;
    m_cursor = m_first + static_cast<qint64>(m_lines.size()) - 1;
    viewport()->update();
    publishSelection();
}

void MessageLogView::copy() const {
    if (m_hasSelection)
        QGuiApplication::clipboard()->setText(selectedText());
}

bool MessageLogView::event(QEvent* event) {
    // Copy and select all belong to the view while it has the focus, whatever shortcuts the
    // window has.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key == QKeySequence::Copy || key == QKeySequence::SelectAll) {
            // Accepting the override makes Qt deliver the key as an ordinary key press, which
            // keyPressEvent then handles.
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void MessageLogView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    painter.setFont(font());
    const QPalette& colours = palette();
    const QRect area = event->rect();
    const int width = viewport()->width();
    const int x = SideMargin - horizontalScrollBar()->value();
    const std::size_t top = static_cast<std::size_t>(topIndex());
    // Only the rows that touch the exposed area are drawn. The lower bound of 0 covers an area
    // that starts inside the top margin.
    const int firstRow = std::max(0, (area.top() - TopMargin) / m_lineHeight);
    const int lastRow = std::max(0, (area.bottom() - TopMargin) / m_lineHeight);
    const qint64 selectedFrom = std::min(m_anchor, m_cursor);
    const qint64 selectedTo = std::max(m_anchor, m_cursor);

    // Widths are measured only for lines that get drawn, so the horizontal range grows as wider
    // lines come into sight.
    int widest = m_widest;
    for (int row = firstRow; row <= lastRow; ++row) {
        const std::size_t index = top + static_cast<std::size_t>(row);
        if (index >= m_lines.size())
            break;
        const QString& text = m_lines[index];
        const int y = TopMargin + row * m_lineHeight;
        const qint64 number = m_first + static_cast<qint64>(index);
        if (m_hasSelection && number >= selectedFrom && number <= selectedTo) {
            painter.fillRect(QRect(0, y, width, m_lineHeight), colours.brush(QPalette::Highlight));
            painter.setPen(colours.color(QPalette::HighlightedText));
        } else {
            painter.setPen(colours.color(QPalette::Text));
        }
        painter.drawText(x, y + m_ascent, text);
        widest = std::max(widest, textWidth(text));
    }
    if (widest > m_widest) {
        m_widest = widest;
        // The range changes outside the paint event: a scroll bar that appears resizes the
        // viewport.
        if (!m_rangePending) {
            // The flag keeps one queued call at a time however many paint events come before it
            // runs; updateHorizontalRange clears it.
            m_rangePending = true;
            QMetaObject::invokeMethod(
                this, [this] { updateHorizontalRange(); }, Qt::QueuedConnection);
        }
    }
}

void MessageLogView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // The scroll bar still has the range of the last layout here, so a view that was at the bottom
    // stays there at its new height.
    layoutLines(atBottom() ? INT_MAX : topIndex());
    updateHorizontalRange();
}

void MessageLogView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        const bool follow = atBottom();
        updateMetrics();
        // The old width was measured in the old font; the repaint measures the lines in sight
        // again.
        m_widest = 0;
        layoutLines(follow ? INT_MAX : topIndex());
        updateHorizontalRange();
        viewport()->update();
    }
}

void MessageLogView::keyPressEvent(QKeyEvent* event) {
    if (event == QKeySequence::Copy) {
        copy();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    // Home and End on the number pad carry the keypad modifier and should act like the others.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool plainOrControl = modifiers == Qt::NoModifier || modifiers == Qt::ControlModifier;
    if (plainOrControl && event->key() == Qt::Key_Home) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
        return;
    }
    if (plainOrControl && event->key() == Qt::Key_End) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
        return;
    }
    // Page and arrow keys scroll; every other key goes on to the window.
    QAbstractScrollArea::keyPressEvent(event);
}

void MessageLogView::mousePressEvent(QMouseEvent* event) {
    // Other buttons leave the selection as it is (the right one asks for the pop-up).
    if (event->button() != Qt::LeftButton || m_lines.empty())
        return;
    // numberAt needs at least one line, which the check for an empty log above ensures.
    const qint64 number = numberAt(event->position().toPoint().y());
    if ((event->modifiers() & Qt::ShiftModifier) && m_hasSelection) {
        // Shift moves only the cursor end; the anchor stays where the selection began.
        m_cursor = number;
    } else {
        m_hasSelection = true;
        m_anchor = number;
        m_cursor = number;
    }
    m_dragging = true;
    viewport()->update();
}

void MessageLogView::mouseMoveEvent(QMouseEvent* event) {
    if (!m_dragging || !(event->buttons() & Qt::LeftButton) || m_lines.empty())
        return;
    // Kept for dragScroll, which has no mouse event to tell it which edge the pointer is beyond.
    m_dragY = event->position().toPoint().y();
    extendSelectionTo(numberAt(m_dragY));
    if (m_dragY < 0 || m_dragY >= viewport()->height())
        m_dragTimer.start(DragScrollMs, this);
    else
        m_dragTimer.stop();
}

void MessageLogView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_dragging)
        return;
    m_dragging = false;
    m_dragTimer.stop();
    // The selection is published once, at the end of the drag, so the text is not built anew at
    // each mouse move.
    publishSelection();
}

// Any scrolling redraws the viewport, except while layoutLines adjusts the scroll bar: its callers
// decide about drawing themselves, which lets appendLines skip it.
void MessageLogView::scrollContentsBy(int, int) {
    if (!m_settling)
        viewport()->update();
}

void MessageLogView::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_dragTimer.timerId())
        dragScroll();
    else
        QAbstractScrollArea::timerEvent(event);
}

// Gives the number of the line at a viewport y, held to the first and last stored lines. The log
// must not be empty, or the clamp would have an upper bound below its lower one.
qint64 MessageLogView::numberAt(int y) const {
    const int offset = y - TopMargin;
    // Rows above the viewport count as well: a drag upwards reaches the lines scrolled out.
    const int row = offset >= 0 ? offset / m_lineHeight : -((-offset - 1) / m_lineHeight) - 1;
    const qint64 index = std::clamp<qint64>(static_cast<qint64>(topIndex()) + row, 0,
                                            static_cast<qint64>(m_lines.size()) - 1);
    return m_first + index;
}

int MessageLogView::rowsInSight() const {
    // Whole rows only: a height of 100 and a line height of 16 give 6 rows. At least 1, however
    // small the viewport is.
    return std::max(1, (viewport()->height() - TopMargin) / m_lineHeight);
}

int MessageLogView::topIndex() const {
    return verticalScrollBar()->value();
}

bool MessageLogView::atBottom() const {
    const QScrollBar* bar = verticalScrollBar();
    return bar->value() >= bar->maximum();
}

// Fits the scroll bar to the lines and the viewport height, then puts the line with index top
// first, as far as the range allows.
void MessageLogView::layoutLines(int top) {
    const int rows = rowsInSight();
    QScrollBar* bar = verticalScrollBar();
    // The previous value is put back at the end, so a nested call does not clear the flag for the
    // outer one.
    const bool settling = std::exchange(m_settling, true);
    bar->setPageStep(rows);
    // At the maximum the last line fills the last whole row: 100 lines and 20 rows give 80, which
    // shows indexes 80 to 99.
    bar->setRange(0, std::max(0, static_cast<int>(m_lines.size()) - rows));
    bar->setValue(std::clamp(top, 0, bar->maximum()));
    m_settling = settling;
}

void MessageLogView::dropOldest(std::size_t count) {
    if (count == 0)
        return;
    count = std::min(count, m_lines.size());
    m_lines.erase(m_lines.begin(), m_lines.begin() + static_cast<std::ptrdiff_t>(count));
    // Moving m_first by the count leaves the numbers of the remaining lines unchanged, so the
    // anchor and cursor need changing only if their own lines were dropped.
    m_first += static_cast<qint64>(count);
    if (!m_hasSelection)
        return;
    // A selection keeps what is left of it.
    if (std::max(m_anchor, m_cursor) < m_first) {
        dropSelection();
        return;
    }
    m_anchor = std::max(m_anchor, m_first);
    m_cursor = std::max(m_cursor, m_first);
}

void MessageLogView::dropSelection() {
    m_hasSelection = false;
    // A drag ends with its selection, so later mouse moves select nothing until the next press.
    m_dragging = false;
    m_dragTimer.stop();
}

// Moves the cursor end and scrolls just far enough to show it. With 10 rows and top 20, index 30
// sets the top to 21, which makes it the last whole row.
void MessageLogView::extendSelectionTo(qint64 number) {
    if (number == m_cursor)
        return;
    m_cursor = number;
    // The line the selection ends on comes into sight.
    const int index = static_cast<int>(m_cursor - m_first);
    const int top = topIndex();
    const int rows = rowsInSight();
    if (index < top)
        verticalScrollBar()->setValue(index);
    else if (index >= top + rows)
        verticalScrollBar()->setValue(index - rows + 1);
    viewport()->update();
}

void MessageLogView::dragScroll() {
    if (!m_dragging || m_lines.empty()) {
        m_dragTimer.stop();
        return;
    }
    // Each tick goes one line on from the cursor, held to the stored lines. At either end the
    // number no longer changes and extendSelectionTo returns at once.
    const qint64 last = m_first + static_cast<qint64>(m_lines.size()) - 1;
    if (m_dragY < 0)
        extendSelectionTo(std::max(m_first, m_cursor - 1));
    else if (m_dragY >= viewport()->height())
        extendSelectionTo(std::min(last, m_cursor + 1));
}

void MessageLogView::updateMetrics() {
    const QFontMetrics metrics(font());
    // Rows are found by dividing by this height, so it must not be 0.
    m_lineHeight = std::max(1, metrics.lineSpacing());
    m_ascent = metrics.ascent();
    // Fractional advances, so that rounding errors do not add up over a long line.
    const QFontMetricsF exact(font());
    for (std::size_t c = 0; c < m_latinAdvance.size(); ++c)
        m_latinAdvance[c] = exact.horizontalAdvance(QChar(static_cast<char16_t>(c)));
    m_kerningSlack = exact.averageCharWidth();
    horizontalScrollBar()->setSingleStep(
        std::max(1, HorizontalStepChars * metrics.averageCharWidth()));
}

int MessageLogView::textWidth(const QString& text) const {
    // Shaping a line again only to measure it would cost as much as drawing it.
    qreal width = m_kerningSlack;
    for (const QChar c : text) {
        // A tab or a character outside the table has no usable advance here, so the whole line is
        // measured by the font metrics instead.
        if (c.unicode() >= m_latinAdvance.size() || c == u'\t')
            return QFontMetrics(font()).horizontalAdvance(text);
        width += m_latinAdvance[c.unicode()];
    }
    return static_cast<int>(std::ceil(width));
}

void MessageLogView::updateHorizontalRange() {
    // Cleared first, so that a later paint event can queue another update.
    m_rangePending = false;
    QScrollBar* bar = horizontalScrollBar();
    const int page = viewport()->width();
    bar->setPageStep(std::max(1, page));
    // Both side margins count: a widest line of 500 in a viewport of 400 gives a maximum of 108.
    bar->setRange(0, std::max(0, m_widest + 2 * SideMargin - page));
}

void MessageLogView::publishSelection() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (m_hasSelection && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

} // namespace corvex
