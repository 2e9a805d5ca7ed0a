// What the settings controls of the "Chip Setup" page hold, as plain values: the window fills a
// ControlValues from its controls; tests and the batch mode build one directly.
#pragma once

#include <QString>

namespace corvex {

struct ControlValues {
    // Chip, protection and password.
    bool ChkBoxEep = false; // "Program EEP Data"
    int ComBoxProt = 0;     // protection item
    int ComBoxPSW = 0;      // password item
    QString EditPSW;        // password text
    // Signal setup.
    bool ChkBoxAuDT = false; // "Auto-Chip Detect"
    int SpinEditInTm = 510;  // ms
    int SpinEditOuTim = 510; // ms
    int SpinEditPwr = 100;   // ms
    bool ChkBoxShutPow = true;
    bool ChkBoxStrChip = false;
    bool CheckBoxRst = true;
    int RadioGpVolt = 1; // 0 = "3.3V", 1 = "5.0V"
    // Serial number and count limit.
    bool CheckBoxSN = false;
    QString SNEdit = QStringLiteral("0x00000000");
    QString EditSNHW = QStringLiteral("0x00000000");
    QString GainEdit = QStringLiteral("0x01");
    QString AddrEdit = QStringLiteral("0x0000FFF0");
    bool ChkBoxSNLen = false;
    bool ChkBoxPCSN = false;
    bool ChkBoxSNDP = false;
    bool SNOrderChk = false;
    bool CheckBoxCtrl = false;
    int SpinEditNum = 0;
};

// The live settings controls, as the core sees them.
class SettingsPanel {
public:
    virtual ~SettingsPanel() = default;
    virtual ControlValues Controls() const = 0;
    // Ticks or unticks "Program EEP Data" (after the EEP view is rebuilt).
    virtual void SetProgramEep(bool ticked) = 0;
};

// A settings panel without controls, for tests and tools.
class PlainSettingsPanel : public SettingsPanel {
public:
    ControlValues values;
    ControlValues Controls() const override { return values; }
    void SetProgramEep(bool ticked) override { values.ChkBoxEep = ticked; }
};

} // namespace corvex
