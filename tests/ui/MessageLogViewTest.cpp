// The message log view as the operator meets it, on a real shown widget: it keeps the newest
// lines and gives them back as a plain text edit would; it follows the newest line at the
// bottom and keeps the lines in sight when scrolled up while old ones are dropped; mouse and
// keys select whole lines and copy them; and what it paints shows the lines.
#include "MessageLogView.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QImage>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace corvex;

namespace {

constexpr int WaitBoundMs = 10000;

QStringList Numbered(int from, int to) {
    QStringList lines;
    for (int i = from; i < to; ++i)
        lines << QStringLiteral("> 09:30:01 Chip %1 : line %2").arg(i % 4 + 1).arg(i);
    return lines;
}

class ViewTest : public ::testing::Test {
protected:
    MessageLogView view;

    void showAndActivate() {
        view.resize(400, 200);
        view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        view.show();
        QApplication::setActiveWindow(&view);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    }

    QScrollBar* bar() const { return view.verticalScrollBar(); }
    QString topLine() const { return view.line(bar()->value()); }
    QPoint middleOf(int index) const { return view.lineRect(index).center(); }

    // Whether the screen shows what the view would draw now: the view asked for a repaint
    // wherever what it shows changed.
    bool screenIsCurrent() {
        const auto asShown = [this] {
            const QPixmap window = view.screen()->grabWindow(view.winId());
            return window.copy(view.viewport()->geometry())
                .toImage()
                .convertToFormat(QImage::Format_RGB32);
        };
        const QImage drawn =
            view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        return QTest::qWaitFor([&] { return asShown() == drawn; }, WaitBoundMs);
    }
};

TEST_F(ViewTest, KeepsTheNewestLinesAndGivesThemBackAsATextEditWould) {
    view.setLineLimit(5);
    view.appendLines(Numbered(0, 3));
    view.appendLines(Numbered(3, 7));
    EXPECT_EQ(view.lineCount(), 5);
    EXPECT_EQ(view.toPlainText(), Numbered(2, 7).join('\n'));
    // A batch longer than the limit, and a lower limit.
    view.appendLines(Numbered(7, 20));
    EXPECT_EQ(view.toPlainText(), Numbered(15, 20).join('\n'));
    view.setLineLimit(2);
    EXPECT_EQ(view.toPlainText(), Numbered(18, 20).join('\n'));
    view.clear();
    EXPECT_EQ(view.lineCount(), 0);
    EXPECT_EQ(view.toPlainText(), "");

    // Lines with breaks and odd spaces: the same text as the text edit the memo used to be.
    const QStringList odd{"plain",
                          "",
                          "tab\there",
                          QStringLiteral("non\u00a0breaking"),
                          "crlf\r\nlf\nend",
                          "cr\ronly",
                          QStringLiteral("para\u2029line\u2028sep"),
                          QStringLiteral("宋体 文字"),
                          "trailing\n"};
    QPlainTextEdit edit;
    edit.appendPlainText(odd.join('\n'));
    view.setLineLimit(100);
    view.appendLines(odd);
    EXPECT_EQ(view.toPlainText(), edit.toPlainText());
    EXPECT_EQ(view.lineCount(), view.toPlainText().count('\n') + 1);
    EXPECT_EQ(view.line(5), "lf");
}

TEST_F(ViewTest, FollowsTheBottomAndStaysPutWhenScrolledUp) {
    showAndActivate();
    view.setLineLimit(100);
    view.appendLines(Numbered(0, 60));
    ASSERT_GT(bar()->maximum(), 0);
    EXPECT_EQ(bar()->value(), bar()->maximum());
    EXPECT_TRUE(screenIsCurrent());
    view.appendLines(Numbered(60, 80));
    EXPECT_EQ(bar()->value(), bar()->maximum());
    EXPECT_EQ(view.line(view.lineCount() - 1), Numbered(79, 80).value(0));
    EXPECT_TRUE(screenIsCurrent());

    // Scrolled up, new lines and dropped old ones leave the lines in sight where they are.
    QTest::keyClick(&view, Qt::Key_PageUp);
    QTest::keyClick(&view, Qt::Key_PageUp);
    ASSERT_LT(bar()->value(), bar()->maximum());
    const QString top = topLine();
    view.appendLines(Numbered(80, 110)); // drops lines 0..9
    EXPECT_EQ(view.line(0), Numbered(10, 11).value(0));
    EXPECT_EQ(topLine(), top);
    EXPECT_LT(bar()->value(), bar()->maximum());
    EXPECT_TRUE(screenIsCurrent());

    // Home and Ctrl+Home go to the oldest line; lines dropped above it move it along.
    QTest::keyClick(&view, Qt::Key_Home);
    EXPECT_EQ(bar()->value(), 0);
    QTest::keyClick(&view, Qt::Key_End);
    EXPECT_EQ(bar()->value(), bar()->maximum());
    QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(bar()->value(), 0);
    view.appendLines(Numbered(110, 115));
    EXPECT_EQ(bar()->value(), 0);
    EXPECT_EQ(topLine(), Numbered(15, 16).value(0));
    EXPECT_TRUE(screenIsCurrent());

    // Back at the bottom, the view follows again, through trimming.
    QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
    view.appendLines(Numbered(115, 300));
    EXPECT_EQ(bar()->value(), bar()->maximum());
    EXPECT_EQ(view.line(view.lineCount() - 1), Numbered(299, 300).value(0));
    EXPECT_TRUE(screenIsCurrent());
}

TEST_F(ViewTest, MouseAndKeysSelectWholeLinesAndCopyThem) {
    showAndActivate();
    view.appendLines(Numbered(0, 8));
    ASSERT_FALSE(view.hasSelection());
    QGuiApplication::clipboard()->setText("before");

    // Press on one line, drag to another: both and those between.
    QWidget* port = view.viewport();
    QTest::mousePress(port, Qt::LeftButton, {}, middleOf(5));
    EXPECT_TRUE(view.hasFocus());
    QTest::mouseMove(port, middleOf(2));
    QTest::mouseRelease(port, Qt::LeftButton, {}, middleOf(2));
    QTest::keySequence(&view, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), Numbered(2, 6).join('\n'));

    // Shift+click moves the end of the selection; a plain click selects one line.
    QTest::mouseClick(port, Qt::LeftButton, Qt::ShiftModifier, middleOf(7));
    QTest::keySequence(&view, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), Numbered(5, 8).join('\n'));
    QTest::mouseClick(port, Qt::LeftButton, {}, middleOf(1));
    QTest::keySequence(&view, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), Numbered(1, 2).join('\n'));

    // A selection keeps what is left of it when its first lines are dropped.
    view.setLineLimit(8);
    QTest::mouseClick(port, Qt::LeftButton, Qt::ShiftModifier, middleOf(3));
    view.appendLines(Numbered(8, 10));
    QTest::keySequence(&view, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), Numbered(2, 4).join('\n'));

    // Ctrl+A takes everything, as the text edit's plain text has it.
    view.appendLines({QStringLiteral("non\u00a0breaking")});
    QTest::keySequence(&view, QKeySequence::SelectAll);
    QTest::keySequence(&view, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), view.toPlainText());
    EXPECT_TRUE(view.toPlainText().endsWith("non breaking"));

    // The right button leaves the selection alone and asks for the window's pop-up, at a point
    // of the viewport.
    view.setContextMenuPolicy(Qt::CustomContextMenu);
    QSignalSpy asked(&view, &QWidget::customContextMenuRequested);
    QTest::mouseClick(port, Qt::RightButton, {}, middleOf(4));
    QContextMenuEvent menu(QContextMenuEvent::Mouse, middleOf(4), port->mapToGlobal(middleOf(4)));
    QApplication::sendEvent(port, &menu);
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(asked.at(0).at(0).toPoint(), middleOf(4));
    QTest::keySequence(&view, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), view.toPlainText());

    // Typing changes nothing: the log is read-only.
    const QString text = view.toPlainText();
    QTest::keyClicks(&view, "typed");
    QTest::keyClick(&view, Qt::Key_Delete);
    QTest::keyClick(&view, Qt::Key_Backspace);
    EXPECT_EQ(view.toPlainText(), text);
}

TEST_F(ViewTest, PaintsTheLinesInSightInTheTextAndHighlightColours) {
    QPalette colours = view.palette();
    colours.setColor(QPalette::Base, Qt::white);
    colours.setColor(QPalette::Text, Qt::blue);
    colours.setColor(QPalette::Highlight, Qt::red);
    colours.setColor(QPalette::HighlightedText, Qt::white);
    view.setPalette(colours);
    showAndActivate();

    // Pixels of the colour, within the rows of line index (the viewport's own coordinates).
    const auto count = [&](const QImage& image, int index, bool (*match)(QColor)) {
        const QRect row = view.lineRect(index).intersected(view.viewport()->rect());
        int n = 0;
        for (int y = row.top(); y <= row.bottom(); ++y)
            for (int x = row.left(); x <= row.right(); ++x)
                n += match(image.pixelColor(x, y)) ? 1 : 0;
        return n;
    };
    const auto blue = [](QColor c) { return c.blue() > 150 && c.red() < 100 && c.green() < 100; };
    const auto red = [](QColor c) { return c.red() > 200 && c.green() < 50 && c.blue() < 50; };
    const auto grab = [&] { return view.viewport()->grab().toImage(); };

    EXPECT_EQ(count(grab(), 0, blue), 0);
    view.appendLines({"> 09:30:01 Chip 2 : Do Main Flash Programming....", "",
                      "> 09:30:01 Chip 3 : OK=1234, NG=5."});
    QImage image = grab();
    EXPECT_GT(count(image, 0, blue), 20);
    EXPECT_EQ(count(image, 1, blue), 0);
    EXPECT_GT(count(image, 2, blue), 20);
    EXPECT_EQ(count(image, 2, red), 0);

    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, middleOf(2));
    image = grab();
    EXPECT_GT(count(image, 2, red), view.viewport()->width());
    EXPECT_EQ(count(image, 2, blue), 0);
    EXPECT_EQ(count(image, 0, red), 0);

    // A line wider than the view, once drawn, can be scrolled to its end (no wrapping).
    const QString wide = QString("> 09:30:01 Chip 4 : AVAVAV WAWA ").repeated(12);
    const QString wideCjk = QStringLiteral("宋体文字，联机计数：").repeated(30);
    for (const QString& line : {wide, wideCjk}) {
        view.appendLines({line});
        QScrollBar* across = view.horizontalScrollBar();
        const int needed = view.fontMetrics().horizontalAdvance(line) - view.viewport()->width();
        EXPECT_TRUE(QTest::qWaitFor([&] { return across->maximum() >= needed; }, WaitBoundMs))
            << across->maximum() << " < " << needed;
    }
}

} // namespace
