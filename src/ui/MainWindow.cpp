// The window shell: its frame, toolbar, menus, pages, status bar, the bindings to the core's
// models, the key preview and closing. The settings controls live in MainWindowSettings.cpp.
#include "MainWindow.h"

#include "AboutForm.h"
#include "AppIdentity.h"
#include "DeviceOptions.h"
#include "Display.h"
#include "GaugeBar.h"
#include "GaugeModel.h"
#include "Language.h"
#include "MessageLog.h"
#include "MessageLogView.h"
#include "PortList.h"
#include "ProductionPage.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace corvex {

namespace {

// Toolbar, tab pages and status bar share these 825 by 570 pixels; the constructor adds the height
// of the menu bar to them.
constexpr int ClientWidth = 825;
constexpr int ClientHeight = 570;
constexpr int ToolbarHeight = 35;
constexpr int WindowFontPixels = 11;
constexpr int MemoFontPixels = 12;
constexpr int AddressColumnWidth = 70;
constexpr int ByteColumnWidth = 25;
constexpr int TextColumnWidth = 130;
constexpr int HexRowHeight = 20;
constexpr int HexFontPixels = 10;
// The text column comes after the address in column 0 and sixteen byte columns, 1 to 16. Together
// they take 70 + 16 * 25 + 130 = 600 pixels, which has to fit the page because the grids show no
// horizontal scroll bar.
constexpr int HexTextColumn = 17;
constexpr int SettingsColumnWidth = 340;
// Indexed by panel number in buildStatusBar, so there must be a width for each entry of
// m_statusPanels.
constexpr std::array<int, 4> StatusPanelWidths = {100, 100, 400, 50};
constexpr char16_t KeyBlank = u' ';
constexpr char16_t KeyCarriageReturn = u'\r';
// The memo takes new log lines at most this often: at once after a quiet spell, in batches
// while lines keep coming.
constexpr int MemoBatchMs = 200;

const QColor LogBlue(0, 0, 255);
const QColor DeviceRed(255, 0, 0);

} // namespace

// The log, display, gauge models and port list are only referred to and must outlive the window.
// The build steps depend on their order: buildMenus hangs pop-ups on the memo and the EEP grid,
// which the pages create, bindModels writes into the status panels, the memo and the port box, and
// retranslate needs the panels and the English Captions item.
TProgramArmFrm::TProgramArmFrm(MessageLog& log, Display& display,
                               const std::array<GaugeModel*, ChannelCount>& gauges, PortList& ports,
                               QWidget* parent)
    : QMainWindow(parent), m_log(log), m_display(display), m_gaugeModels(gauges), m_ports(ports) {
    setObjectName(QStringLiteral("ProgramArmFrm"));
    setWindowTitle(ApplicationTitle());
    // CustomizeWindowHint switches off the default title-bar buttons, so the wanted ones are
    // listed one by one. There is no maximise button, as the window has a fixed size.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);

    QFont windowFont = font();
    windowFont.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                            QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
    // Sized in pixels, not points, so that the text keeps to the fixed pixel layout whatever
    // resolution the screen reports.
    windowFont.setPixelSize(WindowFontPixels);
    setFont(windowFont);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("ClientArea"));
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setCentralWidget(central);

    buildToolbar();
    layout->addWidget(m_panel1);

    m_viewPages = new QTabWidget(central);
    m_viewPages->setObjectName(QStringLiteral("ViewPageCtrl"));
    m_viewPages->addTab(buildChipPage(), QStringLiteral("Chip Setup"));
    m_viewPages->addTab(buildViewPage(m_hexViewer, QStringLiteral("HexViewer")),
                        QStringLiteral("Main Data"));
    m_viewPages->widget(1)->setObjectName(QStringLiteral("TabSheetFlash"));
    m_viewPages->addTab(buildViewPage(m_eepView, QStringLiteral("EEPView")),
                        QStringLiteral("EEP Data"));
    m_viewPages->widget(2)->setObjectName(QStringLiteral("TabSheetEep"));
    m_productionPage = new ProductionPage(m_viewPages);
    m_viewPages->addTab(m_productionPage, QStringLiteral("Production"));
    layout->addWidget(m_viewPages, 1);

    buildMenus();
    buildStatusBar();
    bindModels();
    connectSettingsHandlers();
    retranslate();

    m_about = new TAboutForm(this);

    // The client area is fixed; the menu bar comes on top of it, as the frame's own menu did.
    setFixedSize(ClientWidth, ClientHeight + menuBar()->sizeHint().height());
    ShowChipSetupPage();

    // Key preview: the window sees every typed character before the control that has the focus.
    qApp->installEventFilter(this);
}

TProgramArmFrm::~TProgramArmFrm() {
    // Taken off before the members are destroyed, so that no key pressed during the teardown
    // reaches eventFilter with m_autoButton already gone.
    qApp->removeEventFilter(this);
}

// A button does nothing itself: its click goes out as commandRequested with the command captured
// by value, the same signal the menus send. The panel must already have its layout, because the
// button is appended through it.
QToolButton* TProgramArmFrm::addToolButton(const QString& name, const QString& caption,
                                           const QString& hint, WindowCommand command) {
    auto* button = new QToolButton(m_panel1);
    button->setObjectName(name);
    button->setText(caption);
    button->setToolTip(hint);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus); // speed buttons never take the focus
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    connect(button, &QToolButton::clicked, this,
            [this, command] { emit commandRequested(command); });
    m_panel1->layout()->addWidget(button);
    return button;
}

void TProgramArmFrm::buildToolbar() {
    m_panel1 = new QFrame(this);
    m_panel1->setObjectName(QStringLiteral("Panel1"));
    m_panel1->setFrameShape(QFrame::StyledPanel);
    m_panel1->setFrameShadow(QFrame::Raised);
    m_panel1->setFixedHeight(ToolbarHeight);
    auto* row = new QHBoxLayout(m_panel1);
    row->setContentsMargins(2, 1, 2, 1);
    row->setSpacing(1);

    QStyle* s = style();
    // The order of the rows is the order of the buttons on the toolbar. An ampersand in a caption
    // marks its accelerator.
    const struct {
        const char* name;
        QString caption;
        const char* hint;
        WindowCommand command;
        QStyle::StandardPixmap icon;
    } buttons[] = {
        {"SpdBtnExit", QStringLiteral("Exit"), "Exit Application", WindowCommand::Exit,
         QStyle::SP_DialogCloseButton},
        {"SpdBtnOpen", QStringLiteral("&Load"), "Load Object File", WindowCommand::Load,
         QStyle::SP_DialogOpenButton},
        {"SpdBtnLD2", QStringLiteral("&Load More"), "Load More Object File",
         WindowCommand::LoadMore, QStyle::SP_FileDialogNewFolder},
        {"SpdBtnDownLoad", QStringLiteral("&Download"), "Download all data and setup to programmer",
         WindowCommand::Download, QStyle::SP_ArrowDown},
        {"SpeedButtonRD", QStringLiteral("&Read"), "Read data from chip", WindowCommand::Read,
         QStyle::SP_ArrowUp},
        {"SpdBtnEncyPrg", tr("启动烧写"), "", WindowCommand::StandAlone, QStyle::SP_MediaPlay},
        {"AutoSpdBtn", QStringLiteral("&Auto"),
         "Auto Programming (Blank,Erase,Programing, Verify and Lock if enabled)",
         WindowCommand::Auto, QStyle::SP_MediaSeekForward},
        {"SpdBtnBlank", QStringLiteral("&Blank"), "Chip Blank Check", WindowCommand::Blank,
         QStyle::SP_FileDialogContentsView},
        {"SpdBtnErase", QStringLiteral("&Erase"), "Chip erase", WindowCommand::Erase,
         QStyle::SP_TrashIcon},
        {"SpdBtnProg", QStringLiteral("&Prog"), "Chip Programming", WindowCommand::Prog,
         QStyle::SP_DialogSaveButton},
        {"SpdBtnVerify", QStringLiteral("&Verify"), "Chip verify and write lock data",
         WindowCommand::Verify, QStyle::SP_DialogApplyButton},
    };
    // "&Load" and "&Load More" both underline the L. Qt takes a key that two controls carry as
    // ambiguous and presses neither; the first control with the accelerator keeps it, and the
    // others are pressed with the mouse.
    QList<QKeySequence> accelerators;
    for (const auto& b : buttons) {
        QToolButton* button = addToolButton(QString::fromLatin1(b.name), b.caption,
                                            QString::fromLatin1(b.hint), b.command);
        button->setIcon(s->standardIcon(b.icon));
        // Kept because the blank and Return keys start Auto only while this button is enabled.
        if (b.command == WindowCommand::Auto)
            m_autoButton = button;
        // setText has already derived the shortcut from the ampersand. "&Load" yields Alt+L and is
        // noted; "&Load More" yields Alt+L again, is found in the list and loses it. "Exit" has no
        // ampersand, and its empty sequence is never noted. Setting a new text later derives the
        // shortcut afresh.
        const QKeySequence accelerator = button->shortcut();
        if (accelerators.contains(accelerator))
            button->setShortcut(QKeySequence());
        else if (!accelerator.isEmpty())
            accelerators << accelerator;
    }
    // Comes after the buttons, so it takes up the spare width and packs them to the left.
    row->addStretch();
}

// Menu items and toolbar buttons request the same WindowCommand values, so whoever handles
// commandRequested need not know where a request came from. The pages must exist before this runs,
// since the pop-up menus are attached to m_infoMemo and m_eepView.
void TProgramArmFrm::buildMenus() {
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu1"));

    // Adds an item that requests a command. Passing {} as the shortcut leaves it without a key;
    // the action is returned so that a caller can hide it or keep it for later.
    const auto add = [this](QMenu* menu, const char* name, const QString& text,
                            const QKeySequence& shortcut, WindowCommand command) {
        QAction* a = menu->addAction(text);
        a->setObjectName(QString::fromLatin1(name));
        a->setShortcut(shortcut);
        connect(a, &QAction::triggered, this, [this, command] { emit commandRequested(command); });
        return a;
    };
    const auto separator = [](QMenu* menu, const char* name) {
        QAction* a = menu->addSeparator();
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("File1"));
    add(file, "Execute1", QStringLiteral("&Load File"), QKeySequence(Qt::CTRL | Qt::Key_L),
        WindowCommand::Load);
    add(file, "SaveFile1", QStringLiteral("&Save File"), QKeySequence(Qt::CTRL | Qt::Key_S),
        WindowCommand::SaveFile);
    separator(file, "N1");
    add(file, "LoadEepData1", QStringLiteral("Load EEP Data"), {}, WindowCommand::LoadEep);
    add(file, "SaveEepData1", QStringLiteral("Save EEP Data"), {}, WindowCommand::SaveEep);
    separator(file, "N2");
    // This item has a signal of its own instead of a WindowCommand, so it is made without the add
    // helper.
    QAction* exportRecords = file->addAction(QStringLiteral("Export Records..."));
    exportRecords->setObjectName(QStringLiteral("ExportRecords1"));
    connect(exportRecords, &QAction::triggered, this, &TProgramArmFrm::exportRecordsRequested);
    separator(file, "N7");
    add(file, "Exit1", QStringLiteral("E&xit"), QKeySequence(Qt::CTRL | Qt::Key_X),
        WindowCommand::Exit);

    QMenu* command = bar->addMenu(QStringLiteral("&Command"));
    command->setObjectName(QStringLiteral("Command1"));
    add(command, "AutoProgram1", QStringLiteral("&Auto Program"), QKeySequence(Qt::Key_F5),
        WindowCommand::Auto);
    separator(command, "N3");
    add(command, "Download1", QStringLiteral("&Download"), QKeySequence(Qt::Key_F4),
        WindowCommand::Download);
    add(command, "ChipBlankCheck1", QStringLiteral("&Blank Check"), QKeySequence(Qt::Key_F6),
        WindowCommand::Blank);
    add(command, "EraseChip1", QStringLiteral("&Erase Chip"), QKeySequence(Qt::Key_F7),
        WindowCommand::Erase);
    add(command, "Programming1", QStringLiteral("&Programming"), QKeySequence(Qt::Key_F8),
        WindowCommand::Prog);
    add(command, "VeriufyDownload1", QStringLiteral("&Verification"), QKeySequence(Qt::Key_F9),
        WindowCommand::Verify);
    // Hidden together with Protect Chip, the only item it sets apart; N5 below then divides the
    // group alone.
    separator(command, "N4")->setVisible(false);
    add(command, "ProtectChip1", QStringLiteral("Protect Chip (Config)"), {},
        WindowCommand::ProtectChip)
        ->setVisible(false);
    separator(command, "N5");
    add(command, "ReadFlash1", QStringLiteral("&Read Chip Memory"),
        QKeySequence(Qt::CTRL | Qt::Key_R), WindowCommand::Read);
    add(command, "ReadChipInfoMemory1", QStringLiteral("Read Chip Info Memory"), {},
        WindowCommand::ReadInfo);
    separator(command, "N6");
    add(command, "ReadChipEepData1", QStringLiteral("Read EEP Data"), {}, WindowCommand::ReadEep);
    add(command, "WriteChipEepData1", QStringLiteral("Write EEP Data"), {},
        WindowCommand::WriteEep);
    add(command, "VerifyChipEEPData1", QStringLiteral("Verify EEP Data"), {},
        WindowCommand::VerifyEep);

    // Jobs. The shortcuts keep clear of the File and Command ones (Ctrl+L, Ctrl+S, Ctrl+X,
    // Ctrl+R, F4 to F9).
    QMenu* job = bar->addMenu(QStringLiteral("&Job"));
    job->setObjectName(QStringLiteral("Job1"));
    add(job, "OpenJob1", QStringLiteral("&Open Job..."), QKeySequence(Qt::CTRL | Qt::Key_O),
        WindowCommand::OpenJob);
    add(job, "SaveJob1", QStringLiteral("&Save Job..."),
        QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), WindowCommand::SaveJob);
    add(job, "SaveJobLocked1", QStringLiteral("Save Job &Locked..."),
        QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L), WindowCommand::SaveJobLocked);
    separator(job, "N8");
    m_unlockJob = add(job, "UnlockJob1", QStringLiteral("&Unlock..."),
                      QKeySequence(Qt::CTRL | Qt::Key_U), WindowCommand::UnlockJob);
    m_closeJob = add(job, "CloseJob1", QStringLiteral("&Close Job"),
                     QKeySequence(Qt::CTRL | Qt::Key_W), WindowCommand::CloseJob);
    // A disabled action ignores its shortcut as well, so Ctrl+U and Ctrl+W do nothing until these
    // two are enabled through the kept pointers.
    m_unlockJob->setEnabled(false);
    m_closeJob->setEnabled(false);
    // Who signed the open job: shown, never chosen.
    m_jobSignersSeparator = separator(job, "N9");
    // Starts without a text and hidden along with its separator, so that the menu shows no empty
    // row while there are no signers to name.
    m_jobSigners = job->addAction(QString());
    m_jobSigners->setObjectName(QStringLiteral("JobSigners1"));
    m_jobSigners->setEnabled(false);
    m_jobSignersSeparator->setVisible(false);
    m_jobSigners->setVisible(false);

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    help->setObjectName(QStringLiteral("Help1"));
    QAction* about = help->addAction(QStringLiteral("About"));
    about->setObjectName(QStringLiteral("About1"));
    connect(about, &QAction::triggered, this, &TProgramArmFrm::About1Click);

    // Pop-up of the message log.
    m_popupLog = new QMenu(this);
    m_popupLog->setObjectName(QStringLiteral("PopupMenu2"));
    QAction* clear = m_popupLog->addAction(QStringLiteral("Clear Information"));
    clear->setObjectName(QStringLiteral("ClearInformation1"));
    connect(clear, &QAction::triggered, this, &TProgramArmFrm::ClearInformation1Click);
    // This policy replaces the view's built-in menu with a signal. For a scrolling view the
    // signalled position is relative to the viewport, not to the outer widget, which is why the
    // handler maps it through viewport(); mapping it through the view would shift the menu by the
    // frame.
    m_infoMemo->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_infoMemo, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        m_popupLog->popup(m_infoMemo->viewport()->mapToGlobal(at));
    });

    // Pop-up of the EEP view.
    m_popupEep = new QMenu(this);
    m_popupEep->setObjectName(QStringLiteral("PopupMenuEEP"));
    // The same two commands as in the File menu, within reach of the data they concern.
    add(m_popupEep, "LoadEEPDataFmFile", QStringLiteral("Load EEP Data form File"), {},
        WindowCommand::LoadEep);
    add(m_popupEep, "SaveEEpDatatoFile1", QStringLiteral("Save EEP Data to File"), {},
        WindowCommand::SaveEep);
    m_eepView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_eepView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        m_popupEep->popup(m_eepView->viewport()->mapToGlobal(at));
    });
}

// Builds the settings and port box on the left and the device panel, log and gauges on the right.
// It fills members that the later steps rely on, among them m_comboCom, m_infoPanel, m_infoMemo,
// m_gauges and the actions of the options menu, so it has to run before buildMenus and bindModels.
QWidget* TProgramArmFrm::buildChipPage() {
    // Made without a parent: addTab hands the page to the tab widget, which owns it from then on.
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabSheetChip"));
    auto* columns = new QHBoxLayout(page);
    columns->setContentsMargins(4, 4, 4, 4);
    columns->setSpacing(6);

    // Left: the settings, then the port selection.
    auto* left = new QVBoxLayout;
    left->setSpacing(4);
    QWidget* settings = buildSettingsGroup();
    settings->setFixedWidth(SettingsColumnWidth);
    left->addWidget(settings, 1);

    auto* ports = new QGroupBox(page);
    ports->setObjectName(QStringLiteral("GroupBox4"));
    ports->setFixedWidth(SettingsColumnWidth);
    auto* portGrid = new QGridLayout(ports);
    portGrid->setContentsMargins(6, 6, 6, 6);
    auto* selectLabel = new QLabel(QStringLiteral("Select Device: "), ports);
    selectLabel->setObjectName(QStringLiteral("LabelSelectDevice"));
    m_comboCom = new QComboBox(ports);
    m_comboCom->setObjectName(QStringLiteral("ComboBoxCOM"));
    // Editable so that it can show texts that are not entries ("No Device Availiable!"); the
    // operator only picks from the list.
    m_comboCom->setEditable(true);
    m_comboCom->lineEdit()->setReadOnly(true);
    m_comboCom->setInsertPolicy(QComboBox::NoInsert);
    QFont bold = m_comboCom->font();
    bold.setBold(true);
    m_comboCom->setFont(bold);
    selectLabel->setBuddy(m_comboCom);
    auto* fresh = new QPushButton(QStringLiteral("Fresh Device"), ports);
    fresh->setObjectName(QStringLiteral("BitBtnFresh"));
    fresh->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    auto* find = new QPushButton(QStringLiteral("Find Device"), ports);
    find->setObjectName(QStringLiteral("BitBtnFindCOM"));
    find->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
    connect(fresh, &QPushButton::clicked, this,
            [this] { emit commandRequested(WindowCommand::Fresh); });
    connect(find, &QPushButton::clicked, this,
            [this] { emit commandRequested(WindowCommand::FindDevice); });
    // How programmers are found and which channel each takes (the device options), in a menu
    // under the label: the page has no room for more rows.
    auto* deviceOptions = new QToolButton(ports);
    deviceOptions->setObjectName(QStringLiteral("DevOptionsBtn"));
    deviceOptions->setText(QStringLiteral("Options"));
    deviceOptions->setPopupMode(QToolButton::InstantPopup);
    deviceOptions->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto* optionsMenu = new QMenu(deviceOptions);
    optionsMenu->setObjectName(QStringLiteral("PopupMenuDevices"));
    // Menus do not show the tool tips of their actions unless told to. Forget Channels depends on
    // it, as its tip lists the programmers that would be forgotten.
    optionsMenu->setToolTipsVisible(true);
    deviceOptions->setMenu(optionsMenu);
    m_findWhenPluggedIn =
        optionsMenu->addAction(QStringLiteral("Find programmers when plugged in"));
    m_findWhenPluggedIn->setObjectName(QStringLiteral("FindWhenPluggedIn1"));
    m_findWhenPluggedIn->setCheckable(true);
    m_findWhenPluggedIn->setToolTip(
        QStringLiteral("Search for devices by itself when a programmer is plugged in, once every "
                       "channel is idle"));
    m_keepChannels = optionsMenu->addAction(QStringLiteral("Keep channels by programmer"));
    m_keepChannels->setObjectName(QStringLiteral("KeepChannels1"));
    m_keepChannels->setCheckable(true);
    m_keepChannels->setToolTip(
        QStringLiteral("Each programmer gets its channel back after a re-plug or a restart"));
    optionsMenu->addSeparator();
    m_forgetChannels = optionsMenu->addAction(QStringLiteral("Forget Channels"));
    m_forgetChannels->setObjectName(QStringLiteral("ForgetChannels1"));
    // For an operator who does not read the Chinese captions; kept in the settings file.
    optionsMenu->addSeparator();
    m_englishCaptions = optionsMenu->addAction(QStringLiteral("English Captions"));
    m_englishCaptions->setObjectName(QStringLiteral("EnglishCaptions1"));
    m_englishCaptions->setCheckable(true);
    m_englishCaptions->setToolTip(
        QStringLiteral("Show English for the Chinese captions, hints and status-bar texts"));
    // The handlers in this menu listen to triggered, which comes from the operator's choice and
    // not from setChecked. retranslate and syncDeviceOptions can therefore set the marks without
    // writing an option back.
    connect(m_englishCaptions, &QAction::triggered, this, [this](bool on) {
        const QString language = on ? QStringLiteral("en") : QString();
        InstallLanguage(language);
        // Saving comes after installing, so a settings file that cannot be written still leaves
        // the chosen captions on screen until the program ends.
        if (!SaveLanguage(language))
            reportError(QStringLiteral("The language cannot be kept in the settings file; it "
                                       "holds for this run only."));
    });
    // The pointer is tested in each of these handlers because the menu is built before
    // setDeviceOptions supplies the options, and they may also be taken away again with null.
    connect(m_findWhenPluggedIn, &QAction::triggered, this, [this](bool on) {
        if (m_deviceOptions)
            m_deviceOptions->setFindWhenPluggedIn(on);
    });
    connect(m_keepChannels, &QAction::triggered, this, [this](bool on) {
        if (m_deviceOptions)
            m_deviceOptions->setKeepChannels(on);
    });
    connect(m_forgetChannels, &QAction::triggered, this, [this] {
        if (m_deviceOptions)
            m_deviceOptions->forgetChannels();
    });
    portGrid->addWidget(selectLabel, 0, 0);
    portGrid->addWidget(m_comboCom, 0, 1, 1, 2);
    portGrid->addWidget(fresh, 1, 1);
    portGrid->addWidget(find, 1, 2);
    portGrid->addWidget(deviceOptions, 1, 0);
    // Gives the items their first state. It needs the two check items and Forget Channels, so it
    // cannot move above their creation.
    syncDeviceOptions();
    portGrid->setColumnStretch(1, 1);
    portGrid->setColumnStretch(2, 1);
    left->addWidget(ports);
    columns->addLayout(left);

    // Right: device panel, message log, gauges.
    auto* right = new QVBoxLayout;
    right->setSpacing(3);
    m_infoPanel = new QLabel(page);
    m_infoPanel->setObjectName(QStringLiteral("InfoPanel"));
    m_infoPanel->setFrameShape(QFrame::Panel);
    m_infoPanel->setFrameShadow(QFrame::Sunken);
    m_infoPanel->setAlignment(Qt::AlignCenter);
    m_infoPanel->setMinimumHeight(26);
    QFont infoFont = m_infoPanel->font();
    infoFont.setBold(true);
    infoFont.setPixelSize(MemoFontPixels + 2);
    m_infoPanel->setFont(infoFont);
    QPalette infoPalette = m_infoPanel->palette();
    infoPalette.setColor(QPalette::WindowText, DeviceRed);
    m_infoPanel->setPalette(infoPalette);
    right->addWidget(m_infoPanel);

    m_infoMemo = new MessageLogView(page);
    m_infoMemo->setObjectName(QStringLiteral("InfoMemo"));
    m_infoMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont memoFont = m_infoMemo->font();
    // The first two names belong to the same font, which a system may list under its Chinese or
    // its Latin name; the others are tried in turn when it is not installed.
    memoFont.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"),
                          QStringLiteral("NSimSun"), QStringLiteral("Noto Serif CJK SC"),
                          QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Zen Hei")});
    memoFont.setPixelSize(MemoFontPixels);
    m_infoMemo->setFont(memoFont);
    QPalette memoPalette = m_infoMemo->palette();
    memoPalette.setColor(QPalette::Text, LogBlue);
    m_infoMemo->setPalette(memoPalette);
    right->addWidget(m_infoMemo, 1);

    // Channels count from 1 and the arrays from 0, so Gauge1 shows m_gaugeModels[0]. GaugeBar
    // keeps a reference to its model: no pointer in the array may be null, and the models must
    // outlive the bars.
    for (int n = 1; n <= ChannelCount; ++n) {
        auto* gauge = new GaugeBar(*m_gaugeModels[static_cast<std::size_t>(n - 1)], page);
        gauge->setObjectName(QStringLiteral("Gauge%1").arg(n));
        m_gauges[static_cast<std::size_t>(n - 1)] = gauge;
        right->addWidget(gauge);
    }
    columns->addLayout(right, 1);

    // Put in no layout and hidden: it takes no room on the page and merely carries the product
    // name that bindModels keeps up to date.
    m_productEdit = new QLineEdit(page);
    m_productEdit->setObjectName(QStringLiteral("ProductEdit"));
    m_productEdit->setReadOnly(true);
    m_productEdit->hide();
    return page;
}

// Makes a read-only grid on a page of its own. The view is a reference to the caller's member,
// which is set here and can be used once the call returns; the grid stays empty until
// setViewModels gives it a model.
QWidget* TProgramArmFrm::buildViewPage(QTableView*& view, const QString& name) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(2, 2, 2, 2);
    view = new QTableView(page);
    view->setObjectName(name);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setWordWrap(false);
    view->verticalHeader()->hide();
    // Fixed sections cannot be dragged by the operator, and no row height is worked out from its
    // contents, however long the image is.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(HexRowHeight);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->horizontalHeader()->setMinimumSectionSize(ByteColumnWidth);
    view->horizontalHeader()->setDefaultSectionSize(ByteColumnWidth);
    view->horizontalHeader()->setHighlightSections(false);
    // The address column is only 70 pixels wide: clip rather than shorten an address to "…".
    view->setTextElideMode(Qt::ElideNone);
    QFont cells = view->font();
    cells.setPixelSize(HexFontPixels);
    view->setFont(cells);
    layout->addWidget(view);
    return page;
}

// Gives both grids their models without taking ownership. Either pointer may be null, which leaves
// that grid empty.
void TProgramArmFrm::setViewModels(QAbstractItemModel* mainImage, QAbstractItemModel* eepImage) {
    for (const auto& [grid, model] :
         {std::pair{m_hexViewer, mainImage}, std::pair{m_eepView, eepImage}}) {
        // The lambda below captures this plain copy, because older C++ standards do not let a
        // lambda capture a structured binding.
        QTableView* view = grid;
        view->setModel(model);
        // Columns start at the default byte width of 25 pixels, so the address and text columns
        // are widened separately. The counts are checked because a grid without a model has no
        // columns and a model may have fewer than eighteen.
        const auto widths = [view] {
            QHeaderView* h = view->horizontalHeader();
            if (h->count() > 0)
                h->resizeSection(0, AddressColumnWidth);
            if (h->count() > HexTextColumn)
                h->resizeSection(HexTextColumn, TextColumnWidth);
        };
        widths();
        if (model) {
            // A reset or newly inserted columns can bring the default widths back, so they are set
            // again. With the view as context the connection ends when the view is destroyed, and
            // the captured pointer is not used after that.
            connect(model, &QAbstractItemModel::modelReset, view, widths);
            connect(model, &QAbstractItemModel::columnsInserted, view, widths);
        }
    }
}

void TProgramArmFrm::buildStatusBar() {
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("StatusBar1"));
    bar->setSizeGripEnabled(false);
    for (int i = 0; i < static_cast<int>(m_statusPanels.size()); ++i) {
        auto* panel = new QLabel(bar);
        panel->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Sunken);
        const bool last = i + 1 == static_cast<int>(m_statusPanels.size());
        // The last panel reaches to the right edge, as a status bar's last panel does.
        if (last)
            panel->setMinimumWidth(StatusPanelWidths[static_cast<std::size_t>(i)]);
        else
            panel->setFixedWidth(StatusPanelWidths[static_cast<std::size_t>(i)]);
        bar->addWidget(panel, last ? 1 : 0);
        m_statusPanels[static_cast<std::size_t>(i)] = panel;
    }
    m_diskWarning = new QLabel(bar);
    m_diskWarning->setObjectName(QStringLiteral("StatusDiskWarning"));
    m_diskWarning->setStyleSheet(QStringLiteral("QLabel { color: #c00000; font-weight: bold; }"));
    m_diskWarning->hide();
    // A permanent widget sits at the right end of the bar and is not covered by temporary status
    // messages, so the warning stays readable for as long as it is set.
    bar->addPermanentWidget(m_diskWarning);
}

void TProgramArmFrm::setDiskWarning(const QString& text) {
    // An empty text takes the warning away. The production page receives the same text, so the two
    // places always agree.
    m_diskWarning->setText(text);
    m_diskWarning->setVisible(!text.isEmpty());
    m_productionPage->setDiskWarning(text);
}

// Each part copies what the model holds now and connects to its signal, because the signals report
// only later changes. Without the first copy, whatever was set before the window existed would be
// missing until it next changed.
void TProgramArmFrm::bindModels() {
    // Message log: the memo shows its newest lines, as many as the log keeps in memory (older
    // ones are in the files). Programmers in stand-alone mode report hundreds of lines a
    // second; the memo takes them in batches, a few times a second, and repaints once a batch.
    m_infoMemo->setLineLimit(m_log.viewLimit());
    // Lines logged before the window was built go through the same pending list and are shown at
    // once, without waiting for the timer.
    m_memoPending = m_log.recentLines();
    FlushInfoMemo();
    m_memoFlush = new QTimer(this);
    m_memoFlush->setSingleShot(true);
    connect(m_memoFlush, &QTimer::timeout, this, &TProgramArmFrm::FlushInfoMemo);
    // With an empty log FlushInfoMemo has returned without starting this clock, and the elapsed
    // time of a clock that was never started is undefined. The first appended line already reads
    // it.
    m_memoFlushed.start();
    connect(&m_log, &MessageLog::lineAppended, this, [this](const QString& line) {
        m_memoPending.append(line);
        // The memo would drop lines beyond its limit anyway, so the oldest waiting line goes when
        // a new one exceeds it, and a burst does not make the list grow without end.
        if (m_memoPending.size() > m_log.viewLimit())
            m_memoPending.removeFirst();
        // Waits for the rest of the 200 ms since the last batch: 50 ms after it the timer runs for
        // 150 ms, while 900 ms after it the difference is -700, is raised to 0 and the line
        // appears on the next pass of the event loop. A running timer is left alone, since
        // restarting it on each line would put the batch off for as long as lines keep coming.
        if (!m_memoFlush->isActive())
            m_memoFlush->start(std::max<qint64>(0, MemoBatchMs - m_memoFlushed.elapsed()));
    });
    connect(&m_log, &MessageLog::cleared, this, [this] {
        // The timer and the waiting lines go too, otherwise a batch collected before the clearing
        // would turn up in the emptied memo.
        m_memoFlush->stop();
        m_memoPending.clear();
        m_infoMemo->clear();
    });

    // Display texts.
    for (int i = 0; i < static_cast<int>(m_statusPanels.size()); ++i)
        m_statusPanels[static_cast<std::size_t>(i)]->setText(shownText(m_display.statusPanel(i)));
    connect(&m_display, &Display::statusPanelChanged, this, [this](int index, const QString& t) {
        // The index comes with the signal, so a number that has no panel here is ignored instead
        // of reaching past the array.
        if (index >= 0 && index < static_cast<int>(m_statusPanels.size()))
            m_statusPanels[static_cast<std::size_t>(index)]->setText(shownText(t));
    });
    m_infoPanel->setText(m_display.devicePanel());
    connect(&m_display, &Display::devicePanelChanged, m_infoPanel, &QLabel::setText);
    m_productEdit->setText(m_display.productName());
    connect(&m_display, &Display::productNameChanged, m_productEdit, &QLineEdit::setText);

    // Port list.
    syncPortList();
    connect(&m_ports, &PortList::changed, this, &TProgramArmFrm::syncPortList);
}

// Runs at the end of construction and again on each language change. It starts from the source
// texts every time, not from what is on screen, so the captions can be switched back and forth.
void TProgramArmFrm::retranslate() {
    // The window's own captions that are not English.
    static const struct {
        const char* object;
        const char* property;
        const char* source;
    } captions[] = {
        {"SpdBtnEncyPrg", "text", QT_TR_NOOP("启动烧写")},
        {"CheckBoxSN", "toolTip", QT_TR_NOOP("序列号只存储于Flash区域！")},
    };
    // Widgets are looked up by object name, so a name changed in one of the builders must be
    // changed in the table too; a name that is not found is passed over silently. Setting the
    // property by its name lets button texts and tool tips share one loop.
    for (const auto& c : captions) {
        if (QWidget* w = findChild<QWidget*>(QString::fromLatin1(c.object)))
            w->setProperty(c.property, tr(c.source));
    }
    // Read again from the display, which holds the text as it was written. The label may already
    // show a translation, and shownText would not recognise that.
    for (int i = 0; i < static_cast<int>(m_statusPanels.size()); ++i)
        m_statusPanels[static_cast<std::size_t>(i)]->setText(shownText(m_display.statusPanel(i)));
    const QSignalBlocker block(m_englishCaptions);
    // The mark follows the language in effect, not the click that asked for it.
    m_englishCaptions->setChecked(InstalledLanguage() == QLatin1String("en"));
}

// Translates for display only; the text held by the display stays untouched, so it can be looked
// up again after the next language change.
QString TProgramArmFrm::shownText(const QString& text) const {
    // Texts the core writes into the status bar; any other text is shown as it is.
    static const char* const statusTexts[] = {QT_TR_NOOP("联机计数：0")};
    for (const char* source : statusTexts) {
        // The whole text has to match, so the same caption with a figure other than 0 is shown
        // untranslated. The source is decoded as UTF-8 because its characters lie outside Latin-1.
        if (text == QString::fromUtf8(source))
            return tr(source);
    }
    return text;
}

void TProgramArmFrm::FlushInfoMemo() {
    // Returning here also leaves the clock alone, so the 200 ms are counted from the last batch
    // that was really shown.
    if (m_memoPending.isEmpty())
        return;
    // The memo drops its oldest lines itself; the log's limit may have changed since.
    m_infoMemo->setLineLimit(m_log.viewLimit());
    m_infoMemo->appendLines(m_memoPending);
    m_memoPending.clear();
    m_memoFlushed.restart();
}

void TProgramArmFrm::syncPortList() {
    // Clearing, filling and selecting make the box send its change signals just as a choice by the
    // operator does. They are held back until this method returns.
    const QSignalBlocker block(m_comboCom);
    const QStringList entries = m_ports.entries();
    // The items are compared first and replaced only when they differ, so a change of the text
    // alone does not rebuild the list.
    QStringList shown;
    for (int i = 0; i < m_comboCom->count(); ++i)
        shown << m_comboCom->itemText(i);
    if (shown != entries) {
        m_comboCom->clear();
        m_comboCom->addItems(entries);
    }
    // Before discovery has said anything the box invites a choice.
    const QString text = m_ports.text().isEmpty() && entries.isEmpty()
                             ? QStringLiteral("Select COM......")
                             : m_ports.text();
    // A text that is not an entry gives index -1, which deselects; the text itself is then written
    // by setEditText. The order matters, because selecting an index replaces the edit text. With
    // the entry "COM3" and the text "COM3" the index is 0 and both calls agree.
    m_comboCom->setCurrentIndex(static_cast<int>(entries.indexOf(text)));
    m_comboCom->setEditText(text);
}

void TProgramArmFrm::setDeviceOptions(DeviceOptions* options) {
    // Cuts every connection from the former options to this window, so their later changes no
    // longer move the marks. Passing null only unbinds, and the sync at the end then disables the
    // items.
    if (m_deviceOptions)
        m_deviceOptions->disconnect(this);
    m_deviceOptions = options;
    if (m_deviceOptions)
        connect(m_deviceOptions, &DeviceOptions::changed, this, &TProgramArmFrm::syncDeviceOptions);
    syncDeviceOptions();
}

void TProgramArmFrm::syncDeviceOptions() {
    const bool bound = m_deviceOptions != nullptr;
    m_findWhenPluggedIn->setEnabled(bound);
    m_keepChannels->setEnabled(bound);
    // Testing bound first keeps a null pointer from being followed; without options both marks are
    // off.
    m_findWhenPluggedIn->setChecked(bound && m_deviceOptions->findWhenPluggedIn());
    m_keepChannels->setChecked(bound && m_deviceOptions->keepChannels());
    QStringList remembered;
    if (bound) {
        const ChannelKeys& kept = m_deviceOptions->kept();
        for (int n = 1; n <= ChannelCount; ++n) {
            // An empty key means that nothing is remembered for the channel. The key at index 1 is
            // listed as "Channel 2", one line for each channel that has one.
            if (!kept[static_cast<std::size_t>(n - 1)].isEmpty())
                remembered << QStringLiteral("Channel %1: %2")
                                  .arg(n)
                                  .arg(kept[static_cast<std::size_t>(n - 1)]);
        }
    }
    // The item says what it would forget.
    m_forgetChannels->setEnabled(!remembered.isEmpty());
    m_forgetChannels->setToolTip(remembered.isEmpty()
                                     ? QStringLiteral("No programmer is remembered on a channel")
                                     : remembered.join(u'\n'));
}

void TProgramArmFrm::setProductionStats(records::ProductionStats* stats) {
    m_productionPage->setStats(stats);
}

void TProgramArmFrm::ShowChipSetupPage() {
    // Index 0 is the page the constructor adds first. The constructor also names the pages at 1
    // and 2 by position, so a tab inserted before them would upset all three.
    m_viewPages->setCurrentIndex(0);
}

void TProgramArmFrm::About1Click() {
    // The dialog is made once with the window and shown again each time; exec() returns when it is
    // closed.
    m_about->exec();
}

void TProgramArmFrm::ClearInformation1Click() {
    // Only the log is cleared here; the memo follows through the cleared signal that bindModels
    // connects.
    m_log.Clear();
}

void TProgramArmFrm::DevButtonClick() {}

void TProgramArmFrm::FormKeyPress() {
    // Tested a second time because this call comes later than the key press: the control that
    // received the key, or an earlier queued call, may have disabled Auto in the meantime.
    if (!m_autoButton->isEnabled())
        return;
    // Moving the focus first takes it from a field still being edited, so the field finishes its
    // edit before the command goes out.
    m_panel1->setFocus(Qt::OtherFocusReason);
    emit commandRequested(WindowCommand::Auto);
}

bool TProgramArmFrm::eventFilter(QObject* watched, QEvent* event) {
    // The filter is installed on the application and sees the events of all its objects, dialogs
    // included. The widget test turns away other receivers, such as the native window object that
    // gets the key first, and makes the cast below valid.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        // An unhandled key travels up to the parents; only its first receiver, the control
        // with the focus (or the window itself when nothing has it), counts.
        QWidget* target = focusWidget() ? focusWidget() : this;
        const auto* key = static_cast<QKeyEvent*>(event);
        const QString text = key->text();
        // Four conditions must hold: the receiver has the focus, it belongs to this window and not
        // to a dialog, the key yields exactly one character, a blank or a carriage return, and
        // Auto is enabled. A function key such as F5 yields no text and falls out here, while a
        // blank typed into an edit field of this window does start Auto.
        if (widget == target && widget->window() == this && text.size() == 1 &&
            (text[0] == KeyBlank || text[0] == KeyCarriageReturn) && m_autoButton->isEnabled()) {
            // The character still reaches its control first; then the focus moves to the
            // toolbar and Auto runs, outside this event so a dialog it opens cannot re-enter.
            QTimer::singleShot(0, this, &TProgramArmFrm::FormKeyPress);
        }
    }
    // The key is never swallowed: the base class decides, so typing works as usual.
    return QMainWindow::eventFilter(watched, event);
}

void TProgramArmFrm::showEvent(QShowEvent* event) {
    // Centres the window on its first showing only; later ones leave it where the operator has put
    // it.
    if (!m_centred) {
        m_centred = true;
        // Moves by the distance between the two centres, measured with the frame. A screen centre
        // of (960, 540), a frame centre of (412, 310) and a position of (0, 0) give (548, 230).
        // Without a primary screen the position stays as it is.
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - frameGeometry().center() + pos());
    }
    QMainWindow::showEvent(event);
}

void TProgramArmFrm::changeEvent(QEvent* event) {
    // Qt sends this event when a translator is installed or removed, so the captions follow
    // without a call from the place that switched the language.
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QMainWindow::changeEvent(event);
}

void TProgramArmFrm::closeEvent(QCloseEvent* event) {
    // A guard that returns false keeps the window open; with no guard set, nothing stands in the
    // way of closing.
    if (m_closeGuard && !m_closeGuard()) {
        event->ignore();
        return;
    }
    // Sent once the guard has agreed and before the event is accepted, so receivers still find the
    // window and its controls in place.
    emit closing();
    event->accept();
}

} // namespace corvex
