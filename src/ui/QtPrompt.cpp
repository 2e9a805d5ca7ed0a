// Real dialogs for the core's questions. The message boxes carry the title of the window they
// belong to, as the toolkit's own boxes carry the application's title.
#include "QtPrompt.h"

#include "AppIdentity.h"
#include "OfsAddrForm.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QRegularExpression>

namespace corvex {

QtPrompt::QtPrompt(QWidget* parent) : m_parent(parent), m_offsetDialog(new TFormOfsAddr(parent)) {}

QtPrompt::~QtPrompt() {
    // Parented to the window when there is one; otherwise this object owns it.
    if (!m_offsetDialog->parent())
        delete m_offsetDialog;
}

QString QtPrompt::Caption() const {
    const QString title = m_parent ? m_parent->window()->windowTitle() : QString();
    return title.isEmpty() ? ApplicationTitle() : title;
}

void QtPrompt::Information(const QString& text) {
    QMessageBox::information(m_parent, Caption(), text);
}

void QtPrompt::Error(const QString& text) {
    QMessageBox::critical(m_parent, Caption(), text);
}

QString QtPrompt::NameFilter(const FileFilter& filter) {
    static const QRegularExpression trailingPatterns(QStringLiteral("\\s*\\([^()]*\\)\\s*$"));
    QString description = filter.description;
    description.remove(trailingPatterns);
    QString patterns = filter.patterns;
    patterns.replace(u';', u' ');
    return QStringLiteral("%1 (%2)").arg(description, patterns.simplified());
}

namespace {

QStringList NameFilters(const QList<FileFilter>& filters) {
    QStringList list;
    for (const FileFilter& f : filters)
        list << QtPrompt::NameFilter(f);
    return list;
}

QString Suffix(const QString& defaultSuffix) {
    QString s = defaultSuffix;
    while (s.startsWith(u'.'))
        s.remove(0, 1);
    return s;
}

} // namespace

std::optional<QString> QtPrompt::OpenFile(const QList<FileFilter>& filters, int selectedFilter,
                                          const QString& defaultSuffix) {
    QFileDialog dialog(m_parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    const QStringList names = NameFilters(filters);
    dialog.setNameFilters(names);
    if (selectedFilter >= 0 && selectedFilter < names.size())
        dialog.selectNameFilter(names[selectedFilter]);
    dialog.setDefaultSuffix(Suffix(defaultSuffix));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> QtPrompt::SaveFile(const QList<FileFilter>& filters,
                                          const QString& defaultSuffix) {
    QFileDialog dialog(m_parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(NameFilters(filters));
    dialog.setDefaultSuffix(Suffix(defaultSuffix));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> QtPrompt::OffsetText(const QString& initialText) {
    return m_offsetDialog->Ask(initialText);
}

} // namespace corvex
