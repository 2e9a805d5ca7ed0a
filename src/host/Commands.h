// The operator's commands: each checks its preconditions once, captures the settings, and
// starts the same first step on every channel whose programmer was identified and which is not
// busy. The channel's state machine carries the operation on from there.
#pragma once

#include "ChipEvent.h"
#include "HeldData.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace corvex {

class ProgrammerHost;

class Commands : public QObject {
    Q_OBJECT
public:
    explicit Commands(ProgrammerHost& host, QObject* parent = nullptr);

    void SpdBtnDownLoadClick();
    void AutoSpdBtnClick();
    void SpdBtnBlankClick();
    void SpdBtnEraseClick();
    void SpdBtnProgClick();
    void SpdBtnVerifyClick();
    void VerifyChipEEPData1Click();
    void WriteChipEepData1Click();
    void ReadChipInfoMemory1Click();
    void ProtectChip1Click();
    void SpeedButtonRDClick();
    void ReadChipEepData1Click();
    void SpdBtnEncyPrgClick();

    // Moves the input focus to the toolbar panel (the window sets it).
    void setFocusToolbar(std::function<void()> f) { m_focusToolbar = std::move(f); }

signals:
    // A command started an operation on this channel.
    void channelStarted(int channel);

private:
    enum class Kind {
        Download,
        Auto,
        Blank,
        Erase,
        Prog,
        Verify,
        VerifyEep,
        WriteEep,
        ReadInfo,
        Protect
    };

    static OperatorCommand OperatorCommandOf(Kind kind);
    void RunOnChannels(Kind kind);
    bool Preamble(Kind kind);
    void StartChannel(Kind kind, int n);
    bool Capture();
    // The channels a multi-channel command starts: identified and not busy, 1..DeviceCount.
    std::vector<int> AvailableChannels() const;
    bool PatchSerialNumberIfOnline();
    // With allocation: each channel the command starts gets a number of its own, laid over the
    // image for that channel alone.
    bool AllotSerialNumbers(const std::vector<int>& channels);
    // With allocation: a stand-alone download reserves the numbers its programmers hand out.
    bool ReserveDownloadBlock();
    // Why the stand-alone start may not go on with allocation on (nullopt: it may).
    std::optional<QString> StandAloneRefusal() const;
    // What a download would give a programmer now (nullopt, with the reason, when the controls
    // cannot be captured).
    struct CurrentDownload {
        std::optional<HeldData> data;
        QString problem;
    };
    CurrentDownload CurrentDownloadData() const;
    // How what the programmer on port (channel k) holds differs from what a download would give
    // it now, as one log line (nullopt: it holds just that). In operator mode the line refuses.
    std::optional<QString> HeldDataLine(int k, const QString& port,
                                        const CurrentDownload& current) const;
    bool ReadPreconditions();
    // Asks the host's gates; a refusal is logged and the command starts nothing.
    bool Admitted(OperatorCommand command);

    ProgrammerHost& m_host;
    std::function<void()> m_focusToolbar;
    // Ports whose programmer was sent a setup block since the program started, and whether
    // that block had it number chips from "S/N Initial" rather than from an allocated block.
    QHash<QString, bool> m_setupSentTo;
};

} // namespace corvex
