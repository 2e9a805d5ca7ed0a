// The core's dialogs answered with real ones: message boxes, the file dialogs, the BIN offset
// dialog and the days of a records export.
#pragma once

#include "Prompt.h"

#include <QString>

class QWidget;

namespace corvex {

class TFormOfsAddr;

class QtPrompt : public Prompt {
public:
    // parent: the window the dialogs belong to (and are centred on).
    explicit QtPrompt(QWidget* parent);
    ~QtPrompt() override;

    void Information(const QString& text) override;
    void Error(const QString& text) override;
    std::optional<QString> OpenFile(const QList<FileFilter>& filters, int selectedFilter,
                                    const QString& defaultSuffix) override;
    std::optional<QString> SaveFile(const QList<FileFilter>& filters,
                                    const QString& defaultSuffix) override;
    std::optional<QString> OffsetText(const QString& initialText) override;
    std::optional<DaySpan> ExportDays() override;
    // No is the default button: a stray Enter keeps the work going.
    bool Question(const QString& text) override;

    TFormOfsAddr& offsetDialog() { return *m_offsetDialog; }
    // The caption of the message boxes: the title of the parent's window (so a demo window's
    // boxes say so too), or the application's title without a window.
    QString Caption() const;

    // "Description (patterns)" as the file dialogs want it: a description that already ends
    // in a pattern list in brackets loses it, ";" between patterns becomes a blank, and "*.*"
    // becomes "*" (every file, with or without a dot).
    static QString NameFilter(const FileFilter& filter);
    // The extension the save dialog appends to a typed name without one: "bin" for "*.bin",
    // nothing for a text that is not one plain extension.
    static QString SaveSuffix(const QString& defaultSuffix);

private:
    QWidget* m_parent;
    TFormOfsAddr* m_offsetDialog;
};

} // namespace corvex
