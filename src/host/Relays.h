// Stand-ins that forward to the window's settings controls and dialogs once the window exists:
// the core is built first (the window binds to its models), the window second.
#pragma once

#include "ControlValues.h"
#include "Prompt.h"

namespace corvex {

class SettingsRelay : public SettingsPanel {
public:
    void setTarget(SettingsPanel* target) { m_target = target; }
    ControlValues Controls() const override {
        return m_target ? m_target->Controls() : m_fallback.Controls();
    }
    void SetProgramEep(bool ticked) override {
        if (m_target)
            m_target->SetProgramEep(ticked);
        else
            m_fallback.SetProgramEep(ticked);
    }

private:
    SettingsPanel* m_target = nullptr;
    PlainSettingsPanel m_fallback;
};

class PromptRelay : public Prompt {
public:
    void setTarget(Prompt* target) { m_target = target; }
    void Information(const QString& text) override {
        if (m_target)
            m_target->Information(text);
    }
    void Error(const QString& text) override {
        if (m_target)
            m_target->Error(text);
    }
    std::optional<QString> OpenFile(const QList<FileFilter>& filters, int selectedFilter,
                                    const QString& defaultSuffix) override {
        return m_target ? m_target->OpenFile(filters, selectedFilter, defaultSuffix) : std::nullopt;
    }
    std::optional<QString> SaveFile(const QList<FileFilter>& filters,
                                    const QString& defaultSuffix) override {
        return m_target ? m_target->SaveFile(filters, defaultSuffix) : std::nullopt;
    }
    std::optional<QString> OffsetText(const QString& initialText) override {
        return m_target ? m_target->OffsetText(initialText) : std::nullopt;
    }
    std::optional<DaySpan> ExportDays() override {
        return m_target ? m_target->ExportDays() : std::nullopt;
    }
    bool Question(const QString& text) override {
        return m_target ? m_target->Question(text) : Prompt::Question(text);
    }

private:
    Prompt* m_target = nullptr;
};

// The batch mode's dialogs: message boxes do not block, their text goes to standard error;
// file dialogs are cancelled (the batch mode names its files itself).
class BatchPrompt : public Prompt {
public:
    explicit BatchPrompt(QString binOffset = {}) : m_binOffset(std::move(binOffset)) {}
    void Information(const QString& text) override;
    void Error(const QString& text) override;
    std::optional<QString> OpenFile(const QList<FileFilter>&, int, const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> SaveFile(const QList<FileFilter>&, const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> OffsetText(const QString& initialText) override {
        return m_binOffset.isEmpty() ? initialText : m_binOffset;
    }

private:
    QString m_binOffset;
};

} // namespace corvex
