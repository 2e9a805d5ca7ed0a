// The dialogs and message boxes the program shows, behind one small interface: the window
// answers them with real dialogs, tests and the batch mode answer them without a screen.
#pragma once

#include <QDate>
#include <QString>
#include <QStringList>
#include <optional>

namespace corvex {

struct FileFilter {
    QString description; // "All Binary Files (*.Bin)"
    QString patterns;    // "*.Bin"
};

// Days from `from` to `to`, each taken whole; an invalid date leaves that side open.
struct DaySpan {
    QDate from;
    QDate to;
};

class Prompt {
public:
    virtual ~Prompt() = default;
    // A modal information box with one OK button.
    virtual void Information(const QString& text) = 0;
    // The toolkit's own error box (conversion errors, file errors).
    virtual void Error(const QString& text) = 0;
    // The file-open dialog; nullopt when the operator cancels. The default suffix is the one
    // the design names; a name the operator picked or typed is opened as it stands.
    virtual std::optional<QString> OpenFile(const QList<FileFilter>& filters, int selectedFilter,
                                            const QString& defaultSuffix) = 0;
    // The file-save dialog; nullopt when the operator cancels. A typed name without extension
    // gets the default suffix's extension.
    virtual std::optional<QString> SaveFile(const QList<FileFilter>& filters,
                                            const QString& defaultSuffix) = 0;
    // The BIN offset dialog showing initialText; the edit text when closed with OK, nullopt when
    // closed any other way.
    virtual std::optional<QString> OffsetText(const QString& initialText) = 0;
    // The days a records export takes; nullopt when the operator cancels. Where there is no
    // dialog for it: every day.
    virtual std::optional<DaySpan> ExportDays() { return DaySpan{}; }
    // A modal question with the buttons Yes and No; true for Yes. Where nobody is there to ask
    // (the batch mode): yes, the program goes on as it was told.
    virtual bool Question(const QString& text) {
        (void)text;
        return true;
    }
};

} // namespace corvex
