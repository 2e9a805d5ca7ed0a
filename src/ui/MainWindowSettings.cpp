// The settings controls of the "Chip Setup" page: chip type, protection and password, the
// "Signal Setup" and "Set SN/Numb" pages, their click handlers, the reading of all of them for
// the core, and setting them by name for the batch mode.
#include "MainWindow.h"

#include "CaptureSettings.h"
#include "MessageLog.h"
#include "NumberText.h"
#include "Prompt.h"
#include "SetupValues.h"
#include "SpinEdit.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace corvex {

namespace {

// Password length limit, used for the edit's own maximum, so SetOrCheck refuses a longer value
// too: it compares with the edit's maxLength().
constexpr int PasswordMaxLength = 16;
// Room for "0x" and eight hex digits: the initial "0x0000FFF0" is exactly ten characters long. A
// lower limit would cut that text, because QLineEdit truncates what it already holds when its
// maximum shrinks.
constexpr int SnTextMaxLength = 10;
constexpr int GainTextMaxLength = 4;
constexpr int NumberMaxTyped = 8;
// Positions in m_voltItems, and also the values Controls() reports for RadioGpVolt. They must
// follow the order of voltTexts in buildSignalPage.
constexpr int RadioVolt33 = 0;
constexpr int RadioVolt50 = 1;
// Index of "No Password Used" in ComBoxPSW. ComBoxPSWChange compares with it, so that item has to
// stay first in the list.
constexpr int PasswordItemNone = 0;
// What CheckBoxSNClick stores in SetupValues::SnEnable while the function is on; off is stored as
// 0.
constexpr std::uint8_t SnFunctionOn = 15;

// Takes the label's parent from the buddy, so the control must exist before its caption. The page
// builders therefore create their controls first and lay out the rows afterwards.
QLabel* Caption(const QString& text, QWidget* buddy, const QString& name) {
    auto* label = new QLabel(text, buddy->parentWidget());
    label->setObjectName(name);
    label->setBuddy(buddy);
    return label;
}

// The tick is set before anything is connected to the new box, so building the page emits no
// settingsEdited and runs no handler.
QCheckBox* CheckBox(const QString& name, const QString& caption, bool ticked, QWidget* parent) {
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(name);
    box->setChecked(ticked);
    return box;
}

// Starts disabled because the check box that enables the edit starts unticked. The handlers
// CheckBoxSNClick and ChkBoxSNLenClick enable it later.
QLineEdit* NumberEdit(const QString& name, const QString& text, int maxLength, QWidget* parent) {
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(name);
    edit->setMaxLength(maxLength);
    edit->setEnabled(false);
    return edit;
}

SpinEdit* Spin(const QString& name, int minimum, int maximum, int step, int value,
               QWidget* parent) {
    auto* spin = new SpinEdit(minimum, maximum, step, value, parent);
    spin->setObjectName(name);
    return spin;
}

// The item order carries meaning: Controls() hands the core the index for ComBoxProt and
// ComBoxPSW, so inserting an item in the middle renumbers the ones after it.
QComboBox* List(const QString& name, const QStringList& items, QWidget* parent) {
    auto* list = new QComboBox(parent);
    list->setObjectName(name);
    list->addItems(items);
    list->setCurrentIndex(0);
    return list;
}

} // namespace

// Creates the controls of the group and, through the two page builders, those of both inner pages.
// The pointers that connectSettingsHandlers and Controls() dereference are set here, so this has
// to run before either of them. The group is returned without a parent, for the caller to place.
QWidget* TProgramArmFrm::buildSettingsGroup() {
    auto* group = new QGroupBox;
    group->setObjectName(QStringLiteral("GroupBox2"));
    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->setVerticalSpacing(4);

    m_mcuName = List(QStringLiteral("MCUNameEdit"), {QStringLiteral("SQ7617")}, group);
    auto* devButton = new QPushButton(QStringLiteral("..."), group);
    devButton->setObjectName(QStringLiteral("DevButton"));
    // An explicit hide() lasts when the window is shown. SetOrCheck still finds the button by
    // name, but answers that it is not shown.
    devButton->hide();
    connect(devButton, &QPushButton::clicked, this, &TProgramArmFrm::DevButtonClick);
    m_chkEep =
        CheckBox(QStringLiteral("ChkBoxEep"), QStringLiteral("Program EEP Data"), false, group);
    m_comProt = List(QStringLiteral("ComBoxProt"),
                     {QStringLiteral("No Protection"), QStringLiteral("Disable OCD"),
                      QStringLiteral("Disable BL"), QStringLiteral("OCD Protection"),
                      QStringLiteral("BL Protection")},
                     group);
    m_comPsw = List(QStringLiteral("ComBoxPSW"),
                    {QStringLiteral("No Password Used"), QStringLiteral("OCD Password used"),
                     QStringLiteral("BL Password Used")},
                    group);
    m_editPsw = new QLineEdit(group);
    m_editPsw->setObjectName(QStringLiteral("EditPSW"));
    // Masks the drawing alone; text() still gives Controls() the characters as typed.
    m_editPsw->setEchoMode(QLineEdit::Password);
    m_editPsw->setMaxLength(PasswordMaxLength);

    m_pageControl1 = new QTabWidget(group);
    m_pageControl1->setObjectName(QStringLiteral("PageControl1"));
    m_pageControl1->addTab(buildSerialNumberPage(), QStringLiteral("Set SN/Numb"));
    m_pageControl1->addTab(buildSignalPage(), QStringLiteral("Signal Setup"));
    // "Signal Setup" is the second tab but the one in front at the start. The index follows the
    // order of the two addTab calls above.
    m_pageControl1->setCurrentIndex(1);

    // The row number advances with the last widget of each row. A widget added to an existing row
    // must go before the call that holds row++, or it lands one row lower.
    int row = 0;
    grid->addWidget(
        Caption(QStringLiteral("Chip Type: "), m_mcuName, QStringLiteral("LabelChipType")), row, 0);
    grid->addWidget(m_mcuName, row, 1);
    grid->addWidget(devButton, row++, 2);
    grid->addWidget(m_chkEep, row++, 0, 1, 3);
    grid->addWidget(Caption(QStringLiteral("Chip Protection:   "), m_comProt,
                            QStringLiteral("LabelProtection")),
                    row, 0);
    grid->addWidget(m_comProt, row++, 1, 1, 2);
    grid->addWidget(
        Caption(QStringLiteral("Chip Password:   "), m_comPsw, QStringLiteral("LabelPasswordMode")),
        row, 0);
    grid->addWidget(m_comPsw, row++, 1, 1, 2);
    grid->addWidget(
        Caption(QStringLiteral("Password:  "), m_editPsw, QStringLiteral("LabelPassword")), row, 0);
    grid->addWidget(m_editPsw, row++, 1, 1, 2);
    grid->addWidget(m_pageControl1, row, 0, 1, 3);
    // After the last row++ the counter stands on the tab widget's row, which takes the spare
    // height so the rows above stay compact.
    grid->setRowStretch(row, 1);
    grid->setColumnStretch(1, 1);
    return group;
}

QWidget* TProgramArmFrm::buildSignalPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabSheetSignal"));
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(6, 4, 6, 4);
    grid->setVerticalSpacing(3);

    m_chkAuDT =
        CheckBox(QStringLiteral("ChkBoxAuDT"), QStringLiteral("Auto-Chip Detect"), false, page);
    // The arguments are minimum, maximum, step and initial value: 300 to 1500 ms by 30, starting
    // at 510, which is seven steps above the minimum. SetOrCheck tests the limits but not the
    // step, so a job or script may set 515.
    m_spinInTm = Spin(QStringLiteral("SpinEditInTm"), 300, 1500, 30, 510, page);
    m_spinOuTim = Spin(QStringLiteral("SpinEditOuTim"), 300, 2000, 30, 510, page);
    m_spinPwr = Spin(QStringLiteral("SpinEditPwr"), 10, 1000, 10, 100, page);
    m_chkShutPow = CheckBox(QStringLiteral("ChkBoxShutPow"),
                            QStringLiteral("Shut VO after programming"), true, page);
    m_chkStrChip = CheckBox(QStringLiteral("ChkBoxStrChip"),
                            QStringLiteral("Run chip after programming"), false, page);
    m_chkRst = CheckBox(QStringLiteral("CheckBoxRst"), QStringLiteral("Out Reset After Programmed"),
                        true, page);

    // A group box stands for the whole choice under the name RadioGpVolt, while its items are
    // named RadioGpVolt0 and RadioGpVolt1. SetOrCheck accepts either form: the group takes an
    // index or text, an item takes a flag.
    m_radioVolt = new QGroupBox(QStringLiteral("I/F Voltage"), page);
    m_radioVolt->setObjectName(QStringLiteral("RadioGpVolt"));
    auto* voltRow = new QHBoxLayout(m_radioVolt);
    voltRow->setContentsMargins(8, 2, 8, 2);
    // The button group is exclusive by default, so checking one item unchecks the other. The ids
    // match the positions in m_voltItems.
    auto* voltGroup = new QButtonGroup(m_radioVolt);
    const QString voltTexts[] = {QStringLiteral("3.3V"), QStringLiteral("5.0V")};
    for (int i = 0; i < static_cast<int>(m_voltItems.size()); ++i) {
        auto* item = new QRadioButton(voltTexts[i], m_radioVolt);
        item->setObjectName(QStringLiteral("RadioGpVolt%1").arg(i));
        voltGroup->addButton(item, i);
        voltRow->addWidget(item);
        m_voltItems[static_cast<std::size_t>(i)] = item;
    }
    // The checked item and m_voltItem have to start out equal. RadioGpVoltClick compares them to
    // tell a real change from a click on the chosen item; with a different start value it would
    // misjudge the first click.
    m_voltItems[RadioVolt50]->setChecked(true);
    m_voltItem = RadioVolt50;

    int row = 0;
    grid->addWidget(m_chkAuDT, row++, 0, 1, 2);
    grid->addWidget(
        Caption(QStringLiteral("Chip In-Time(ms):  "), m_spinInTm, QStringLiteral("LabelInTime")),
        row, 0);
    grid->addWidget(m_spinInTm, row++, 1);
    grid->addWidget(Caption(QStringLiteral("Chip Off-Time(ms):  "), m_spinOuTim,
                            QStringLiteral("LabelOffTime")),
                    row, 0);
    grid->addWidget(m_spinOuTim, row++, 1);
    grid->addWidget(
        Caption(QStringLiteral("Power On Time (ms):  "), m_spinPwr, QStringLiteral("LabelPowerOn")),
        row, 0);
    grid->addWidget(m_spinPwr, row++, 1);
    grid->addWidget(m_chkShutPow, row++, 0, 1, 2);
    grid->addWidget(m_chkStrChip, row++, 0, 1, 2);
    grid->addWidget(m_chkRst, row++, 0, 1, 2);
    grid->addWidget(m_radioVolt, row++, 0, 1, 2);
    grid->setRowStretch(row, 1);
    return page;
}

// Builds the page in the state that an unticked CheckBoxSN and CheckBoxCtrl imply: the number
// edits, ChkBoxSNLen, ChkBoxPCSN and SpinEditNum are disabled. ChkBoxSNDP and SNOrderChk depend on
// no other control and stay enabled.
QWidget* TProgramArmFrm::buildSerialNumberPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabSheetSN"));
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(6, 4, 6, 4);
    grid->setVerticalSpacing(4);

    m_chkSN =
        CheckBox(QStringLiteral("CheckBoxSN"), QStringLiteral("Enable S/N function"), false, page);
    // The tool tip says in Chinese that the serial number is stored only in the Flash area.
    m_chkSN->setToolTip(QStringLiteral("序列号只存储于Flash区域！"));
    m_snEdit =
        NumberEdit(QStringLiteral("SNEdit"), QStringLiteral("0x00000000"), SnTextMaxLength, page);
    m_snHwEdit =
        NumberEdit(QStringLiteral("EditSNHW"), QStringLiteral("0x00000000"), SnTextMaxLength, page);
    m_gainEdit =
        NumberEdit(QStringLiteral("GainEdit"), QStringLiteral("0x01"), GainTextMaxLength, page);
    m_addrEdit =
        NumberEdit(QStringLiteral("AddrEdit"), QStringLiteral("0x0000FFF0"), SnTextMaxLength, page);
    m_chkSNLen =
        CheckBox(QStringLiteral("ChkBoxSNLen"), QStringLiteral("SN 8-Bytes Length"), false, page);
    m_chkSNLen->setEnabled(false);
    m_chkPCSN =
        CheckBox(QStringLiteral("ChkBoxPCSN"), QStringLiteral("Enable On-Line S/N"), false, page);
    m_chkPCSN->setEnabled(false);
    m_chkSNDP =
        CheckBox(QStringLiteral("ChkBoxSNDP"), QStringLiteral("S/N Decimal Display"), false, page);
    m_chkSNOrder =
        CheckBox(QStringLiteral("SNOrderChk"), QStringLiteral("S/N Big Endian"), false, page);
    m_chkCtrl = CheckBox(QStringLiteral("CheckBoxCtrl"), QStringLiteral("Enable Number Control "),
                         false, page);
    // The range is what SetOrCheck checks for a value set by name, up to 999999999; the limit on
    // typed length on the next line is a separate setting of the spin edit.
    m_spinNum = Spin(QStringLiteral("SpinEditNum"), 0, 999'999'999, 100, 0, page);
    m_spinNum->setMaxTypedLength(NumberMaxTyped);
    m_spinNum->setEnabled(false);

    int row = 0;
    grid->addWidget(m_chkSN, row, 0, 1, 2);
    grid->addWidget(m_chkSNLen, row++, 2, 1, 2);
    grid->addWidget(Caption(QStringLiteral("S/N Initial: "), m_snEdit, QStringLiteral("LabelSN")),
                    row, 0);
    grid->addWidget(m_snEdit, row, 1);
    grid->addWidget(Caption(QStringLiteral("S/N H/W: "), m_snHwEdit, QStringLiteral("LabelSNHW")),
                    row, 2);
    grid->addWidget(m_snHwEdit, row++, 3);
    grid->addWidget(Caption(QStringLiteral("S/N Gain: "), m_gainEdit, QStringLiteral("LabelGain")),
                    row, 0);
    grid->addWidget(m_gainEdit, row, 1);
    grid->addWidget(Caption(QStringLiteral("S/N Addr: "), m_addrEdit, QStringLiteral("LabelAddr")),
                    row, 2);
    grid->addWidget(m_addrEdit, row++, 3);
    grid->addWidget(m_chkPCSN, row, 0, 1, 2);
    grid->addWidget(m_chkSNDP, row++, 2, 1, 2);
    grid->addWidget(m_chkSNOrder, row++, 0, 1, 2);
    grid->addWidget(m_chkCtrl, row, 0, 1, 2);
    grid->addWidget(m_spinNum, row++, 2, 1, 2);

    m_serialGroup = new QGroupBox(QStringLiteral("S/N Allocation"), page);
    m_serialGroup->setObjectName(QStringLiteral("GroupSerialPool"));
    auto* serialRows = new QVBoxLayout(m_serialGroup);
    serialRows->setContentsMargins(6, 2, 6, 2);
    // The pairs hold the addresses of the member pointers, not their values, so that the loop can
    // assign each new label to its member as well as name it.
    for (auto [label, name] :
         {std::pair{&m_serialPool, "LabelSerialPool"}, std::pair{&m_serialNext, "LabelSerialNext"},
          std::pair{&m_serialLeft, "LabelSerialLeft"}}) {
        *label = new QLabel(m_serialGroup);
        (*label)->setObjectName(QString::fromLatin1(name));
        (*label)->setTextInteractionFlags(Qt::TextSelectableByMouse);
        serialRows->addWidget(*label);
    }
    // Stays hidden until ShowSerialAllocation receives a view with allocation on.
    m_serialGroup->hide();
    grid->addWidget(m_serialGroup, row++, 0, 1, 4);
    grid->setRowStretch(row, 1);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    return page;
}

// Makes two kinds of connection. The change signals (toggled, currentIndexChanged, textChanged)
// also fire when code sets a value, and lead to settingsEdited. The handlers hang on clicked and
// activated, which setChecked and setCurrentIndex do not emit; SetOrCheck has to raise those
// itself. Call it once, after the controls are built, since a second call would double every
// reaction.
void TProgramArmFrm::connectSettingsHandlers() {
    // Any change of a setting, for whoever keeps track of what the settings still hold.
    const auto edited = [this] { emit settingsEdited(); };
    for (QCheckBox* box : {m_chkEep, m_chkAuDT, m_chkShutPow, m_chkStrChip, m_chkRst, m_chkSN,
                           m_chkSNLen, m_chkPCSN, m_chkSNDP, m_chkSNOrder, m_chkCtrl})
        connect(box, &QCheckBox::toggled, this, edited);
    // Choosing the other voltage toggles both items, one off and one on, so a single change emits
    // settingsEdited twice. Listeners must bear repeated signals.
    for (QRadioButton* item : m_voltItems)
        connect(item, &QRadioButton::toggled, this, edited);
    for (QComboBox* list : {m_mcuName, m_comProt, m_comPsw})
        connect(list, &QComboBox::currentIndexChanged, this, edited);
    for (QLineEdit* edit : {m_editPsw, m_snEdit, m_snHwEdit, m_gainEdit, m_addrEdit})
        connect(edit, &QLineEdit::textChanged, this, edited);
    for (SpinEdit* spin : {m_spinInTm, m_spinOuTim, m_spinPwr, m_spinNum})
        connect(spin, &QSpinBox::textChanged, this, edited);

    // On a click Qt emits toggled before clicked, so settingsEdited goes out before these handlers
    // have adjusted the enabled states and texts.
    connect(m_chkAuDT, &QCheckBox::clicked, this, &TProgramArmFrm::CheckBoxAutClick);
    for (QRadioButton* item : m_voltItems)
        connect(item, &QRadioButton::clicked, this, &TProgramArmFrm::RadioGpVoltClick);
    // activated also fires when the operator picks the current item again. That does no harm here,
    // because the handler just derives the enabled state from the index.
    connect(m_comPsw, &QComboBox::activated, this, &TProgramArmFrm::ComBoxPSWChange);
    connect(m_chkSN, &QCheckBox::clicked, this, &TProgramArmFrm::CheckBoxSNClick);
    connect(m_chkSNLen, &QCheckBox::clicked, this, &TProgramArmFrm::ChkBoxSNLenClick);
    // The signal discards the returned message; the operator has already seen it through
    // reportError. SetOrCheck calls the handler directly to get that message.
    connect(m_chkSNDP, &QCheckBox::clicked, this, &TProgramArmFrm::ChkBoxSNDPClick);
    connect(m_chkCtrl, &QCheckBox::clicked, this, &TProgramArmFrm::CheckBoxCtrlClick);
}

// Takes a snapshot of the controls as they stand, disabled ones included. Number texts are passed
// on unconverted, so a serial number that does not parse goes to the core as typed. The chip type
// is not part of it.
ControlValues TProgramArmFrm::Controls() const {
    ControlValues c;
    c.ChkBoxEep = m_chkEep->isChecked();
    c.ComBoxProt = m_comProt->currentIndex();
    c.ComBoxPSW = m_comPsw->currentIndex();
    c.EditPSW = m_editPsw->text();
    c.ChkBoxAuDT = m_chkAuDT->isChecked();
    c.SpinEditInTm = m_spinInTm->Value();
    c.SpinEditOuTim = m_spinOuTim->Value();
    c.SpinEditPwr = m_spinPwr->Value();
    c.ChkBoxShutPow = m_chkShutPow->isChecked();
    c.ChkBoxStrChip = m_chkStrChip->isChecked();
    c.CheckBoxRst = m_chkRst->isChecked();
    // The choice is two-way: whatever is not 3.3V is reported as 5.0V.
    c.RadioGpVolt = m_voltItems[RadioVolt33]->isChecked() ? RadioVolt33 : RadioVolt50;
    c.CheckBoxSN = m_chkSN->isChecked();
    c.SNEdit = m_snEdit->text();
    c.EditSNHW = m_snHwEdit->text();
    c.GainEdit = m_gainEdit->text();
    c.AddrEdit = m_addrEdit->text();
    c.ChkBoxSNLen = m_chkSNLen->isChecked();
    c.ChkBoxPCSN = m_chkPCSN->isChecked();
    c.ChkBoxSNDP = m_chkSNDP->isChecked();
    c.SNOrderChk = m_chkSNOrder->isChecked();
    c.CheckBoxCtrl = m_chkCtrl->isChecked();
    c.SpinEditNum = m_spinNum->Value();
    return c;
}

// Emits settingsEdited when the tick really changes, by way of toggled. The box has no click
// handler, so nothing else needs to run.
void TProgramArmFrm::SetProgramEep(bool ticked) {
    m_chkEep->setChecked(ticked);
}

// Without a prompt the message box is modal and holds up the caller until it is dismissed.
void TProgramArmFrm::reportError(const QString& message) {
    if (m_prompt)
        m_prompt->Error(message);
    else
        QMessageBox::critical(this, windowTitle(), message);
}

// Enables the in-time and off-time edits with the tick. Their values are kept while disabled, so
// ticking again brings back the same numbers.
void TProgramArmFrm::CheckBoxAutClick() {
    const bool on = m_chkAuDT->isChecked();
    m_spinInTm->setEnabled(on);
    m_spinOuTim->setEnabled(on);
    m_log.InfoMsg(on ? QStringLiteral("Auto-Chip Detection is used!")
                     : QStringLiteral("Auto-Chip Detection is not used!"));
}

// A radio button emits clicked even when it was chosen already, and by then the checked state has
// moved on, so the previous choice must come from m_voltItem. Starting at 5.0V (1), a click on
// 3.3V gives 0, stores it and logs; a second click finds 0 equal to 0 and returns.
void TProgramArmFrm::RadioGpVoltClick() {
    // A click on the item already chosen changes nothing and says nothing.
    const int item = m_voltItems[RadioVolt33]->isChecked() ? RadioVolt33 : RadioVolt50;
    if (item == m_voltItem)
        return;
    m_voltItem = item;
    m_log.InfoMsg(item == RadioVolt33 ? QStringLiteral("3V3 Vout is selected!")
                                      : QStringLiteral("5V Vout is selected!"));
}

// Disabling the edit does not clear it: the password text stays, and Controls() still reports it
// along with index 0.
void TProgramArmFrm::ComBoxPSWChange() {
    m_editPsw->setEnabled(m_comPsw->currentIndex() != PasswordItemNone);
}

// Keeps view.on in m_serialAllocation, because CheckBoxSNClick must respect it when it later sets
// SNEdit's state and SetOrCheck refuses operator edits by it. During operator mode the labels and
// tool tip are updated, but the enabled state of SNEdit is not touched.
void TProgramArmFrm::ShowSerialAllocation(const SerialAllocationView& view) {
    m_serialAllocation = view.on;
    m_serialGroup->setVisible(view.on);
    m_serialPool->setText(view.pool);
    m_serialNext->setText(view.next);
    m_serialLeft->setText(view.left);
    // The numbers come from the pool: "S/N Initial" would only mislead.
    if (!m_operatorMode)
        m_snEdit->setEnabled(m_chkSN->isChecked() && !view.on);
    m_snEdit->setToolTip(view.on ? QStringLiteral("Serial numbers come from the pool while "
                                                  "allocation is on.")
                                 : QString());
}

// Besides a click, this runs when SetOrCheck sets the box by name, in Restore mode as well, so
// opening a job also updates the dependent controls, SnEnable and the log.
void TProgramArmFrm::CheckBoxSNClick() {
    const bool on = m_chkSN->isChecked();
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_addrEdit, m_snEdit, m_gainEdit, m_chkPCSN, m_chkSNLen})
        w->setEnabled(on);
    // Has to follow the loop, which has just enabled SNEdit with the others: while numbers come
    // from a pool, the edit stays disabled even with the function on.
    m_snEdit->setEnabled(on && !m_serialAllocation);
    m_snHwEdit->setEnabled(m_chkSNLen->isChecked());
    // The setup values are optional. With them bound, the flag changes at the click and does not
    // wait for the core to read Controls().
    if (m_setup)
        m_setup->SnEnable = on ? SnFunctionOn : 0;
    m_log.InfoMsg(on ? QStringLiteral("S/N Function is Enabled!")
                     : QStringLiteral("S/N Function is Disabled!"));
}

void TProgramArmFrm::ChkBoxSNLenClick() {
    m_snHwEdit->setEnabled(m_chkSNLen->isChecked());
}

// Rewrites both serial-number texts for the new state of the box. The results go into the edits
// before the error is reported, so a message box appears over texts that are already updated. A
// setText that changes a text emits settingsEdited.
QString TProgramArmFrm::ChkBoxSNDPClick() {
    const SnDisplayRewrite r =
        RewriteSnTexts(m_snEdit->text(), m_snHwEdit->text(), m_chkSNDP->isChecked());
    m_snEdit->setText(r.snText);
    m_snHwEdit->setText(r.hwText);
    if (!r.ok())
        reportError(r.message);
    return r.message;
}

// The count keeps its number while the limit is off; Controls() passes the tick and the number
// separately.
void TProgramArmFrm::CheckBoxCtrlClick() {
    const bool on = m_chkCtrl->isChecked();
    m_spinNum->setEnabled(on);
    m_log.InfoMsg(on ? QStringLiteral("Number Limited is Enabled!")
                     : QStringLiteral("Number Limited is Disabled!"));
}

namespace {

// Returns false in every case, so a check can end with "return Fail(...)". The error pointer may
// be null. Success does not clear *error, so callers should go by the returned flag and not by the
// text.
bool Fail(QString* error, const QString& message) {
    if (error)
        *error = message;
    return false;
}

// Accepts "0" and "1", with spaces around them. Words such as "true" give nullopt, which the
// callers turn into an error instead of taking it as off.
std::optional<bool> Flag(const QString& value) {
    const QString v = value.trimmed();
    if (v == u"1")
        return true;
    if (v == u"0")
        return false;
    return std::nullopt;
}

// An item index or an item's exact text; -1 when neither.
int ItemOf(const QString& value, int count, const std::function<QString(int)>& text) {
    // Texts are tried before indexes, so an item whose text happens to be a number wins over the
    // item at that position. The text must match exactly, including case and spaces, while an
    // index may have spaces around it. For the two voltages "5.0V" and " 1 " both give 1, and "2"
    // gives -1.
    for (int i = 0; i < count; ++i)
        if (text(i) == value)
            return i;
    const auto index = StrToInt(value.trimmed());
    // The range is checked before the cast, so a large number cannot wrap into a valid index. With
    // an empty list no index passes.
    if (index && *index >= 0 && *index < count)
        return static_cast<int>(*index);
    return -1;
}

// Settings controls that another control enables, and what the operator does to enable them.
struct Enabler {
    const char* control;
    const char* enabledBy;
    const char* action; // "%1" is the enabling control
};
// Serves the hints and ControlList; the enabling itself is done by the click handlers, so a change
// there must be repeated here. Entries may chain, as EditSNHW, ChkBoxSNLen, CheckBoxSN do, but
// must not form a circle: EnableHint would follow disabled controls round it without end.
constexpr Enabler Enablers[] = {
    {"SNEdit", "CheckBoxSN", "tick %1"},        {"GainEdit", "CheckBoxSN", "tick %1"},
    {"AddrEdit", "CheckBoxSN", "tick %1"},      {"ChkBoxPCSN", "CheckBoxSN", "tick %1"},
    {"ChkBoxSNLen", "CheckBoxSN", "tick %1"},   {"EditSNHW", "ChkBoxSNLen", "tick %1"},
    {"SpinEditInTm", "ChkBoxAuDT", "tick %1"},  {"SpinEditOuTim", "ChkBoxAuDT", "tick %1"},
    {"SpinEditNum", "CheckBoxCtrl", "tick %1"}, {"EditPSW", "ComBoxPSW", "choose a password in %1"},
};

// A line edit the operator types into; read-only ones only show things.
bool IsEditableLine(const QWidget* w) {
    const auto* edit = qobject_cast<const QLineEdit*>(w);
    return edit && !edit->isReadOnly();
}

// The edits that hold numbers, each read as CaptureSettings reads it. --set checks them at once,
// as it checks every other control, instead of a later command failing on the text.
const struct {
    const char* control;
    IntRange range;
} NumberEdits[] = {
    {"SNEdit", IntRange::Unsigned32},
    {"EditSNHW", IntRange::Unsigned32},
    {"AddrEdit", IntRange::Unsigned32},
    {"GainEdit", IntRange::Integer},
};

std::optional<IntRange> NumberRangeOf(const QString& name) {
    for (const auto& e : NumberEdits) {
        if (name == QLatin1String(e.control))
            return e.range;
    }
    return std::nullopt;
}

const QString NumberForms = QStringLiteral("decimal, or hexadecimal after $, x or 0x");

// The result points into the constant table, so it stays valid for the life of the program; null
// means that no other control enables this one.
const Enabler* EnablerOf(const QString& name) {
    for (const Enabler& e : Enablers) {
        if (name == QLatin1String(e.control))
            return &e;
    }
    return nullptr;
}

QString Quoted(const QStringList& texts) {
    QStringList quoted;
    for (const QString& t : texts)
        quoted << u'"' + t + u'"';
    return quoted.join(QStringLiteral(", "));
}

} // namespace

// Walks up the Enablers table and prepends each action, so the outermost step comes first. With
// ChkBoxSNLen disabled, EditSNHW first gives "tick ChkBoxSNLen", then CheckBoxSN is found enabled
// and ends the walk: "tick CheckBoxSN, then tick ChkBoxSNLen first".
QString TProgramArmFrm::EnableHint(const QString& name) const {
    // What enables the control, and, while that one is disabled too, what enables it first.
    QStringList actions;
    QString current = name;
    for (const Enabler* e = EnablerOf(current); e; e = EnablerOf(current)) {
        const QString by = QString::fromLatin1(e->enabledBy);
        actions.prepend(QString::fromLatin1(e->action).arg(by));
        const auto* enabler = findChild<QWidget*>(by);
        if (!enabler || enabler->isEnabled())
            break;
        current = by;
    }
    return actions.isEmpty() ? QString()
                             : actions.join(QStringLiteral(", then ")) + QStringLiteral(" first");
}

// The voltage group is a plain QGroupBox, so it is recognised by its pointer and not by its type.
// The port list passes as a combo box: it can be set by name, although ControlValueByName does not
// report it as a setting.
bool TProgramArmFrm::IsSetting(const QWidget* w) const {
    return w == m_radioVolt || qobject_cast<const QRadioButton*>(w) ||
           qobject_cast<const QCheckBox*>(w) || qobject_cast<const QComboBox*>(w) ||
           qobject_cast<const SpinEdit*>(w) || IsEditableLine(w);
}

QStringList TProgramArmFrm::ControlList() const {
    QStringList lines;
    const auto add = [&lines](const QWidget* w, const QString& kind, const QString& values) {
        QString line = QStringLiteral("  %1 %2 %3")
                           .arg(w->objectName().leftJustified(15), kind.leftJustified(10), values);
        if (const Enabler* enabler = EnablerOf(w->objectName()))
            line += QStringLiteral(" (enabled by %1)").arg(QLatin1String(enabler->enabledBy));
        lines << line;
    };
    for (const QWidget* w : findChildren<QWidget*>()) {
        const QString name = w->objectName();
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || w->isHidden() ||
            !IsSetting(w))
            continue;
        if (w == m_radioVolt) {
            QStringList texts;
            for (const QRadioButton* item : m_voltItems)
                texts << item->text();
            add(w, QStringLiteral("radio"),
                QStringLiteral("an item index 0..%1 or its text: %2")
                    .arg(texts.size() - 1)
                    .arg(Quoted(texts)));
        } else if (qobject_cast<const QRadioButton*>(w)) {
            add(w, QStringLiteral("radio item"),
                QStringLiteral("1 (choose another item to leave it)"));
        } else if (qobject_cast<const QCheckBox*>(w)) {
            add(w, QStringLiteral("check box"), QStringLiteral("0 or 1"));
        } else if (w == m_comboCom) {
            // Filled by discovery, after the list is asked for.
            add(w, QStringLiteral("list"),
                QStringLiteral("an item index or a port name of the list that discovery fills"));
        } else if (const auto* list = qobject_cast<const QComboBox*>(w)) {
            QStringList texts;
            for (int i = 0; i < list->count(); ++i)
                texts << list->itemText(i);
            add(w, QStringLiteral("list"),
                texts.isEmpty() ? QStringLiteral("an item index (no items now)")
                                : QStringLiteral("an item index 0..%1 or its text: %2")
                                      .arg(texts.size() - 1)
                                      .arg(Quoted(texts)));
        } else if (const auto* spin = qobject_cast<const SpinEdit*>(w)) {
            add(w, QStringLiteral("spin edit"),
                QStringLiteral("a number from %1 to %2").arg(spin->minimum()).arg(spin->maximum()));
        } else if (const auto* edit = qobject_cast<const QLineEdit*>(w)) {
            add(w, QStringLiteral("edit"),
                NumberRangeOf(name)
                    ? QStringLiteral("a number of at most %1 characters: %2")
                          .arg(edit->maxLength())
                          .arg(NumberForms)
                    : QStringLiteral("a text of at most %1 characters").arg(edit->maxLength()));
        }
    }
    return lines;
}

bool TProgramArmFrm::SetControlByName(const QString& name, const QString& value, QString* error,
                                      SetMode mode) {
    return SetOrCheck(name, value, error, mode, true);
}

// Uses Restore mode so that a disabled control does not count as an error, just as opening a job
// would set it regardless.
bool TProgramArmFrm::CheckControlValue(const QString& name, const QString& value, QString* error) {
    return SetOrCheck(name, value, error, SetMode::Restore, false);
}

bool TProgramArmFrm::SetOrCheck(const QString& name, const QString& value, QString* error,
                                SetMode mode, bool apply) {
    auto* w = findChild<QWidget*>(name);
    if (!w || name.isEmpty())
        return Fail(error, QStringLiteral("There is no control named '%1'.").arg(name));
    if (w->isHidden())
        return Fail(error, QStringLiteral("'%1' is not shown and cannot be set.").arg(name));
    if (!IsSetting(w))
        return Fail(error, QStringLiteral("'%1' is not a setting and takes no value.").arg(name));
    if (mode == SetMode::Operator && w == m_snEdit && m_serialAllocation)
        return Fail(error, QStringLiteral("'%1' is not edited by hand while serial numbers come "
                                          "from a pool (S/N allocation).")
                               .arg(name));
    if (mode == SetMode::Operator && !w->isEnabled()) {
        const QString hint = EnableHint(name);
        return Fail(error, hint.isEmpty()
                               ? QStringLiteral("'%1' is disabled and cannot be set.").arg(name)
                               : QStringLiteral("'%1' is disabled: %2.").arg(name, hint));
    }

    const auto cannotTake = [&](const QString& what) {
        return Fail(error,
                    QStringLiteral("'%1' cannot take the value '%2': %3.").arg(name, value, what));
    };
    // A disabled button ignores click(): a job being opened checks it and sends the click the
    // handlers listen to itself.
    const auto press = [mode](QAbstractButton* button, bool checked) {
        if (mode == SetMode::Operator) {
            button->click();
            return;
        }
        button->setChecked(checked);
        emit button->clicked(checked);
    };

    if (w == m_radioVolt) {
        const int item = ItemOf(value, static_cast<int>(m_voltItems.size()), [this](int i) {
            return m_voltItems[static_cast<std::size_t>(i)]->text();
        });
        if (item < 0)
            return cannotTake(QStringLiteral("expected 0, 1, \"3.3V\" or \"5.0V\""));
        if (!apply)
            return true;
        QRadioButton* radio = m_voltItems[static_cast<std::size_t>(item)];
        if (!radio->isChecked())
            press(radio, true);
        return true;
    }
    if (auto* radio = qobject_cast<QRadioButton*>(w)) {
        const auto flag = Flag(value);
        if (!flag)
            return cannotTake(QStringLiteral("expected 0 or 1"));
        if (!*flag && radio->isChecked())
            return cannotTake(QStringLiteral("choose another item of its group instead"));
        if (apply && *flag && !radio->isChecked())
            press(radio, true);
        return true;
    }
    if (auto* box = qobject_cast<QCheckBox*>(w)) {
        const auto flag = Flag(value);
        if (!flag)
            return cannotTake(QStringLiteral("expected 0 or 1"));
        if (!apply || *flag == box->isChecked())
            return true;
        if (box == m_chkSNDP) {
            {
                const QSignalBlocker block(box);
                box->setChecked(*flag);
            }
            // A job carries the serial-number texts as they were shown; they follow.
            if (mode == SetMode::Restore)
                return true;
            // The handler's conversion error is the caller's to know as well.
            const QString message = ChkBoxSNDPClick();
            return message.isEmpty() || Fail(error, message);
        }
        press(box, *flag);
        return true;
    }
    if (auto* list = qobject_cast<QComboBox*>(w)) {
        const int item = ItemOf(value, list->count(), [list](int i) { return list->itemText(i); });
        if (item < 0)
            return cannotTake(QStringLiteral("no such item"));
        if (apply && item != list->currentIndex()) {
            list->setCurrentIndex(item);
            emit list->activated(item);
            emit list->textActivated(list->itemText(item));
        }
        return true;
    }
    if (auto* spin = qobject_cast<SpinEdit*>(w)) {
        const auto number = StrToInt(value.trimmed());
        if (!number || *number < spin->minimum() || *number > spin->maximum())
            return cannotTake(QStringLiteral("expected a number from %1 to %2")
                                  .arg(spin->minimum())
                                  .arg(spin->maximum()));
        if (apply)
            spin->setValue(static_cast<int>(*number));
        return true;
    }
    // The one kind of setting left: an edit that takes text.
    auto* edit = qobject_cast<QLineEdit*>(w);
    if (value.size() > edit->maxLength())
        return cannotTake(QStringLiteral("at most %1 characters").arg(edit->maxLength()));
    // The operator's typing is checked when a command reads it; a job restores what was saved.
    if (const std::optional<IntRange> range = NumberRangeOf(name);
        mode == SetMode::Operator && range && !StrToInt(value, *range))
        return cannotTake(QStringLiteral("expected a number, %1").arg(NumberForms));
    if (apply)
        edit->setText(value);
    return true;
}

// Reads disabled and hidden controls too, unlike SetOrCheck, which refuses hidden ones. Lists are
// given by text, which ItemOf matches first, so a saved value still finds its item after the list
// is reordered.
std::optional<QString> TProgramArmFrm::ControlValueByName(const QString& name) const {
    auto* w = findChild<QWidget*>(name);
    if (!w || name.isEmpty())
        return std::nullopt;
    if (w == m_radioVolt) {
        for (const QRadioButton* item : m_voltItems)
            if (item->isChecked())
                return item->text();
        return QString();
    }
    // Radio buttons and check boxes share QAbstractButton, and the casts before have proved the
    // type, so the static_cast is valid.
    if (qobject_cast<QRadioButton*>(w) || qobject_cast<QCheckBox*>(w))
        return static_cast<QAbstractButton*>(w)->isChecked() ? QStringLiteral("1")
                                                             : QStringLiteral("0");
    // Must stay before the general combo box branch, which would otherwise return the port name as
    // a setting.
    if (w == m_comboCom)
        return std::nullopt; // the port list is no setting
    if (auto* list = qobject_cast<QComboBox*>(w))
        return list->currentText();
    if (auto* spin = qobject_cast<SpinEdit*>(w))
        return QString::number(spin->Value());
    // Read-only edits fall through to nullopt, in line with IsEditableLine, so what is reported
    // here is also a kind that can be set.
    if (auto* edit = qobject_cast<QLineEdit*>(w); edit && !edit->isReadOnly())
        return edit->text();
    return std::nullopt;
}

} // namespace corvex
