// Real dialogs for the core's questions. The message boxes carry the title of the window they
// belong to, as the toolkit's own boxes carry the application's title.
#include "QtPrompt.h"

#include "AppIdentity.h"
#include "OfsAddrForm.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QMessageBox>
#include <QRegularExpression>
#include <algorithm>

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

bool QtPrompt::Question(const QString& text) {
    return QMessageBox::question(m_parent, Caption(), text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

QString QtPrompt::NameFilter(const FileFilter& filter) {
    static const QRegularExpression trailingPatterns(QStringLiteral("\\s*\\([^()]*\\)\\s*$"));
    QString description = filter.description;
    description.remove(trailingPatterns);
    QStringList patterns;
    for (const QString& pattern : filter.patterns.split(u';', Qt::SkipEmptyParts)) {
        // "*.*" means every file, as it does on the desktop the filters come from; to Qt it would
        // mean only names with a dot.
        patterns << (pattern.trimmed() == QLatin1String("*.*") ? QStringLiteral("*")
                                                               : pattern.trimmed());
    }
    return QStringLiteral("%1 (%2)").arg(description, patterns.join(u' '));
}

QString QtPrompt::SaveSuffix(const QString& defaultSuffix) {
    // "*.bin" or ".bin" names the extension "bin"; only a plain extension can be appended to a
    // name the operator typed.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_]+$"));
    QString suffix = defaultSuffix.section(u';', 0, 0).trimmed();
    if (suffix.startsWith(u'*'))
        suffix.remove(0, 1);
    while (suffix.startsWith(u'.'))
        suffix.remove(0, 1);
    return plain.match(suffix).hasMatch() ? suffix : QString();
}

namespace {

QStringList NameFilters(const QList<FileFilter>& filters) {
    QStringList list;
    for (const FileFilter& f : filters)
        list << QtPrompt::NameFilter(f);
    return list;
}

} // namespace

std::optional<QString> QtPrompt::OpenFile(const QList<FileFilter>& filters, int selectedFilter,
                                          const QString&) {
    QFileDialog dialog(m_parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    const QStringList names = NameFilters(filters);
    dialog.setNameFilters(names);
    if (selectedFilter >= 0 && selectedFilter < names.size())
        dialog.selectNameFilter(names[selectedFilter]);
    // No default suffix: the file opened is the one picked or typed, with or without an
    // extension (a raw binary may have none).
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
    dialog.setDefaultSuffix(SaveSuffix(defaultSuffix));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> QtPrompt::OffsetText(const QString& initialText) {
    return m_offsetDialog->Ask(initialText);
}

std::optional<DaySpan> QtPrompt::ExportDays() {
    // A month back by default, once the operator narrows the export at all.
    constexpr int DefaultDays = 30;
    QDialog dialog(m_parent);
    dialog.setObjectName(QStringLiteral("ExportDaysForm"));
    dialog.setWindowTitle(QStringLiteral("Export Records"));
    auto* layout = new QFormLayout(&dialog);
    auto* all = new QCheckBox(QStringLiteral("All records"), &dialog);
    all->setObjectName(QStringLiteral("ExportAllDays"));
    all->setChecked(true);
    auto* from = new QDateEdit(QDate::currentDate().addDays(-DefaultDays), &dialog);
    from->setObjectName(QStringLiteral("ExportFromDay"));
    auto* to = new QDateEdit(QDate::currentDate(), &dialog);
    to->setObjectName(QStringLiteral("ExportToDay"));
    for (QDateEdit* edit : {from, to}) {
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        edit->setEnabled(false);
        QObject::connect(all, &QCheckBox::toggled, edit, &QWidget::setDisabled);
    }
    layout->addRow(all);
    layout->addRow(QStringLiteral("From:"), from);
    layout->addRow(QStringLiteral("To (included):"), to);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addRow(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    if (all->isChecked())
        return DaySpan{};
    return DaySpan{std::min(from->date(), to->date()), std::max(from->date(), to->date())};
}

} // namespace corvex
