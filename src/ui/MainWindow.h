// The main window: toolbar, menus, the "Chip Setup" page with the settings controls, the
// channel gauges and the message log, the two hex views and the status bar. It is a thin shell
// over the core: it draws the core's models (message log, display texts, gauges, port list),
// turns every button, menu item and shortcut into a WindowCommand for the core to run, and
// hands the settings controls to the core as a SettingsPanel.
#pragma once

#include "ChannelState.h"
#include "ControlValues.h"
#include "SerialAllocation.h"
#include "WindowCommands.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QStringList>
#include <array>
#include <functional>
#include <optional>

class QAbstractItemModel;
class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QRadioButton;
class QTabWidget;
class QTableView;
class QTimer;
class QToolButton;

namespace corvex::records {
class ProductionStats;
}

namespace corvex {

class DeviceOptions;
class Display;
class GaugeBar;
class GaugeModel;
class MessageLog;
class MessageLogView;
class PortList;
class ProductionPage;
class Prompt;
class SpinEdit;
struct SetupValues;
class TAboutForm;

class TProgramArmFrm : public QMainWindow, public SettingsPanel {
    Q_OBJECT
public:
    TProgramArmFrm(MessageLog& log, Display& display,
                   const std::array<GaugeModel*, ChannelCount>& gauges, PortList& ports,
                   QWidget* parent = nullptr);
    ~TProgramArmFrm() override;

    // SettingsPanel: every settings control as a plain value, and "Program EEP Data".
    ControlValues Controls() const override;
    void SetProgramEep(bool ticked) override;

    // How SetControlByName treats a control: as the operator at the window, or as a job being
    // opened, which sets every setting whatever its enabled state and takes the texts of the
    // serial-number edits as they were saved (so "S/N Decimal Display" does not rewrite them).
    enum class SetMode { Operator, Restore };

    // Sets the control with this object name as the operator would and runs its handler when
    // the value changes: a check box or radio item takes 0 or 1 (a radio item only 1: choose
    // another item to leave it), a list (and the radio group RadioGpVolt) an item index or an
    // item's exact text, an edit its text, a spin edit a number within its limits. Returns
    // false with the reason for an unknown name, a control that takes no value, a disabled or
    // hidden control, a value the control cannot take, or a handler that reported a conversion
    // error (the control then keeps the value, as after the operator's click).
    bool SetControlByName(const QString& name, const QString& value, QString* error = nullptr,
                          SetMode mode = SetMode::Operator);
    // Whether SetControlByName in Restore mode would take the value; nothing changes.
    bool CheckControlValue(const QString& name, const QString& value, QString* error = nullptr);
    // The value of a settings control in the form SetControlByName takes (a check box "0" or
    // "1", a list or RadioGpVolt its item's text, an edit its text, a spin edit its number);
    // nullopt for a name that is no setting.
    std::optional<QString> ControlValueByName(const QString& name) const;

    // Operator mode: every settings control, Load, Load More, Load EEP Data and the job
    // commands but Unlock are disabled; leaving it gives each control its own state back.
    void SetOperatorMode(bool on);
    bool operatorMode() const { return m_operatorMode; }
    // The open job in the caption and the "Job" menu (an empty name: none is open).
    void ShowJob(const QString& name, bool locked, bool modified);
    // Who signed the open job, at the foot of the "Job" menu, and whether Unlock may be tried
    // (a station policy may hold a job locked).
    void ShowJobSigners(bool open, const QStringList& signers, bool unlockable);
    // Every control SetControlByName takes, one line each: its name, its kind, the values it
    // takes and, for a control another one enables, which.
    QStringList ControlList() const;

    // Brings the "Chip Setup" page to the front.
    void ShowChipSetupPage();

    // Where the handlers' conversion errors are shown; without one, in a message box.
    void setPrompt(Prompt* prompt) { m_prompt = prompt; }
    // Asked first whenever the window is to close (every way); false keeps it open and working.
    void setCloseGuard(std::function<bool()> guard) { m_closeGuard = std::move(guard); }
    // The setup values CheckBoxSNClick writes SnEnable into at once (optional).
    void setSetupValues(SetupValues* values) { m_setup = values; }
    // Binds the "Options" menu under the port list ("Find programmers when plugged in", "Keep
    // channels by programmer", "Forget Channels") to the device options (without them the three
    // stay disabled).
    void setDeviceOptions(DeviceOptions* options);
    // Puts the image models into HexViewer and EEPView and sets their column widths.
    void setViewModels(QAbstractItemModel* mainImage, QAbstractItemModel* eepImage);

    // The figures the "Production" page shows.
    void setProductionStats(records::ProductionStats* stats);
    // A warning about the disk in the status bar and on the "Production" page; none while empty.
    void setDiskWarning(const QString& text);
    // The serial-number allocation on the "Set SN/Numb" page; while it is on, "S/N Initial" is
    // not edited by hand.
    void ShowSerialAllocation(const SerialAllocationView& view);

    QTableView* hexViewer() const { return m_hexViewer; }
    QTableView* eepView() const { return m_eepView; }
    TAboutForm& aboutForm() const { return *m_about; }

signals:
    // Every button, menu item and shortcut that starts work; the core runs it. Exit asks the
    // core to close the ports and then the window.
    void commandRequested(corvex::WindowCommand command);
    // The window is closing (every way: Exit, close box, system menu); the core closes the
    // ports and saves the message log before the window goes.
    void closing();
    // A settings control changed its value (by the operator, a handler, or SetControlByName).
    void settingsEdited();
    // File > Export Records.
    void exportRecordsRequested();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Building, in MainWindow.cpp.
    void buildToolbar();
    void buildMenus();
    QWidget* buildChipPage();
    QWidget* buildViewPage(QTableView*& view, const QString& name);
    void buildStatusBar();
    void bindModels();
    // The captions that have a translation, in the language installed now (Language.h).
    void retranslate();
    // A text of the core (a status-bar panel) as the window shows it in that language.
    QString shownText(const QString& text) const;
    QToolButton* addToolButton(const QString& name, const QString& caption, const QString& hint,
                               WindowCommand command);

    // Settings controls, in MainWindowSettings.cpp.
    QWidget* buildSettingsGroup();
    QWidget* buildSignalPage();
    QWidget* buildSerialNumberPage();
    void connectSettingsHandlers();
    void reportError(const QString& message);
    bool SetOrCheck(const QString& name, const QString& value, QString* error, SetMode mode,
                    bool apply);
    QList<QWidget*> operatorLockedWidgets() const;
    QList<QAction*> operatorLockedActions() const;
    // What the operator does to enable the control ("tick ChkBoxSNLen first"); empty when no
    // other control enables it.
    QString EnableHint(const QString& name) const;
    // Whether the widget is of a kind SetControlByName sets.
    bool IsSetting(const QWidget* w) const;

    // Handlers.
    void About1Click();
    void ClearInformation1Click();
    void DevButtonClick();
    void FormKeyPress();
    void CheckBoxAutClick();
    void RadioGpVoltClick();
    void ComBoxPSWChange();
    void CheckBoxSNClick();
    void ChkBoxSNLenClick();
    // Returns the conversion error shown, empty when both texts were rewritten.
    QString ChkBoxSNDPClick();
    void CheckBoxCtrlClick();
    void syncPortList();
    void syncDeviceOptions();
    // Hands the log lines gathered since the last time to the memo.
    void FlushInfoMemo();

    MessageLog& m_log;
    Display& m_display;
    std::array<GaugeModel*, ChannelCount> m_gaugeModels;
    PortList& m_ports;
    Prompt* m_prompt = nullptr;
    std::function<bool()> m_closeGuard;
    SetupValues* m_setup = nullptr;
    TAboutForm* m_about = nullptr;
    bool m_centred = false;
    int m_voltItem = 1;
    bool m_operatorMode = false;
    // The settings controls' own enabled states while operator mode holds them disabled.
    QList<QPair<QWidget*, bool>> m_savedEnabled;
    QString m_baseCaption;
    QAction* m_unlockJob = nullptr;
    QAction* m_closeJob = nullptr;
    QAction* m_jobSignersSeparator = nullptr;
    QAction* m_jobSigners = nullptr;

    QFrame* m_panel1 = nullptr;
    QToolButton* m_autoButton = nullptr;
    QTabWidget* m_viewPages = nullptr;
    QMenu* m_popupLog = nullptr;
    QMenu* m_popupEep = nullptr;
    QLabel* m_infoPanel = nullptr;
    MessageLogView* m_infoMemo = nullptr;
    QTimer* m_memoFlush = nullptr;
    QElapsedTimer m_memoFlushed;
    QStringList m_memoPending;
    QLineEdit* m_productEdit = nullptr;
    QComboBox* m_comboCom = nullptr;
    DeviceOptions* m_deviceOptions = nullptr;
    QAction* m_findWhenPluggedIn = nullptr;
    QAction* m_keepChannels = nullptr;
    QAction* m_forgetChannels = nullptr;
    QAction* m_englishCaptions = nullptr;
    std::array<GaugeBar*, ChannelCount> m_gauges{};
    std::array<QLabel*, 4> m_statusPanels{};
    QLabel* m_diskWarning = nullptr;
    QTableView* m_hexViewer = nullptr;
    QTableView* m_eepView = nullptr;
    ProductionPage* m_productionPage = nullptr;

    // Chip, protection and password.
    QComboBox* m_mcuName = nullptr;
    QCheckBox* m_chkEep = nullptr;
    QComboBox* m_comProt = nullptr;
    QComboBox* m_comPsw = nullptr;
    QLineEdit* m_editPsw = nullptr;
    QTabWidget* m_pageControl1 = nullptr;
    // Signal setup.
    QCheckBox* m_chkAuDT = nullptr;
    SpinEdit* m_spinInTm = nullptr;
    SpinEdit* m_spinOuTim = nullptr;
    SpinEdit* m_spinPwr = nullptr;
    QCheckBox* m_chkShutPow = nullptr;
    QCheckBox* m_chkStrChip = nullptr;
    QCheckBox* m_chkRst = nullptr;
    QGroupBox* m_radioVolt = nullptr;
    std::array<QRadioButton*, 2> m_voltItems{};
    // Serial number and count limit.
    QCheckBox* m_chkSN = nullptr;
    QLineEdit* m_snEdit = nullptr;
    QLineEdit* m_snHwEdit = nullptr;
    QLineEdit* m_gainEdit = nullptr;
    QLineEdit* m_addrEdit = nullptr;
    QCheckBox* m_chkSNLen = nullptr;
    QCheckBox* m_chkPCSN = nullptr;
    QCheckBox* m_chkSNDP = nullptr;
    QCheckBox* m_chkSNOrder = nullptr;
    QCheckBox* m_chkCtrl = nullptr;
    SpinEdit* m_spinNum = nullptr;
    // Serial numbers from a pool: where from, the next of each channel, how many are left.
    QGroupBox* m_serialGroup = nullptr;
    QLabel* m_serialPool = nullptr;
    QLabel* m_serialNext = nullptr;
    QLabel* m_serialLeft = nullptr;
    bool m_serialAllocation = false;
};

} // namespace corvex
