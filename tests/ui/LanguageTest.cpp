// The language of the window's captions: the design texts by default, Chinese ones verbatim;
// English for every Chinese caption, hint and status-bar text under [Display] Language=en or
// the Options menu; the message log untouched either way.
#include "Language.h"
#include "MainWindow.h"

#include "Display.h"
#include "GaugeModel.h"
#include "MessageLog.h"
#include "MessageLogView.h"
#include "PortList.h"
#include "ProgramSettings.h"
#include "QtPrompt.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

using namespace corvex;

namespace {

// Chinese (and full-width) characters.
const QRegularExpression Chinese(QStringLiteral("[\\x{3000}-\\x{303F}\\x{4E00}-\\x{9FFF}"
                                                "\\x{FF00}-\\x{FFEF}]"));

// Every text the operator reads on the window and its dialogs, each as "object: what = text":
// window titles, button and label captions, group titles, page tabs, list entries, hints,
// menu and action texts.
QStringList Captions(QWidget* window) {
    QStringList texts;
    const auto add = [&texts](const QObject* o, const char* what, const QString& text) {
        if (!text.isEmpty())
            texts << QStringLiteral("%1: %2 = %3").arg(o->objectName(), QLatin1String(what), text);
    };
    QList<QObject*> objects{window};
    objects += window->findChildren<QObject*>();
    for (const QObject* o : objects) {
        if (const auto* w = qobject_cast<const QWidget*>(o)) {
            if (w->isWindow())
                add(o, "title", w->windowTitle());
            add(o, "hint", w->toolTip());
            add(o, "status tip", w->statusTip());
        }
        if (const auto* b = qobject_cast<const QAbstractButton*>(o))
            add(o, "text", b->text());
        if (const auto* l = qobject_cast<const QLabel*>(o))
            add(o, "text", l->text());
        if (const auto* e = qobject_cast<const QLineEdit*>(o))
            add(o, "placeholder", e->placeholderText());
        if (const auto* g = qobject_cast<const QGroupBox*>(o))
            add(o, "title", g->title());
        if (const auto* m = qobject_cast<const QMenu*>(o))
            add(o, "title", m->title());
        if (const auto* t = qobject_cast<const QTabWidget*>(o)) {
            for (int i = 0; i < t->count(); ++i) {
                add(o, "tab", t->tabText(i));
                add(o, "tab hint", t->tabToolTip(i));
            }
        }
        if (const auto* c = qobject_cast<const QComboBox*>(o)) {
            for (int i = 0; i < c->count(); ++i)
                add(o, "entry", c->itemText(i));
        }
        if (const auto* a = qobject_cast<const QAction*>(o)) {
            add(o, "text", a->text());
            add(o, "hint", a->toolTip());
            add(o, "status tip", a->statusTip());
        }
    }
    return texts;
}

QStringList ChineseOf(const QStringList& captions) {
    return captions.filter(Chinese);
}

class LanguageTest : public ::testing::Test {
protected:
    MessageLog log;
    corvex::Display display;
    PortList ports;
    std::array<GaugeModel, ChannelCount> gauges;
    std::unique_ptr<TProgramArmFrm> window;
    std::unique_ptr<QtPrompt> prompt;

    void SetUp() override {
        ASSERT_TRUE(InstallLanguage(QString()));
        ProgramSettings()->remove(QStringLiteral("Display"));
        window = std::make_unique<TProgramArmFrm>(
            log, display,
            std::array<GaugeModel*, ChannelCount>{&gauges[0], &gauges[1], &gauges[2], &gauges[3]},
            ports);
        // The offset dialog of the window's prompt belongs to the window.
        prompt = std::make_unique<QtPrompt>(window.get());
    }
    void TearDown() override {
        InstallLanguage(QString());
        ProgramSettings()->remove(QStringLiteral("Display"));
    }

    // The window once it has taken the language change.
    QStringList Shown() {
        QCoreApplication::sendPostedEvents();
        return Captions(window.get());
    }
    QAction* englishCaptions() {
        auto* a = window->findChild<QAction*>(QStringLiteral("EnglishCaptions1"));
        EXPECT_NE(a, nullptr);
        return a;
    }
};

TEST_F(LanguageTest, EveryChineseCaptionHasAnEnglishTextAndTheLogKeepsItsLines) {
    const QStringList design = Shown();
    // The design texts by default, verbatim.
    for (const QString& text : {QStringLiteral("SpdBtnEncyPrg: text = 启动烧写"),
                                QStringLiteral("CheckBoxSN: hint = 序列号只存储于Flash区域！"),
                                QStringLiteral("StatusPanel3: text = 联机计数：0"),
                                QStringLiteral("FormOfsAddr: title = 设置BIN文件偏移地址"),
                                QStringLiteral("Label1: text = 设置BIN文件偏移地址：         ")})
        EXPECT_TRUE(design.contains(text)) << text.toStdString();
    const QStringList chinese = ChineseOf(design);
    EXPECT_EQ(chinese.size(), 5) << chinese.join('\n').toStdString();
    log.InfoMsg(QStringLiteral("启动脱机烧写和加密/监控功能..........."));
    const QStringList logLines = log.lines();
    ASSERT_FALSE(englishCaptions()->isChecked());

    ASSERT_TRUE(InstallLanguage(QStringLiteral("en")));
    const QStringList english = Shown();
    EXPECT_EQ(ChineseOf(english), QStringList()) << "captions without an English text";
    // Only the Chinese captions changed, each into a text of its own.
    EXPECT_EQ(english.size(), design.size());
    for (const QString& text : design) {
        if (!chinese.contains(text)) {
            EXPECT_TRUE(english.contains(text)) << text.toStdString();
        }
    }
    for (const QString& text : {QStringLiteral("SpdBtnEncyPrg: text = Stand-alone"),
                                QStringLiteral("StatusPanel3: text = On-line count: 0")})
        EXPECT_TRUE(english.contains(text)) << text.toStdString();
    EXPECT_TRUE(englishCaptions()->isChecked());
    // The core's later status texts show as they are written.
    display.setStatusPanel(3, QStringLiteral("OnLine Counter: 5"));
    EXPECT_TRUE(Shown().contains(QStringLiteral("StatusPanel3: text = OnLine Counter: 5")));
    display.setStatusPanel(3, QStringLiteral("联机计数：0"));
    EXPECT_TRUE(Shown().contains(QStringLiteral("StatusPanel3: text = On-line count: 0")));

    // The message log and what it shows keep their texts.
    EXPECT_EQ(log.lines(), logLines);
    auto* memo = window->findChild<MessageLogView*>(QStringLiteral("InfoMemo"));
    ASSERT_NE(memo, nullptr);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return memo->toPlainText().contains(QStringLiteral("启动脱机烧写和加密")); }, 10000));

    // And back: every caption as designed.
    ASSERT_TRUE(InstallLanguage(QString()));
    EXPECT_EQ(Shown(), design);
}

TEST_F(LanguageTest, TheSettingAndTheOptionsMenuChooseTheLanguage) {
    const QStringList design = Shown();
    // Ticked in the Options menu: English now, and kept for the next start.
    englishCaptions()->trigger();
    EXPECT_EQ(ChineseOf(Shown()), QStringList());
    EXPECT_EQ(ProgramSettings()->value(QStringLiteral("Display/Language")).toString(), "en");
    EXPECT_EQ(LanguageFromSettings(), "en");
    englishCaptions()->trigger();
    EXPECT_EQ(Shown(), design);
    EXPECT_FALSE(ProgramSettings()->contains(QStringLiteral("Display/Language")));

    // What the program does at start with the settings file as an operator writes it.
    const struct {
        const char* setting;
        bool known;
        bool english;
    } cases[] = {
        {"en", true, true},
        {" EN ", true, true},
        {"", true, false},
        {"de", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        ProgramSettings()->setValue(QStringLiteral("Display/Language"),
                                    QString::fromLatin1(c.setting));
        EXPECT_EQ(InstallLanguage(LanguageFromSettings()), c.known);
        const QStringList shown = Shown();
        if (c.english)
            EXPECT_EQ(ChineseOf(shown), QStringList());
        else
            EXPECT_EQ(shown, design);
        EXPECT_EQ(englishCaptions()->isChecked(), c.english);
    }
}

} // namespace
