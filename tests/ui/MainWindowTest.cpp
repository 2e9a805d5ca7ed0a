// The main window as the operator meets it: every control with its name, caption, default and
// enabled state; the commands that buttons, menus and keys send; the key preview; the settings
// handlers with their log lines; setting controls by name; the mirrors of the core's models.
#include "MainWindow.h"

#include "Display.h"
#include "FakePrompt.h"
#include "GaugeBar.h"
#include "GaugeModel.h"
#include "MessageLog.h"
#include "MessageLogView.h"
#include "PortList.h"
#include "SetupValues.h"
#include "SpinEdit.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>
#include <memory>

using namespace corvex;

namespace corvex {
// Stands in namespace corvex so that googletest finds it by argument-dependent lookup when it
// prints a WindowCommand. Lists of commands are printed element by element through it, so a failed
// comparison names the numbers sent instead of dumping raw bytes.
void PrintTo(WindowCommand c, std::ostream* os) {
    *os << "WindowCommand(" << static_cast<int>(c) << ")";
}
} // namespace corvex

namespace {

// Has to agree with the clock that SetUp gives the log, QTime(13, 36, 12). line() builds the
// expected log lines from this text, so changing one without the other breaks the log comparisons.
const QString Time = QStringLiteral("13:36:12");
// Generous bound for what the window shows a moment after the core changed it.
constexpr int WaitBoundMs = 10000;

// Builds one window on models of its own for each test; googletest makes a new fixture object
// every time, so no ticked box or log line carries over. The window is declared after the models,
// prompt and setup values it is given, and members are destroyed in reverse order, so it goes
// before they do.
class WindowTest : public ::testing::Test {
protected:
    MessageLog log;
    corvex::Display display;
    PortList ports;
    std::array<GaugeModel, ChannelCount> gauges;
    FakePrompt prompt;
    SetupValues setup = SetupValues::StartValues();
    std::unique_ptr<TProgramArmFrm> window;
    // Filled by the connection made in SetUp, in the order the signals arrive. Tests clear it just
    // before an action and then compare the whole list with one entry, which catches a missing
    // command, a wrong one and a command sent twice.
    QList<WindowCommand> commands;

    void SetUp() override {
        // The clock and locale are fixed before the window exists and before anything is logged,
        // so the expected lines depend neither on the time of the run nor on the regional settings
        // of the machine.
        log.setClock([] { return QDateTime(QDate(2021, 3, 3), QTime(13, 36, 12)); });
        log.setLocale(QLocale(QLocale::German, QLocale::Germany));
        window = std::make_unique<TProgramArmFrm>(
            log, display,
            std::array<GaugeModel*, ChannelCount>{&gauges[0], &gauges[1], &gauges[2], &gauges[3]},
            ports);
        // With the fake in place, conversion errors land in prompt.errors, where the tests read
        // them. The window is handed the addresses of fixture members here and on the next line,
        // so both must live as long as it does.
        window->setPrompt(&prompt);
        window->setSetupValues(&setup);
        QObject::connect(window.get(), &TProgramArmFrm::commandRequested,
                         [this](WindowCommand c) { commands << c; });
    }

    // Reports a missing or wrongly typed child by name and then still returns null, because the
    // ASSERT macros cannot be used in a function that returns a value. A caller that must stop at
    // a missing widget asserts on the result itself.
    template <class T> T* child(const QString& name) {
        T* w = window->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name.toStdString();
        return w;
    }

    // Finds the caption through the buddy link, since an edit or list has no caption of its own.
    // Returns an empty string when no label has the widget as its buddy, which is what the
    // SpinEditNum row of the table expects.
    QString labelFor(QWidget* w) {
        for (QLabel* label : window->findChildren<QLabel*>())
            if (label->buddy() == w)
                return label->text();
        return {};
    }

    // What the operator reads as the control's caption and its current value.
    std::pair<QString, QString> describe(QWidget* w) {
        // A radio group counts as one control: its title is the caption and the text of the
        // checked button is the value, so RadioGpVolt gives "I/F Voltage" and "5.0V". Searching
        // direct children keeps buttons of nested groups out. A group without radio buttons, such
        // as GroupBox2, gives an empty value.
        if (auto* group = qobject_cast<QGroupBox*>(w)) {
            QString chosen;
            for (QRadioButton* r :
                 group->findChildren<QRadioButton*>(QString(), Qt::FindDirectChildrenOnly))
                if (r->isChecked())
                    chosen = r->text();
            return {group->title(), chosen};
        }
        // A button that cannot be checked reports isChecked() as false, which is why plain push
        // buttons such as BitBtnFresh have the value "0" in the table.
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            return {button->text(), button->isChecked() ? "1" : "0"};
        if (auto* list = qobject_cast<QComboBox*>(w))
            return {labelFor(w), list->currentText()};
        if (auto* spin = qobject_cast<SpinEdit*>(w))
            return {labelFor(w), QString::number(spin->Value())};
        if (auto* edit = qobject_cast<QLineEdit*>(w))
            return {labelFor(w), edit->text()};
        if (auto* label = qobject_cast<QLabel*>(w))
            return {label->text(), {}};
        if (auto* gauge = qobject_cast<GaugeBar*>(w))
            return {{}, QString::number(gauge->percent())};
        // Tab widgets, tables, the status bar, plain pages and the log view end up here with two
        // empty texts. For those rows the table really tests the class, the enabled state and the
        // hidden flag.
        return {};
    }

    // Focus and shortcuts depend on the active window, so the key tests call this first. A failed
    // ASSERT leaves this helper and marks the test as failed, but the calling test goes on with
    // its next line.
    void showAndActivate() {
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // Types one key into the control with the focus. The release comes after the event loop
    // has run, as it does when a person presses a key.
    void typeInto(QWidget* w, Qt::Key key) {
        // The focus is confirmed before the key goes out. A control on a page that is not in front
        // cannot take it, and the test would then be about some other widget.
        w->setFocus();
        QApplication::processEvents();
        ASSERT_EQ(window->focusWidget(), w);
        QTest::keyPress(w, key);
        QApplication::processEvents();
        // The press may have moved the focus, so the release goes to whichever widget has it now.
        // For Space on a check box this matters: Qt toggles the box on the release, so sending
        // that to the old widget would toggle it although a real keyboard would not.
        QTest::keyRelease(QApplication::focusWidget() ? QApplication::focusWidget() : w, key);
        QApplication::processEvents();
    }

    // Gives the form of a stamped log line: line("5V Vout is selected!") is "> 13:36:12 5V Vout is
    // selected!". Lines logged with PlainLine have no such prefix and are compared as they are.
    QString line(const QString& text) const { return "> " + Time + " " + text; }
};

} // namespace

TEST_F(WindowTest, WindowFrame) {
    EXPECT_EQ(window->objectName(), "ProgramArmFrm");
    EXPECT_EQ(window->windowTitle(), "Corvex718KLT Programmer Wizard");
    // Equal minimum and maximum sizes leave the window manager nothing to resize.
    EXPECT_EQ(window->minimumSize(), window->maximumSize()); // fixed size
    EXPECT_EQ(window->width(), 825);
    // The 570 pixels are the window without its menu bar. The bar's height depends on style and
    // font, so its size hint is taken off rather than included in a fixed total.
    EXPECT_EQ(window->height() - window->menuBar()->sizeHint().height(), 570);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(window->font().pixelSize(), 11);
    EXPECT_EQ(child<QWidget>("Panel1")->height(), 35);
}

namespace {

// One control in its state right after the window is built. The className is the name in Qt's
// meta-object, so classes of this program carry their namespace, as in "corvex::SpinEdit". The
// caption and value are in the form describe() returns.
struct ControlRow {
    const char* name;
    const char* className;
    QString caption;
    QString value;
    bool enabled;
    bool hidden;
};

const ControlRow ControlRows[] = {
    {"MCUNameEdit", "QComboBox", "Chip Type: ", "SQ7617", true, false},
    {"DevButton", "QPushButton", "...", "0", true, true},
    {"ChkBoxEep", "QCheckBox", "Program EEP Data", "0", true, false},
    {"ComBoxProt", "QComboBox", "Chip Protection:   ", "No Protection", true, false},
    {"ComBoxPSW", "QComboBox", "Chip Password:   ", "No Password Used", true, false},
    {"EditPSW", "QLineEdit", "Password:  ", "", true, false},
    {"ChkBoxAuDT", "QCheckBox", "Auto-Chip Detect", "0", true, false},
    {"SpinEditInTm", "corvex::SpinEdit", "Chip In-Time(ms):  ", "510", true, false},
    {"SpinEditOuTim", "corvex::SpinEdit", "Chip Off-Time(ms):  ", "510", true, false},
    {"SpinEditPwr", "corvex::SpinEdit", "Power On Time (ms):  ", "100", true, false},
    {"ChkBoxShutPow", "QCheckBox", "Shut VO after programming", "1", true, false},
    {"ChkBoxStrChip", "QCheckBox", "Run chip after programming", "0", true, false},
    {"CheckBoxRst", "QCheckBox", "Out Reset After Programmed", "1", true, false},
    {"RadioGpVolt", "QGroupBox", "I/F Voltage", "5.0V", true, false},
    {"RadioGpVolt0", "QRadioButton", "3.3V", "0", true, false},
    {"RadioGpVolt1", "QRadioButton", "5.0V", "1", true, false},
    {"CheckBoxSN", "QCheckBox", "Enable S/N function", "0", true, false},
    {"SNEdit", "QLineEdit", "S/N Initial: ", "0x00000000", false, false},
    {"EditSNHW", "QLineEdit", "S/N H/W: ", "0x00000000", false, false},
    {"GainEdit", "QLineEdit", "S/N Gain: ", "0x01", false, false},
    {"AddrEdit", "QLineEdit", "S/N Addr: ", "0x0000FFF0", false, false},
    {"ChkBoxSNLen", "QCheckBox", "SN 8-Bytes Length", "0", false, false},
    {"ChkBoxPCSN", "QCheckBox", "Enable On-Line S/N", "0", false, false},
    {"ChkBoxSNDP", "QCheckBox", "S/N Decimal Display", "0", true, false},
    {"SNOrderChk", "QCheckBox", "S/N Big Endian", "0", true, false},
    {"CheckBoxCtrl", "QCheckBox", "Enable Number Control ", "0", true, false},
    {"SpinEditNum", "corvex::SpinEdit", "", "0", false, false},
    {"ComboBoxCOM", "QComboBox", "Select Device: ", "Select COM......", true, false},
    {"BitBtnFresh", "QPushButton", "Fresh Device", "0", true, false},
    {"BitBtnFindCOM", "QPushButton", "Find Device", "0", true, false},
    {"InfoPanel", "QLabel", "Device = ??????", "", true, false},
    {"InfoMemo", "corvex::MessageLogView", "", "", true, false},
    {"Gauge1", "corvex::GaugeBar", "", "0", false, false},
    {"Gauge2", "corvex::GaugeBar", "", "0", false, false},
    {"Gauge3", "corvex::GaugeBar", "", "0", false, false},
    {"Gauge4", "corvex::GaugeBar", "", "0", false, false},
    {"ProductEdit", "QLineEdit", "", "", true, true},
    {"GroupBox2", "QGroupBox", "", "", true, false},
    {"GroupBox4", "QGroupBox", "", "", true, false},
    {"ViewPageCtrl", "QTabWidget", "", "", true, false},
    {"PageControl1", "QTabWidget", "", "", true, false},
    {"TabSheetChip", "QWidget", "", "", true, false},
    {"HexViewer", "QTableView", "", "", true, false},
    {"EEPView", "QTableView", "", "", true, false},
    {"StatusBar1", "QStatusBar", "", "", true, false},
};

} // namespace

// The lookup goes through plain QWidget so that a control of the wrong type is reported as a wrong
// class name, not as missing. A control that is not found at all ends the whole test, because the
// checks after it would use a null pointer.
TEST_F(WindowTest, EveryControlWithItsCaptionDefaultAndEnabledState) {
    for (const ControlRow& row : ControlRows) {
        SCOPED_TRACE(row.name);
        auto* w = window->findChild<QWidget*>(row.name);
        ASSERT_NE(w, nullptr);
        // Both sides are C strings, so the comparison has to be by content; EXPECT_EQ would
        // compare the two pointers.
        EXPECT_STREQ(w->metaObject()->className(), row.className);
        const auto [caption, value] = describe(w);
        EXPECT_EQ(caption, row.caption);
        EXPECT_EQ(value, row.value);
        // isEnabled() also takes the parents into account, so a disabled group or page would show
        // up here in its children as well.
        EXPECT_EQ(w->isEnabled(), row.enabled);
        // isHidden() tells whether the control itself was hidden. isVisible() would be false for
        // all rows, since this test does not show the window, and controls on a page behind
        // another tab must still count as not hidden.
        EXPECT_EQ(w->isHidden(), row.hidden);
    }
}

TEST_F(WindowTest, ListsLimitsAndLooks) {
    auto items = [](QComboBox* list) {
        QStringList l;
        for (int i = 0; i < list->count(); ++i)
            l << list->itemText(i);
        return l;
    };
    EXPECT_EQ(items(child<QComboBox>("MCUNameEdit")), QStringList{"SQ7617"});
    EXPECT_EQ(items(child<QComboBox>("ComBoxProt")),
              (QStringList{"No Protection", "Disable OCD", "Disable BL", "OCD Protection",
                           "BL Protection"}));
    EXPECT_EQ(items(child<QComboBox>("ComBoxPSW")),
              (QStringList{"No Password Used", "OCD Password used", "BL Password Used"}));

    auto* psw = child<QLineEdit>("EditPSW");
    EXPECT_EQ(psw->echoMode(), QLineEdit::Password);
    EXPECT_EQ(psw->maxLength(), 16);
    // Ten characters hold the widest 32-bit value in both notations: "0xFFFFFFFF" and "4294967295"
    // are ten characters each. The gain edit's four characters just hold its default, "0x01".
    EXPECT_EQ(child<QLineEdit>("SNEdit")->maxLength(), 10);
    EXPECT_EQ(child<QLineEdit>("EditSNHW")->maxLength(), 10);
    EXPECT_EQ(child<QLineEdit>("GainEdit")->maxLength(), 4);
    EXPECT_EQ(child<QLineEdit>("AddrEdit")->maxLength(), 10);
    EXPECT_EQ(child<QCheckBox>("CheckBoxSN")->toolTip(), "序列号只存储于Flash区域！");

    // The arrows move by the step, so SpinEditInTm goes from its default of 510 to 540 or 480. The
    // same limits come back in the error texts of SetControlByName, as in "expected a number from
    // 10 to 1000" for SpinEditPwr.
    const struct {
        const char* name;
        int min, max, step;
    } spins[] = {{"SpinEditInTm", 300, 1500, 30},
                 {"SpinEditOuTim", 300, 2000, 30},
                 {"SpinEditPwr", 10, 1000, 10},
                 {"SpinEditNum", 0, 999'999'999, 100}};
    for (const auto& s : spins) {
        auto* spin = child<SpinEdit>(s.name);
        EXPECT_EQ(spin->minimum(), s.min) << s.name;
        EXPECT_EQ(spin->maximum(), s.max) << s.name;
        EXPECT_EQ(spin->singleStep(), s.step) << s.name;
    }
    EXPECT_EQ(child<SpinEdit>("SpinEditNum")->maxTypedLength(), 8);

    auto* pages = child<QTabWidget>("ViewPageCtrl");
    ASSERT_EQ(pages->count(), 4);
    EXPECT_EQ(pages->tabText(0), "Chip Setup");
    EXPECT_EQ(pages->tabText(1), "Main Data");
    EXPECT_EQ(pages->tabText(2), "EEP Data");
    EXPECT_EQ(pages->tabText(3), "Production");
    EXPECT_EQ(pages->currentIndex(), 0);
    EXPECT_EQ(pages->widget(0)->objectName(), "TabSheetChip");
    EXPECT_EQ(pages->widget(1)->objectName(), "TabSheetFlash");
    EXPECT_EQ(pages->widget(2)->objectName(), "TabSheetEep");
    EXPECT_EQ(pages->widget(3)->objectName(), "TabSheetProduction");
    // The inner tabs open on the second page, "Signal Setup", while the outer ones open on the
    // first. The two start pages are independent, so both are pinned.
    auto* inner = child<QTabWidget>("PageControl1");
    ASSERT_EQ(inner->count(), 2);
    EXPECT_EQ(inner->tabText(0), "Set SN/Numb");
    EXPECT_EQ(inner->tabText(1), "Signal Setup");
    EXPECT_EQ(inner->currentIndex(), 1);

    auto* com = child<QComboBox>("ComboBoxCOM");
    EXPECT_TRUE(com->font().bold());
    auto* info = child<QLabel>("InfoPanel");
    EXPECT_TRUE(info->font().bold());
    EXPECT_EQ(info->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    auto* memo = child<MessageLogView>("InfoMemo");
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(memo->font().pixelSize(), 12);
    // This reads the family that was asked for, not the font the system found for it, so the check
    // also holds on a machine without that font. value(0) gives an empty string for an empty list
    // instead of reading past its end.
    EXPECT_EQ(memo->font().families().value(0), "宋体");
    EXPECT_EQ(memo->palette().color(QPalette::Text), QColor(0, 0, 255));

    // The index is the number in the widget's name, StatusPanel0 to StatusPanel3; panel 2 starts
    // empty. The Chinese text is the design caption, so a test in the same process that installs
    // another language has to set it back, as LanguageTest does in its TearDown.
    const QString panelTexts[] = {"AccSum:", "CRCSum:", "", "联机计数：0"};
    const int panelWidths[] = {100, 100, 400, 50};
    for (int i = 0; i < 4; ++i) {
        auto* panel = child<QLabel>(QStringLiteral("StatusPanel%1").arg(i));
        EXPECT_EQ(panel->text(), panelTexts[i]);
        EXPECT_EQ(panel->minimumWidth(), panelWidths[i]);
    }
}

TEST_F(WindowTest, HexViewsTakeTheirModelsWithFixedColumns) {
    for (const char* name : {"HexViewer", "EEPView"}) {
        auto* view = child<QTableView>(name);
        EXPECT_EQ(view->editTriggers(), QAbstractItemView::NoEditTriggers) << name;
        EXPECT_EQ(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff) << name;
        EXPECT_EQ(view->verticalHeader()->defaultSectionSize(), 20) << name;
    }
    // The views have 18 columns: column 0 is 70 wide, column 17 is 130, and columns 1 and 16 stand
    // for the run between them at 25. Header sections exist once a model supplies columns, so the
    // widths are read after setViewModels.
    QStandardItemModel main(4, 18), eep(2, 18);
    window->setViewModels(&main, &eep);
    for (QTableView* view : {window->hexViewer(), window->eepView()}) {
        EXPECT_EQ(view->columnWidth(0), 70);
        EXPECT_EQ(view->columnWidth(1), 25);
        EXPECT_EQ(view->columnWidth(16), 25);
        EXPECT_EQ(view->columnWidth(17), 130);
    }
    // A model that is reset keeps the widths.
    eep.clear();
    // clear() drops the columns along with the rows, so the header has to build its sections anew
    // here. The check that follows therefore proves that the widths are applied again, not just
    // left alone.
    eep.setColumnCount(18);
    EXPECT_EQ(window->eepView()->columnWidth(17), 130);
    EXPECT_EQ(child<QMenu>("PopupMenuEEP")->actions().size(), 2);
}

namespace {

// The caption keeps its "&", which marks the letter that presses the button together with Alt. An
// empty hint means the button must have no tool tip.
struct ButtonRow {
    const char* name;
    QString caption;
    QString hint;
    WindowCommand command;
};

const ButtonRow ButtonRows[] = {
    {"SpdBtnExit", "Exit", "Exit Application", WindowCommand::Exit},
    {"SpdBtnOpen", "&Load", "Load Object File", WindowCommand::Load},
    {"SpdBtnLD2", "&Load More", "Load More Object File", WindowCommand::LoadMore},
    {"SpdBtnDownLoad", "&Download", "Download all data and setup to programmer",
     WindowCommand::Download},
    {"SpeedButtonRD", "&Read", "Read data from chip", WindowCommand::Read},
    {"SpdBtnEncyPrg", "启动烧写", "", WindowCommand::StandAlone},
    {"AutoSpdBtn", "&Auto", "Auto Programming (Blank,Erase,Programing, Verify and Lock if enabled)",
     WindowCommand::Auto},
    {"SpdBtnBlank", "&Blank", "Chip Blank Check", WindowCommand::Blank},
    {"SpdBtnErase", "&Erase", "Chip erase", WindowCommand::Erase},
    {"SpdBtnProg", "&Prog", "Chip Programming", WindowCommand::Prog},
    {"SpdBtnVerify", "&Verify", "Chip verify and write lock data", WindowCommand::Verify},
    {"BitBtnFresh", "Fresh Device", "", WindowCommand::Fresh},
    {"BitBtnFindCOM", "Find Device", "", WindowCommand::FindDevice},
};

// An empty key sequence means the item must have no shortcut. An item without a command is checked
// for its text, shortcut and visibility but is not triggered by the tests that walk this table.
struct MenuRow {
    const char* name;
    QString text;
    QKeySequence shortcut;
    bool visible;
    std::optional<WindowCommand> command;
};

// Two items may send the same command, as LoadEepData1 and LoadEEPDataFmFile do with LoadEep. Such
// pairs need different object names, because the lookup goes by name, and no more than one of them
// may carry a shortcut.
const MenuRow MenuRows[] = {
    {"Execute1", "&Load File", QKeySequence("Ctrl+L"), true, WindowCommand::Load},
    {"SaveFile1", "&Save File", QKeySequence("Ctrl+S"), true, WindowCommand::SaveFile},
    {"LoadEepData1", "Load EEP Data", {}, true, WindowCommand::LoadEep},
    {"SaveEepData1", "Save EEP Data", {}, true, WindowCommand::SaveEep},
    {"Exit1", "E&xit", QKeySequence("Ctrl+X"), true, WindowCommand::Exit},
    {"AutoProgram1", "&Auto Program", QKeySequence("F5"), true, WindowCommand::Auto},
    {"Download1", "&Download", QKeySequence("F4"), true, WindowCommand::Download},
    {"ChipBlankCheck1", "&Blank Check", QKeySequence("F6"), true, WindowCommand::Blank},
    {"EraseChip1", "&Erase Chip", QKeySequence("F7"), true, WindowCommand::Erase},
    {"Programming1", "&Programming", QKeySequence("F8"), true, WindowCommand::Prog},
    {"VeriufyDownload1", "&Verification", QKeySequence("F9"), true, WindowCommand::Verify},
    {"ProtectChip1", "Protect Chip (Config)", {}, false, WindowCommand::ProtectChip},
    {"ReadFlash1", "&Read Chip Memory", QKeySequence("Ctrl+R"), true, WindowCommand::Read},
    {"ReadChipInfoMemory1", "Read Chip Info Memory", {}, true, WindowCommand::ReadInfo},
    {"ReadChipEepData1", "Read EEP Data", {}, true, WindowCommand::ReadEep},
    {"WriteChipEepData1", "Write EEP Data", {}, true, WindowCommand::WriteEep},
    {"VerifyChipEEPData1", "Verify EEP Data", {}, true, WindowCommand::VerifyEep},
    {"LoadEEPDataFmFile", "Load EEP Data form File", {}, true, WindowCommand::LoadEep},
    {"SaveEEpDatatoFile1", "Save EEP Data to File", {}, true, WindowCommand::SaveEep},
    {"OpenJob1", "&Open Job...", QKeySequence("Ctrl+O"), true, WindowCommand::OpenJob},
    {"SaveJob1", "&Save Job...", QKeySequence("Ctrl+Shift+S"), true, WindowCommand::SaveJob},
    {"SaveJobLocked1", "Save Job &Locked...", QKeySequence("Ctrl+Shift+L"), true,
     WindowCommand::SaveJobLocked},
    {"About1", "About", {}, true, std::nullopt},
    {"ClearInformation1", "Clear Information", {}, true, std::nullopt},
};

} // namespace

TEST_F(WindowTest, ToolbarButtonsSendTheirCommands) {
    for (const ButtonRow& row : ButtonRows) {
        SCOPED_TRACE(row.name);
        auto* button = child<QAbstractButton>(row.name);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), row.caption);
        EXPECT_EQ(button->toolTip(), row.hint);
        // The window is not shown in this test, so isVisible() is false and the result rests on
        // isHidden(): the button must not have been hidden on purpose.
        EXPECT_TRUE(button->isVisible() || !button->isHidden());
        // Clearing before each click ties the one recorded command to this row. Exit can stand
        // first in the table because here it is just a recorded signal; the window stays and the
        // later buttons still work.
        commands.clear();
        button->click();
        EXPECT_EQ(commands, QList<WindowCommand>{row.command});
    }
}

TEST_F(WindowTest, MenuItemsWithShortcutsSendTheirCommands) {
    QStringList menus;
    for (QAction* a : window->menuBar()->actions())
        menus << a->text();
    EXPECT_EQ(menus, (QStringList{"&File", "&Command", "&Job", "&Help"}));
    EXPECT_EQ(window->menuBar()->objectName(), "MainMenu1");

    for (const MenuRow& row : MenuRows) {
        SCOPED_TRACE(row.name);
        auto* action = window->findChild<QAction*>(row.name);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->text(), row.text);
        EXPECT_EQ(action->shortcut(), row.shortcut);
        EXPECT_EQ(action->isVisible(), row.visible);
        // Skips About1 and ClearInformation1. What the second one does is covered by
        // ClearInformationEmptiesTheLog.
        if (!row.command)
            continue;
        commands.clear();
        // Triggering goes past visibility: ProtectChip1 is hidden from the menu, yet its action
        // must still send ProtectChip.
        action->trigger();
        EXPECT_EQ(commands, QList<WindowCommand>{*row.command});
    }
    // The File and Command menus in the order the operator sees them.
    QStringList command;
    // A visible separator is written "-" and a hidden one "(-)". The one before the hidden
    // ProtectChip1 is hidden too, so the operator does not see two separator lines in a row there.
    for (QAction* a : child<QMenu>("Command1")->actions())
        command << (a->isSeparator() ? (a->isVisible() ? "-" : "(-)") : a->objectName());
    EXPECT_EQ(command,
              (QStringList{"AutoProgram1", "-", "Download1", "ChipBlankCheck1", "EraseChip1",
                           "Programming1", "VeriufyDownload1", "(-)", "ProtectChip1", "-",
                           "ReadFlash1", "ReadChipInfoMemory1", "-", "ReadChipEepData1",
                           "WriteChipEepData1", "VerifyChipEEPData1"}));
    QStringList file;
    // ExportRecords1 appears here but not in MenuRows, because it has a signal of its own instead
    // of a window command.
    for (QAction* a : child<QMenu>("File1")->actions())
        file << (a->isSeparator() ? "-" : a->objectName());
    EXPECT_EQ(file, (QStringList{"Execute1", "SaveFile1", "-", "LoadEepData1", "SaveEepData1", "-",
                                 "ExportRecords1", "-", "Exit1"}));
    QStringList job;
    for (QAction* a : child<QMenu>("Job1")->actions())
        job << (a->isSeparator() ? "-" : a->objectName());
    EXPECT_EQ(job, (QStringList{"OpenJob1", "SaveJob1", "SaveJobLocked1", "-", "UnlockJob1",
                                "CloseJob1", "-", "JobSigners1"}));
    // The signers of a job are shown once one is open.
    EXPECT_FALSE(child<QAction>("JobSigners1")->isVisible());
    // Unlock and Close Job wait for a job; no two commands share a shortcut.
    EXPECT_FALSE(child<QAction>("UnlockJob1")->isEnabled());
    EXPECT_FALSE(child<QAction>("CloseJob1")->isEnabled());
    EXPECT_EQ(child<QAction>("UnlockJob1")->shortcut(), QKeySequence("Ctrl+U"));
    EXPECT_EQ(child<QAction>("CloseJob1")->shortcut(), QKeySequence("Ctrl+W"));
    // Maps each shortcut to the first action found with it, so a clash can name both owners. Qt
    // treats a key shared by two active actions as ambiguous and triggers neither, which would
    // make both commands unreachable by that key.
    QMap<QKeySequence, QString> owners;
    for (QAction* a : window->findChildren<QAction*>()) {
        // Without this skip, all actions that have no shortcut would look like owners of the same
        // empty one.
        if (a->shortcut().isEmpty())
            continue;
        EXPECT_FALSE(owners.contains(a->shortcut())) << a->objectName().toStdString() << " and "
                                                     << owners.value(a->shortcut()).toStdString();
        owners.insert(a->shortcut(), a->objectName());
    }
}

// Every shortcut, pressed as a key with the focus in a control, sends its own command and no
// other. Unlock and Close Job are enabled here as an open job enables them.
TEST_F(WindowTest, EveryShortcutKeySendsItsOwnCommand) {
    showAndActivate();
    // A disabled action does not react to its shortcut, and both of these start disabled, so
    // Ctrl+U and Ctrl+W would send nothing.
    child<QAction>("UnlockJob1")->setEnabled(true);
    child<QAction>("CloseJob1")->setEnabled(true);
    // Ctrl+S and Ctrl+L each occur a second time with Shift added, so the modifiers must match
    // exactly: Ctrl+Shift+S has to give SaveJob and must not give SaveFile as well.
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        WindowCommand command;
    } keys[] = {
        {Qt::Key_F4, Qt::NoModifier, WindowCommand::Download},
        {Qt::Key_F5, Qt::NoModifier, WindowCommand::Auto},
        {Qt::Key_F6, Qt::NoModifier, WindowCommand::Blank},
        {Qt::Key_F7, Qt::NoModifier, WindowCommand::Erase},
        {Qt::Key_F8, Qt::NoModifier, WindowCommand::Prog},
        {Qt::Key_F9, Qt::NoModifier, WindowCommand::Verify},
        {Qt::Key_R, Qt::ControlModifier, WindowCommand::Read},
        {Qt::Key_L, Qt::ControlModifier, WindowCommand::Load},
        {Qt::Key_S, Qt::ControlModifier, WindowCommand::SaveFile},
        {Qt::Key_X, Qt::ControlModifier, WindowCommand::Exit},
        {Qt::Key_O, Qt::ControlModifier, WindowCommand::OpenJob},
        {Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, WindowCommand::SaveJob},
        {Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier, WindowCommand::SaveJobLocked},
        {Qt::Key_U, Qt::ControlModifier, WindowCommand::UnlockJob},
        {Qt::Key_W, Qt::ControlModifier, WindowCommand::CloseJob},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(QKeySequence(k.key | k.modifiers).toString().toStdString());
        // The focus is put back for each key, so a shortcut whose handling moves it cannot change
        // the conditions for the next. An edit field is a telling place to start from, since
        // Ctrl+X is also the usual key for cutting text.
        child<QLineEdit>("EditPSW")->setFocus();
        commands.clear();
        QTest::keyClick(window.get(), k.key, k.modifiers);
        // The list must hold exactly one entry, so a key that also triggered a second action, or
        // that the key preview turned into Auto, would fail here.
        EXPECT_EQ(commands, QList<WindowCommand>{k.command});
    }
}

// Export Records is the records' own command: it asks for no window command.
TEST_F(WindowTest, ExportRecordsAsksForTheExportOnly) {
    int exports = 0;
    QObject::connect(window.get(), &TProgramArmFrm::exportRecordsRequested, [&] { ++exports; });
    child<QAction>("ExportRecords1")->trigger();
    EXPECT_EQ(exports, 1);
    EXPECT_TRUE(commands.isEmpty());
    // No control of a window command asks for it.
    for (const ButtonRow& row : ButtonRows)
        child<QAbstractButton>(row.name)->click();
    // Between them the two loops set off each control in the tables that has a window command. The
    // count must stay at the 1 left by the export item itself.
    for (const MenuRow& row : MenuRows) {
        if (row.command)
            child<QAction>(row.name)->trigger();
    }
    EXPECT_EQ(exports, 1);
}

// "&Load" and "&Load More" share the accelerator: Alt+L presses the first, Load; every other
// accelerator of the toolbar presses its own button.
TEST_F(WindowTest, AltLetterPressesTheFirstButtonCarryingIt) {
    showAndActivate();
    child<QLineEdit>("EditPSW")->setFocus();
    // L belongs to both SpdBtnOpen and SpdBtnLD2 and has to reach the first. None of the eight
    // letters is one of the menu bar's F, C, J and H, so no menu opens instead of the button being
    // pressed.
    const struct {
        Qt::Key key;
        WindowCommand command;
    } cases[] = {
        {Qt::Key_L, WindowCommand::Load},  {Qt::Key_D, WindowCommand::Download},
        {Qt::Key_R, WindowCommand::Read},  {Qt::Key_A, WindowCommand::Auto},
        {Qt::Key_B, WindowCommand::Blank}, {Qt::Key_E, WindowCommand::Erase},
        {Qt::Key_P, WindowCommand::Prog},  {Qt::Key_V, WindowCommand::Verify},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QKeySequence(Qt::ALT | c.key).toString().toStdString());
        commands.clear();
        // The command arrives later than the key, so the list is empty right after this call and
        // has to be waited for. Comparing it at once would fail although the button works.
        QTest::keyClick(window.get(), c.key, Qt::AltModifier);
        // A button pressed by its accelerator shows the press for a moment, then clicks.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !commands.isEmpty(); }, 5000));
        EXPECT_EQ(commands, QList<WindowCommand>{c.command});
    }
    // Load More cannot be reached by Alt+L, so a direct click shows that the button still sends
    // its own command.
    auto* loadMore = child<QAbstractButton>("SpdBtnLD2");
    EXPECT_EQ(loadMore->text(), "&Load More");
    commands.clear();
    loadMore->click();
    EXPECT_EQ(commands, QList<WindowCommand>{WindowCommand::LoadMore});
}

// The window looks at keys before the focused control acts on them. For a blank or Enter it sends
// Auto and moves the focus to Panel1; other keys leave both the command list and the focus alone.
// Each row runs one key in one control and checks both effects.
TEST_F(WindowTest, BlankOrEnterAnywhereRunsAutoOnce) {
    showAndActivate();
    auto* panel = child<QWidget>("Panel1");
    // The rows cover the kinds of control that use these keys themselves: lists, spin edits, check
    // boxes, a push button and a table. The letter A and the digit 5 are the counter-examples,
    // ordinary typing that must not start anything.
    const struct {
        const char* control;
        Qt::Key key;
        bool runsAuto;
    } cases[] = {
        {"EditPSW", Qt::Key_Space, true},      {"EditPSW", Qt::Key_Return, true},
        {"EditPSW", Qt::Key_Enter, true},      {"EditPSW", Qt::Key_A, false},
        {"ComBoxProt", Qt::Key_Return, true},  {"ComBoxProt", Qt::Key_Space, true},
        {"ComboBoxCOM", Qt::Key_Return, true}, {"SpinEditPwr", Qt::Key_Space, true},
        {"ChkBoxSNDP", Qt::Key_Space, true},   {"ChkBoxSNDP", Qt::Key_Return, true},
        {"BitBtnFresh", Qt::Key_Return, true}, {"HexViewer", Qt::Key_Space, true},
        {"SpinEditPwr", Qt::Key_5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " key " + std::to_string(c.key));
        auto* w = child<QWidget>(c.control);
        // The page holding the control has to be in front, or it cannot take the focus: HexViewer
        // is on page 1, while the others are reached from the chip setup page. Making a
        // std::string of one side compares the text and not two pointers.
        if (c.control == std::string("HexViewer"))
            child<QTabWidget>("ViewPageCtrl")->setCurrentIndex(1);
        else
            window->ShowChipSetupPage();
        // Cleared after the page change, so what is recorded comes from the key alone.
        commands.clear();
        typeInto(w, c.key);
        if (c.runsAuto) {
            // One entry means that press and release together count once. It also shows that
            // Return on BitBtnFresh does not press that button, as its Fresh command would be in
            // the list too.
            EXPECT_EQ(commands, QList<WindowCommand>{WindowCommand::Auto});
            // Moving the focus away is what keeps the key's release from the control: typeInto
            // sends it to the panel, so ChkBoxSNDP gets a press of Space but no release and does
            // not toggle.
            EXPECT_EQ(window->focusWidget(), panel);
        } else {
            EXPECT_TRUE(commands.isEmpty());
            EXPECT_EQ(window->focusWidget(), w);
        }
    }
    // The character still reaches the control: a blank typed into the password stays there.
    auto* psw = child<QLineEdit>("EditPSW");
    psw->clear();
    // This blank runs Auto as well. The preview watches the key without swallowing it, so the
    // character is still inserted before the focus moves on.
    typeInto(psw, Qt::Key_Space);
    EXPECT_EQ(psw->text(), " ");
    // No bogus toggle of a check box that had the focus when the blank came.
    EXPECT_FALSE(child<QCheckBox>("ChkBoxSNDP")->isChecked());
}

TEST_F(WindowTest, KeysInOtherWindowsAndWithAutoDisabledDoNothing) {
    showAndActivate();
    auto* autoButton = child<QToolButton>("AutoSpdBtn");
    autoButton->setEnabled(false);
    typeInto(child<QLineEdit>("EditPSW"), Qt::Key_Space);
    EXPECT_TRUE(commands.isEmpty());
    // Enabled again before the second half. Otherwise the disabled button alone would explain why
    // no command arrives, and the test would say nothing about keys in other windows.
    autoButton->setEnabled(true);

    // Without a parent this edit is a window of its own, beside the main window in the same
    // application. A preview that took keys from the whole application would send Auto for the
    // blank typed here.
    QLineEdit other;
    other.show();
    QApplication::setActiveWindow(&other);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    QTest::keyClick(&other, Qt::Key_Space);
    QApplication::processEvents();
    EXPECT_TRUE(commands.isEmpty());
}

TEST_F(WindowTest, AutoDetectAndVoltageHandlersLog) {
    auto* autoDetect = child<QCheckBox>("ChkBoxAuDT");
    auto* inTime = child<QWidget>("SpinEditInTm");
    auto* offTime = child<QWidget>("SpinEditOuTim");
    // The box starts unticked while both time edits start enabled, so this click changes nothing
    // about them. From the second click on they follow the box: unticked disables them, ticked
    // enables them.
    autoDetect->click();
    EXPECT_TRUE(inTime->isEnabled());
    EXPECT_TRUE(offTime->isEnabled());
    autoDetect->click();
    EXPECT_FALSE(inTime->isEnabled());
    EXPECT_FALSE(offTime->isEnabled());
    autoDetect->click();
    EXPECT_TRUE(inTime->isEnabled());

    // 5.0V is the start value, so this click is a real change and logs one line; the repeated
    // click logs none and the return to 5.0V logs one. With the three clicks on the detect box
    // that makes the five lines expected below.
    child<QRadioButton>("RadioGpVolt0")->click();
    child<QRadioButton>("RadioGpVolt0")->click(); // already chosen: nothing
    child<QRadioButton>("RadioGpVolt1")->click();
    EXPECT_EQ(
        log.lines(),
        (QStringList{line("Auto-Chip Detection is used!"), line("Auto-Chip Detection is not used!"),
                     line("Auto-Chip Detection is used!"), line("3V3 Vout is selected!"),
                     line("5V Vout is selected!")}));
    // The memo mirrors the log, a moment later.
    auto* memo = child<MessageLogView>("InfoMemo");
    EXPECT_TRUE(QTest::qWaitFor([&] { return memo->toPlainText() == log.lines().join('\n'); },
                                WaitBoundMs));
    EXPECT_EQ(memo->toPlainText(), log.lines().join('\n'));

    // A programmatic change runs no handler.
    log.Clear();
    // setChecked does not emit clicked, which a real click does. The box is now unticked, yet the
    // time edits stay enabled and nothing is logged, so code that changes controls this way must
    // see to such effects itself.
    autoDetect->setChecked(false);
    EXPECT_EQ(log.lineCount(), 0);
    EXPECT_TRUE(inTime->isEnabled());
}

TEST_F(WindowTest, PasswordItemSetsThePasswordEdit) {
    auto* psw = child<QLineEdit>("EditPSW");
    QString error;
    // An item can be given by its text or by its index from 0: this text is item 1, "0" is "No
    // Password Used" and "2" is "BL Password Used". The edit is disabled for item 0 and enabled
    // for the other two, and none of these changes writes a log line.
    ASSERT_TRUE(window->SetControlByName("ComBoxPSW", "OCD Password used", &error));
    EXPECT_TRUE(psw->isEnabled());
    ASSERT_TRUE(window->SetControlByName("ComBoxPSW", "0", &error));
    EXPECT_FALSE(psw->isEnabled());
    ASSERT_TRUE(window->SetControlByName("ComBoxPSW", "2", &error));
    EXPECT_TRUE(psw->isEnabled());
    EXPECT_EQ(log.lineCount(), 0);
}

TEST_F(WindowTest, SerialNumberHandlers) {
    auto* sn = child<QCheckBox>("CheckBoxSN");
    auto* len = child<QCheckBox>("ChkBoxSNLen");
    auto* hw = child<QLineEdit>("EditSNHW");
    // These five follow the function box in both directions. EditSNHW is left out on purpose,
    // because it depends on ChkBoxSNLen.
    const QStringList followers = {"AddrEdit", "SNEdit", "GainEdit", "ChkBoxPCSN", "ChkBoxSNLen"};

    sn->click();
    for (const QString& name : followers)
        EXPECT_TRUE(child<QWidget>(name)->isEnabled()) << name.toStdString();
    EXPECT_FALSE(hw->isEnabled());
    // The handler writes into the setup values passed to setSetupValues: 15 when the function is
    // on and 0 when it is off.
    EXPECT_EQ(setup.SnEnable, 15);

    len->click();
    EXPECT_TRUE(hw->isEnabled());
    sn->click(); // off: the high word follows the length box, not the function box
    for (const QString& name : followers)
        EXPECT_FALSE(child<QWidget>(name)->isEnabled()) << name.toStdString();
    EXPECT_TRUE(hw->isEnabled());
    EXPECT_EQ(setup.SnEnable, 0);

    sn->click();
    len->click();
    EXPECT_FALSE(hw->isEnabled());

    auto* count = child<QCheckBox>("CheckBoxCtrl");
    count->click();
    EXPECT_TRUE(child<QWidget>("SpinEditNum")->isEnabled());
    count->click();
    EXPECT_FALSE(child<QWidget>("SpinEditNum")->isEnabled());

    // Seven clicks give five lines, because the two clicks on the length box are not logged. The
    // list is compared in full, so an extra line would fail as well.
    EXPECT_EQ(log.lines(),
              (QStringList{line("S/N Function is Enabled!"), line("S/N Function is Disabled!"),
                           line("S/N Function is Enabled!"), line("Number Limited is Enabled!"),
                           line("Number Limited is Disabled!")}));
}

// With allocation on, the page shows where the numbers come from, each channel's next number and
// how many are left, and "S/N Initial" is not edited by hand; off again, all is as before.
TEST_F(WindowTest, SerialAllocationShowsThePoolAndHoldsSnInitial) {
    auto* group = child<QGroupBox>("GroupSerialPool");
    auto* sn = child<QLineEdit>("SNEdit");
    // The function is switched on first, so SNEdit is enabled before allocation starts. Its later
    // disabled state can then come from the allocation alone.
    child<QCheckBox>("CheckBoxSN")->click();
    EXPECT_TRUE(group->isHidden());
    ASSERT_TRUE(sn->isEnabled());

    // The texts are made up here and must appear in the labels unchanged. The dash for channel 4
    // stands in for a channel that has no next number.
    SerialAllocationView view;
    view.on = true;
    view.pool = QStringLiteral("Pool \"widget-a\" of this station");
    view.next = QStringLiteral("Next S/N  1: 0x00000100   2: 0x00000101   3: 0x00000102   4: -");
    view.left = QStringLiteral("3 numbers left");
    window->ShowSerialAllocation(view);
    EXPECT_FALSE(group->isHidden());
    EXPECT_EQ(child<QLabel>("LabelSerialPool")->text(), view.pool);
    EXPECT_EQ(child<QLabel>("LabelSerialNext")->text(), view.next);
    EXPECT_EQ(child<QLabel>("LabelSerialLeft")->text(), view.left);
    EXPECT_FALSE(sn->isEnabled());
    QString error;
    // The refusal has a text of its own. The usual advice to tick CheckBoxSN would mislead here,
    // as that box is already ticked.
    EXPECT_FALSE(window->SetControlByName("SNEdit", "0x200", &error));
    EXPECT_EQ(error, "'SNEdit' is not edited by hand while serial numbers come from a pool (S/N "
                     "allocation).");
    // The function box's handler keeps it so.
    child<QCheckBox>("CheckBoxSN")->click();
    // This second click turns the function on again and runs the handler that enables the
    // dependent edits. It must enable GainEdit but leave SNEdit held, so that handler has to take
    // the allocation into account.
    child<QCheckBox>("CheckBoxSN")->click();
    EXPECT_FALSE(sn->isEnabled());
    EXPECT_TRUE(child<QWidget>("GainEdit")->isEnabled());

    // An empty view has allocation off. The group disappears and SNEdit goes back to following the
    // function box, which is ticked at this point, so the value refused above is now accepted.
    window->ShowSerialAllocation({});
    EXPECT_TRUE(group->isHidden());
    EXPECT_TRUE(sn->isEnabled());
    EXPECT_TRUE(window->SetControlByName("SNEdit", "0x200", &error)) << error.toStdString();
}

TEST_F(WindowTest, DecimalDisplayRewritesTheSerialNumberTexts) {
    auto* sn = child<QLineEdit>("SNEdit");
    auto* hw = child<QLineEdit>("EditSNHW");
    auto* dp = child<QCheckBox>("ChkBoxSNDP");
    // 0x1F is 31. The high word 0x80000000 is 2147483648, one more than a signed 32-bit number can
    // hold, so the conversion has to be unsigned; a signed one would show a minus sign. Going back
    // pads the texts to eight hexadecimal digits.
    sn->setText("0x0000001F");
    hw->setText("0x80000000");
    dp->click();
    EXPECT_EQ(sn->text(), "31");
    EXPECT_EQ(hw->text(), "2147483648");
    // What it shows is what the capture reads.
    EXPECT_EQ(window->Controls().EditSNHW, "2147483648");
    dp->click();
    EXPECT_EQ(sn->text(), "0x0000001F");
    EXPECT_EQ(hw->text(), "0x80000000");
    EXPECT_TRUE(prompt.errors.isEmpty());

    // An invalid S/N Initial leaves both texts and shows the conversion error.
    sn->setText("0x");
    // The two clicks above left the box unticked, so this one asks for decimal. S/N Initial is
    // converted first, and its failure ends the work before the high word is touched.
    dp->click();
    EXPECT_EQ(sn->text(), "0x");
    EXPECT_EQ(hw->text(), "0x80000000");
    EXPECT_EQ(prompt.errors, QStringList{"'0x' is not a valid integer value"});
    // An invalid high word: S/N Initial is rewritten, the high word stays.
    prompt.errors.clear();
    // The failed click still left the box ticked, so the next one unticks it and asks for
    // hexadecimal: 16 becomes 0x00000010. That text is already written when "zz" fails, and it is
    // not taken back.
    sn->setText("16");
    hw->setText("zz");
    dp->click();
    EXPECT_EQ(sn->text(), "0x00000010");
    EXPECT_EQ(hw->text(), "zz");
    EXPECT_EQ(prompt.errors, QStringList{"'zz' is not a valid integer value"});
}

TEST_F(WindowTest, ControlsReadEverySetting) {
    ControlValues defaults = window->Controls();
    // A default ControlValues serves as the reference for the first check; the lines after it
    // state their numbers outright, so they do not move if those defaults change.
    const ControlValues expected;
    EXPECT_EQ(defaults.ChkBoxEep, expected.ChkBoxEep);
    EXPECT_EQ(defaults.ComBoxProt, 0);
    EXPECT_EQ(defaults.ComBoxPSW, 0);
    EXPECT_EQ(defaults.SpinEditInTm, 510);
    EXPECT_EQ(defaults.SpinEditOuTim, 510);
    EXPECT_EQ(defaults.SpinEditPwr, 100);
    EXPECT_TRUE(defaults.ChkBoxShutPow);
    EXPECT_TRUE(defaults.CheckBoxRst);
    EXPECT_EQ(defaults.RadioGpVolt, 1);
    EXPECT_EQ(defaults.SNEdit, "0x00000000");
    EXPECT_EQ(defaults.GainEdit, "0x01");
    EXPECT_EQ(defaults.AddrEdit, "0x0000FFF0");
    EXPECT_EQ(defaults.SpinEditNum, 0);

    QString error;
    // The order matters, because a disabled control refuses a value. ComBoxPSW comes before
    // EditPSW, CheckBoxSN before the serial number edits, ChkBoxSNLen before EditSNHW and
    // CheckBoxCtrl before SpinEditNum. Moving an edit above its box makes the loop below stop
    // there.
    const std::pair<const char*, const char*> settings[] = {
        {"ComBoxProt", "BL Protection"},
        {"ComBoxPSW", "2"},
        {"EditPSW", "abc"},
        {"ChkBoxAuDT", "1"},
        {"SpinEditInTm", "1500"},
        {"SpinEditOuTim", "2000"},
        {"SpinEditPwr", "1000"},
        {"ChkBoxShutPow", "0"},
        {"ChkBoxStrChip", "1"},
        {"CheckBoxRst", "0"},
        {"RadioGpVolt", "3.3V"},
        {"CheckBoxSN", "1"},
        {"SNEdit", "0x12"},
        {"GainEdit", "9999"},
        {"AddrEdit", "$100"},
        {"ChkBoxSNLen", "1"},
        {"EditSNHW", "7"},
        {"ChkBoxPCSN", "1"},
        {"SNOrderChk", "1"},
        {"CheckBoxCtrl", "1"},
        {"SpinEditNum", "500"},
    };
    for (const auto& [name, value] : settings)
        ASSERT_TRUE(window->SetControlByName(name, value, &error))
            << name << ": " << error.toStdString();
    window->SetProgramEep(true);
    const ControlValues c = window->Controls();
    EXPECT_TRUE(c.ChkBoxEep);
    // Lists and the voltage group are captured as an index, whatever form they were set in: "BL
    // Protection" is item 4 and "3.3V" is item 0.
    EXPECT_EQ(c.ComBoxProt, 4);
    EXPECT_EQ(c.ComBoxPSW, 2);
    EXPECT_EQ(c.EditPSW, "abc");
    EXPECT_TRUE(c.ChkBoxAuDT);
    EXPECT_EQ(c.SpinEditInTm, 1500);
    EXPECT_EQ(c.SpinEditOuTim, 2000);
    EXPECT_EQ(c.SpinEditPwr, 1000);
    EXPECT_FALSE(c.ChkBoxShutPow);
    EXPECT_TRUE(c.ChkBoxStrChip);
    EXPECT_FALSE(c.CheckBoxRst);
    EXPECT_EQ(c.RadioGpVolt, 0);
    EXPECT_TRUE(c.CheckBoxSN);
    // Number edits are captured as text, not converted: "0x12" and "$100" come back exactly as
    // they were entered. Reading them as numbers is left to whoever uses the capture.
    EXPECT_EQ(c.SNEdit, "0x12");
    EXPECT_EQ(c.GainEdit, "9999");
    EXPECT_EQ(c.AddrEdit, "$100");
    EXPECT_TRUE(c.ChkBoxSNLen);
    EXPECT_EQ(c.EditSNHW, "7");
    EXPECT_TRUE(c.ChkBoxPCSN);
    EXPECT_TRUE(c.SNOrderChk);
    EXPECT_TRUE(c.CheckBoxCtrl);
    EXPECT_EQ(c.SpinEditNum, 500);
    EXPECT_FALSE(c.ChkBoxSNDP);
    // Setting by name ran the handlers, as clicks would.
    EXPECT_TRUE(log.lines().contains(line("S/N Function is Enabled!")));
    EXPECT_TRUE(log.lines().contains(line("3V3 Vout is selected!")));
    EXPECT_TRUE(log.lines().contains(line("Number Limited is Enabled!")));
    EXPECT_TRUE(log.lines().contains(line("Auto-Chip Detection is used!")));
}

TEST_F(WindowTest, SpinEditReadsItsTextAsTheOperatorLeftIt) {
    auto* spin = child<SpinEdit>("SpinEditInTm");
    auto* edit = spin->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    // Sets the text of the inner edit directly, as if the operator had stopped halfway. The
    // capture reads that text rather than the last complete value, which would still be the
    // default 510.
    edit->setText("");
    EXPECT_EQ(window->Controls().SpinEditInTm, 300); // no number: the minimum
    edit->setText("450");
    EXPECT_EQ(window->Controls().SpinEditInTm, 450);

    // At most eight typed characters, while the arrows may still show nine.
    auto* num = child<SpinEdit>("SpinEditNum");
    // validate() takes its text and cursor position by reference, so both must be variables.
    // 123456789 lies below the maximum of 999999999, so its nine characters are what gets it
    // refused, not its size.
    QString nine = "123456789";
    int pos = 9;
    EXPECT_EQ(num->validate(nine, pos), QValidator::Invalid);
    QString eight = "12345678";
    pos = 8;
    EXPECT_EQ(num->validate(eight, pos), QValidator::Acceptable);
    // A value set from code is not typed and does not pass through validate(), so nine digits are
    // allowed.
    num->setValue(999'999'999);
    EXPECT_EQ(num->Value(), 999'999'999);
}

namespace {

// The errorPart is a piece of the message and need not be all of it, so a case can pin the helpful
// part and leave the rest open.
struct NameCase {
    const char* name;
    const char* value;
    const char* errorPart; // empty: accepted
};

// Each case meets a window in its start state, so the controls named as disabled really are.
// Several rows sit on a limit: 0x3E8 is 1000, the highest allowed, and 1001 is one too many; 16
// password characters fit and 17 do not. Item texts must match in case, so "Disable ocd" is
// refused.
const NameCase NameCases[] = {
    {"ChkBoxEep", "1", ""},
    {"ChkBoxEep", "2", "expected 0 or 1"},
    {"ChkBoxEep", "yes", "expected 0 or 1"},
    {"NoSuchControl", "1", "There is no control named 'NoSuchControl'"},
    {"", "1", "There is no control named ''"},
    {"SNEdit", "0x10", "'SNEdit' is disabled: tick CheckBoxSN first."},
    {"SpinEditNum", "10", "'SpinEditNum' is disabled: tick CheckBoxCtrl first."},
    {"EditSNHW", "0x10", "'EditSNHW' is disabled: tick CheckBoxSN, then tick ChkBoxSNLen first."},
    {"ProductEdit", "x", "is not shown"},
    {"DevButton", "1", "is not shown"},
    {"SpdBtnDownLoad", "1", "is not a setting"},
    {"InfoMemo", "text", "is not a setting"},
    {"ComBoxProt", "5", "no such item"},
    {"ComBoxProt", "Disable ocd", "no such item"},
    {"ComBoxProt", "3", ""},
    {"ComBoxProt", "Disable OCD", ""},
    {"MCUNameEdit", "SQ7617", ""},
    {"SpinEditPwr", "5", "expected a number from 10 to 1000"},
    {"SpinEditPwr", "1001", "expected a number from 10 to 1000"},
    {"SpinEditPwr", "ten", "expected a number from 10 to 1000"},
    {"SpinEditPwr", "0x3E8", ""},
    {"EditPSW", "0123456789ABCDEF", ""},
    {"EditPSW", "0123456789ABCDEFG", "at most 16 characters"},
    {"RadioGpVolt", "0", ""},
    {"RadioGpVolt", "5.0V", ""},
    {"RadioGpVolt", "2", "expected 0, 1"},
    {"RadioGpVolt1", "1", ""},
    {"RadioGpVolt1", "0", "choose another item"},
    {"RadioGpVolt0", "0", ""}, // not chosen, stays not chosen
};

// Adds the table row as a parameter to the window fixture. Each row runs as a test of its own with
// a new window, so a value accepted in one case cannot affect another.
class SetControlTest : public WindowTest, public ::testing::WithParamInterface<NameCase> {};

INSTANTIATE_TEST_SUITE_P(Table, SetControlTest, ::testing::ValuesIn(NameCases));

} // namespace

TEST_P(SetControlTest, AcceptsOrExplains) {
    const NameCase& c = GetParam();
    QString error;
    const bool ok = window->SetControlByName(c.name, c.value, &error);
    // The string is built to compare by content. An empty errorPart has to be told apart here,
    // because every message contains the empty text and the check below would then prove nothing.
    if (std::string(c.errorPart).empty()) {
        EXPECT_TRUE(ok) << error.toStdString();
    } else {
        EXPECT_FALSE(ok);
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.errorPart))) << error.toStdString();
    }
}

TEST_F(WindowTest, ADisabledControlNamesTheControlThatEnablesIt) {
    QString error;
    ASSERT_TRUE(window->SetControlByName("CheckBoxSN", "1"));
    // The message names the steps still open: with CheckBoxSN ticked, ChkBoxSNLen is left. In the
    // start state the same control names both, as the table of cases above shows.
    EXPECT_FALSE(window->SetControlByName("EditSNHW", "0x10", &error));
    EXPECT_EQ(error, "'EditSNHW' is disabled: tick ChkBoxSNLen first.");
    ASSERT_TRUE(window->SetControlByName("ChkBoxSNLen", "1"));
    EXPECT_TRUE(window->SetControlByName("EditSNHW", "0x10", &error)) << error.toStdString();
    // Item 0 is chosen at the start and the password edit is enabled then. Choosing item 1 first
    // makes the step back to 0 a real change, and it is that change that disables the edit.
    ASSERT_TRUE(window->SetControlByName("ComBoxPSW", "1"));
    ASSERT_TRUE(window->SetControlByName("ComBoxPSW", "0"));
    EXPECT_FALSE(window->SetControlByName("EditPSW", "secret", &error));
    EXPECT_EQ(error, "'EditPSW' is disabled: choose a password in ComBoxPSW first.");
}

// A number edit takes from --set only what a command could read from it, in the range the
// command reads it with; a job restores the text it was saved with.
TEST_F(WindowTest, NumberEditsTakeOnlyNumbersFromSet) {
    ASSERT_TRUE(window->SetControlByName("CheckBoxSN", "1"));
    ASSERT_TRUE(window->SetControlByName("ChkBoxSNLen", "1"));
    // 4294967295 is the largest unsigned 32-bit number and is taken; one more is refused. A prefix
    // needs a digit after it, so "0x" fails, and the whole text must be a number, so "12ab" and
    // "0x1G" fail as well. A leading blank and, for the gain, a minus sign are allowed.
    const struct {
        const char* name;
        const char* value;
        bool taken;
    } cases[] = {
        {"SNEdit", "ZZZ", false},       {"SNEdit", "$1F", true},
        {"SNEdit", "4294967295", true}, {"SNEdit", "4294967296", false},
        {"EditSNHW", "0x", false},      {"EditSNHW", "X10", true},
        {"AddrEdit", "12ab", false},    {"AddrEdit", " 0xFFF0", true},
        {"GainEdit", "one", false},     {"GainEdit", "0x1G", false},
        {"GainEdit", "-1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        auto* edit = child<QLineEdit>(c.name);
        // Read anew for each case, because they share one window and a refused text is still
        // written by the restore at the end of its turn. "ZZZ" is therefore what SNEdit holds when
        // the next case begins.
        const QString before = edit->text();
        QString error;
        EXPECT_EQ(window->SetControlByName(c.name, c.value, &error), c.taken);
        if (c.taken) {
            EXPECT_EQ(edit->text(), c.value);
            continue;
        }
        EXPECT_EQ(error, QStringLiteral("'%1' cannot take the value '%2': expected a number, "
                                        "decimal, or hexadecimal after $, x or 0x.")
                             .arg(c.name, c.value));
        EXPECT_EQ(edit->text(), before);
        // Restore puts back a text that the normal mode has just refused, so a job saved with an
        // unreadable number shows that same number again instead of failing to open.
        EXPECT_TRUE(
            window->SetControlByName(c.name, c.value, &error, TProgramArmFrm::SetMode::Restore))
            << error.toStdString();
        EXPECT_EQ(edit->text(), c.value);
    }
}

// The list --set help prints and what SetControlByName takes are the same controls.
TEST_F(WindowTest, TheControlListHoldsExactlyTheControlsThatCanBeSet) {
    const QStringList lines = window->ControlList();
    QStringList listed;
    for (const QString& line : lines)
        listed << line.trimmed().section(u' ', 0, 0);
    // A value no control takes: whatever refuses it for its kind is a control that can be set.
    const QString probe = QStringLiteral("\x01");
    QStringList settable;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        const QString name = w->objectName();
        // Unnamed widgets and the "qt_" ones that Qt makes inside its own controls cannot be
        // addressed by a name from this program.
        if (name.isEmpty() || name.startsWith("qt_"))
            continue;
        QString error;
        // Three answers count as settable: the value is accepted, as a text edit may do; it is
        // refused as a value; or the control is disabled for now. "Is not a setting", "is not
        // shown" and an unknown name do not count.
        if (window->SetControlByName(name, probe, &error) || error.contains("cannot take") ||
            error.contains("is disabled"))
            settable << name;
    }
    listed.sort();
    settable.sort();
    // Comparing the sorted lists works in both directions: a settable control missing from the
    // help fails, and so does a help line for a control that cannot be set.
    EXPECT_EQ(listed, settable);

    const auto line = [&](const QString& name) {
        // The two leading blanks and the blank after the name make it match as a whole word, so
        // one name does not find a longer one that begins the same way. No match or several give
        // an empty text, which fails the comparison. simplified() removes the column padding.
        const QStringList found = lines.filter(QRegularExpression("^  " + name + " "));
        return found.size() == 1 ? found.front().simplified() : QString();
    };
    EXPECT_EQ(line("ChkBoxEep"), "ChkBoxEep check box 0 or 1");
    EXPECT_EQ(line("ComBoxProt"),
              "ComBoxProt list an item index 0..4 or its text: \"No Protection\", \"Disable OCD\", "
              "\"Disable BL\", \"OCD Protection\", \"BL Protection\"");
    EXPECT_EQ(line("EditSNHW"),
              "EditSNHW edit a number of at most 10 characters: decimal, or hexadecimal after $, "
              "x or 0x (enabled by ChkBoxSNLen)");
    EXPECT_EQ(line("EditPSW"),
              "EditPSW edit a text of at most 16 characters (enabled by ComBoxPSW)");
    EXPECT_EQ(line("SpinEditPwr"), "SpinEditPwr spin edit a number from 10 to 1000");
    EXPECT_EQ(line("RadioGpVolt"),
              "RadioGpVolt radio an item index 0..1 or its text: \"3.3V\", \"5.0V\"");
}

TEST_F(WindowTest, SetControlByNameReportsTheDecimalDisplayError) {
    ASSERT_TRUE(window->SetControlByName("CheckBoxSN", "1"));
    // As the operator types it; --set refuses such a text at once.
    child<QLineEdit>("SNEdit")->setText("bad");
    QString error;
    // The box changes first and its handler then fails, so the call returns false although the
    // tick stays. The handler's message comes back through error and is the same text the prompt
    // received.
    EXPECT_FALSE(window->SetControlByName("ChkBoxSNDP", "1", &error));
    EXPECT_EQ(error, "'bad' is not a valid integer value");
    EXPECT_TRUE(child<QCheckBox>("ChkBoxSNDP")->isChecked()); // as after the operator's click
    EXPECT_EQ(prompt.errors, QStringList{error});
    // The display is still in decimal mode here, yet a hexadecimal text is accepted. Unticking the
    // box then rewrites 0x100 in the full form, 0x00000100.
    ASSERT_TRUE(window->SetControlByName("SNEdit", "0x100"));
    EXPECT_TRUE(window->SetControlByName("ChkBoxSNDP", "0", &error));
    EXPECT_EQ(child<QLineEdit>("SNEdit")->text(), "0x00000100");
    // Setting a value the control already holds runs no handler.
    log.Clear();
    EXPECT_TRUE(window->SetControlByName("CheckBoxSN", "1"));
    EXPECT_EQ(log.lineCount(), 0);
}

TEST_F(WindowTest, MirrorsTheDisplayTextsAndThePortList) {
    // The labels are read straight after the change, without waiting. Unlike the memo, which
    // catches up a moment later, these mirrors are up to date when the call returns.
    display.setStatusPanel(0, "AccSum:0x1234");
    display.setStatusPanel(3, "联机计数：7");
    display.setDevicePanel("Corvex718KLT");
    display.setProductName("demo.hex");
    EXPECT_EQ(child<QLabel>("StatusPanel0")->text(), "AccSum:0x1234");
    EXPECT_EQ(child<QLabel>("StatusPanel3")->text(), "联机计数：7");
    EXPECT_EQ(child<QLabel>("InfoPanel")->text(), "Corvex718KLT");
    EXPECT_EQ(child<QLineEdit>("ProductEdit")->text(), "demo.hex");

    auto* com = child<QComboBox>("ComboBoxCOM");
    // The shown text need not be an item of the list: the box can display a message while it has
    // no entries to choose from.
    ports.setText("No Device Availiable!");
    EXPECT_EQ(com->count(), 0);
    EXPECT_EQ(com->currentText(), "No Device Availiable!");
    // COM3 is added first but ends up second, because the names are ordered as text and "1" comes
    // before "3". Choosing "COM3" by its text must therefore give index 1.
    ports.add("COM3");
    ports.add("COM10");
    ports.setText("COM3");
    ASSERT_EQ(com->count(), 2);
    EXPECT_EQ(com->itemText(0), "COM10");
    EXPECT_EQ(com->itemText(1), "COM3");
    EXPECT_EQ(com->currentText(), "COM3");
    EXPECT_EQ(com->currentIndex(), 1);
    // Removing index 0 twice empties the list, since the second entry moves up to 0 after the
    // first removal.
    ports.removeAt(0);
    ports.removeAt(0);
    ports.setText("Please connect the device......");
    EXPECT_EQ(com->count(), 0);
    EXPECT_EQ(com->currentText(), "Please connect the device......");
}

TEST_F(WindowTest, ClearInformationEmptiesTheLog) {
    log.InfoMsg("Hello Corvex718TRS User!------");
    log.PlainLine("plain");
    auto* memo = child<MessageLogView>("InfoMemo");
    // InfoMsg puts the time in front of its line and PlainLine does not, so the memo shows one
    // stamped line and one bare one.
    const QString shown = line("Hello Corvex718TRS User!------") + "\nplain";
    EXPECT_TRUE(QTest::qWaitFor([&] { return memo->toPlainText() == shown; }, WaitBoundMs));
    EXPECT_EQ(memo->toPlainText(), shown);
    // Read-only: typing into it changes nothing.
    QTest::keyClicks(memo, "typed");
    QTest::keyClick(memo, Qt::Key_Backspace);
    EXPECT_EQ(memo->toPlainText(), shown);
    // A line still on its way to the memo when the log is cleared does not come back.
    log.PlainLine("before clearing");
    child<QAction>("ClearInformation1")->trigger();
    EXPECT_EQ(log.lineCount(), 0);
    // Checked without waiting: clearing empties the memo at once, although new lines reach it with
    // a delay.
    EXPECT_TRUE(memo->toPlainText().isEmpty());
    EXPECT_EQ(memo->contextMenuPolicy(), Qt::CustomContextMenu);
    log.PlainLine("after clearing");
    // Waits for any text and then compares all of it. If the line pending at the time of clearing
    // had survived, it would stand before "after clearing" and fail the comparison.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !memo->toPlainText().isEmpty(); }, WaitBoundMs));
    EXPECT_EQ(memo->toPlainText(), "after clearing");
}

TEST_F(WindowTest, MemoShowsTheNewestLinesUpToTheLogsViewLimit) {
    QTemporaryDir spool;
    ASSERT_TRUE(spool.isValid());
    // The view limit bounds what the memo shows, not what the log keeps. With the spool folder
    // opened next, log.lines() still returns all twelve lines at the end.
    log.setViewLimit(5);
    ASSERT_TRUE(log.OpenSpool(spool.path()));
    QStringList all;
    auto add = [&](int i) {
        all << QStringLiteral("line %1").arg(i);
        log.PlainLine(all.last());
    };
    // Lines from before the window opened and lines after it.
    for (int i = 0; i < 3; ++i)
        add(i);
    // A second window on the same log, opened after three lines. It has to fetch those that exist
    // and then follow the rest, so the test covers both ways a line can reach the memo.
    TProgramArmFrm other(log, display, {&gauges[0], &gauges[1], &gauges[2], &gauges[3]}, ports);
    for (int i = 3; i < 12; ++i)
        add(i);
    auto* memo = other.findChild<MessageLogView*>("InfoMemo");
    ASSERT_NE(memo, nullptr);
    // Twelve lines, numbered 0 to 11, with a limit of five leave 7 to 11, which is what mid(7)
    // returns.
    const QString newest = all.mid(7).join('\n');
    EXPECT_TRUE(QTest::qWaitFor([&] { return memo->toPlainText() == newest; }, WaitBoundMs));
    EXPECT_EQ(memo->toPlainText(), newest);
    EXPECT_EQ(memo->lineCount(), 5);
    // The log itself has every line.
    EXPECT_EQ(log.lines(), all);
}

TEST_F(WindowTest, GaugesFollowTheirModels) {
    for (int n = 1; n <= ChannelCount; ++n) {
        auto* gauge = child<GaugeBar>(QStringLiteral("Gauge%1").arg(n));
        // Widget names count from 1 and the array from 0, so Gauge1 shows gauges[0]. Comparing
        // addresses proves that each bar uses the very model passed in, which equal values would
        // not.
        EXPECT_EQ(&gauge->model(), &gauges[static_cast<std::size_t>(n - 1)]);
        EXPECT_FALSE(gauge->isEnabled());
    }
    // Index 2 is channel 3. Position 16 of 64 is 16 * 100 / 64 = 25 percent, and the check on
    // Gauge4 shows that the neighbouring bar does not react.
    gauges[2].setEnabled(true);
    gauges[2].setMaximum(64);
    gauges[2].setPosition(16);
    auto* gauge3 = child<GaugeBar>("Gauge3");
    EXPECT_TRUE(gauge3->isEnabled());
    EXPECT_EQ(gauge3->percent(), 25);
    EXPECT_EQ(gauge3->shownText(), "25%");
    EXPECT_FALSE(child<GaugeBar>("Gauge4")->isEnabled());
    // A programmer working on its own: the bar says so instead of a percentage, and goes back
    // to the percentage when the text goes.
    gauges[2].setText("Stand-alone: 12 OK, 1 NG");
    EXPECT_EQ(gauge3->shownText(), "Stand-alone: 12 OK, 1 NG");
    gauges[2].setText({});
    EXPECT_EQ(gauge3->shownText(), "25%");
}

// Needs no window, just the application object from main, so it is a plain TEST. It changes the
// model and looks at the pixels the bar draws.
TEST(GaugeBarTest, DrawsPositionAndColourFromTheModel) {
    GaugeModel model;
    GaugeBar bar(model);
    bar.resize(202, 20);
    // grab() draws the bar afresh on each call, so a change in the model shows without running the
    // event loop or putting the widget on the screen.
    const auto pixel = [&bar](int x) { return bar.grab().toImage().pixelColor(x, 10); };

    model.setEnabled(true);
    model.setMaximum(200);
    // 50 of 200 is 25 percent, and a quarter of 202 pixels is about 50. Column 20 therefore lies
    // in the filled part and column 150 in the empty part, both well away from the edge between
    // them.
    model.setPosition(50);
    EXPECT_EQ(bar.percent(), 25);
    EXPECT_EQ(pixel(20), QColor(0, 0, 255));
    EXPECT_EQ(pixel(150), QColor(255, 255, 255));

    model.setColour(GaugeColour::Red);
    model.fill();
    EXPECT_EQ(bar.percent(), 100);
    EXPECT_EQ(pixel(20), QColor(255, 0, 0));
    EXPECT_EQ(pixel(190), QColor(255, 0, 0));

    // A lower maximum pulls the position down with it in the model; the bar shows just that.
    model.setMaximum(10);
    EXPECT_EQ(bar.percent(), 100);
    // A maximum of 0 has no meaningful percentage and would divide by zero; the bar must report 0
    // and draw nothing in the bar colour.
    model.setMaximum(0);
    EXPECT_EQ(bar.percent(), 0);
    EXPECT_NE(pixel(20), QColor(255, 0, 0));

    // Disabled: muted colours, so the operator sees the channel has not run.
    model.setMaximum(100);
    model.setColour(GaugeColour::Blue);
    // The bar is full, so column 20 would be plain blue if the channel were enabled. The muted
    // colour found there must be the one foreground() reports.
    model.setPosition(100);
    model.setEnabled(false);
    EXPECT_FALSE(bar.isEnabled());
    EXPECT_NE(pixel(20), QColor(0, 0, 255));
    EXPECT_EQ(bar.foreground(), pixel(20));
}

TEST_F(WindowTest, ClosingTellsTheCoreFirst) {
    int closing = 0;
    QObject::connect(window.get(), &TProgramArmFrm::closing, [&closing] { ++closing; });
    window->show();
    // close() returns true when the window accepted the close event. The core hears of it once,
    // through the closing signal, and no Exit command is sent on this path.
    EXPECT_TRUE(window->close());
    EXPECT_EQ(closing, 1);
    EXPECT_TRUE(commands.isEmpty());
}

TEST_F(WindowTest, ChipSetupPageComesToTheFront) {
    auto* pages = child<QTabWidget>("ViewPageCtrl");
    // Starts from the EEP page, because page 0 is in front by default and the call would otherwise
    // prove nothing.
    pages->setCurrentIndex(2);
    window->ShowChipSetupPage();
    EXPECT_EQ(pages->currentIndex(), 0);
}
