/*
 * Asks the operator the job session's questions in modal dialogs and hands back what was entered,
 * or nullopt when a dialog ends without OK. The details form builds its fields once and then runs
 * updateOk on edits of the name and passwords, which keeps OK disabled until they are acceptable,
 * so details() only has to collect them. The single-line questions share AskText and differ in
 * their texts and in whether the input is masked.
 */
#include "JobDialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvex {

namespace {
constexpr int DescriptionLines = 4;
} // namespace

TJobDetailsForm::TJobDetailsForm(const JobDetails& initial, bool locked, QWidget* parent)
    : QDialog(parent), m_locked(locked) {
    setObjectName(QStringLiteral("JobDetailsForm"));
    setWindowTitle(locked ? QStringLiteral("Save Job Locked") : QStringLiteral("Save Job"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    m_name = new QLineEdit(initial.name, this);
    m_name->setObjectName(QStringLiteral("EditJobName"));
    form->addRow(QStringLiteral("Job name:"), m_name);
    m_description = new QPlainTextEdit(initial.description, this);
    m_description->setObjectName(QStringLiteral("MemoJobDescription"));
    // Room for four lines of text: the line spacing times DescriptionLines, the frame at both
    // edges and 8 pixels more. With a spacing of 13 and a frame of 1 that makes 52 + 2 + 8 = 62
    // pixels.
    m_description->setFixedHeight(m_description->fontMetrics().lineSpacing() * DescriptionLines +
                                  2 * m_description->frameWidth() + 8);
    form->addRow(QStringLiteral("Description:"), m_description);
    m_confirm = new QCheckBox(QStringLiteral("The operator types the first eight digits of the "
                                             "digest before the first chip command"),
                              this);
    m_confirm->setObjectName(QStringLiteral("ChkBoxConfirmDigest"));
    m_confirm->setChecked(initial.confirmDigest);
    form->addRow(m_confirm);
    // These widgets exist only in the locked form. In the plain one their pointers stay null, so
    // updateOk and details() test m_locked before they touch them.
    if (locked) {
        m_password = new QLineEdit(this);
        m_password->setObjectName(QStringLiteral("EditJobPassword"));
        m_password->setEchoMode(QLineEdit::Password);
        m_repeat = new QLineEdit(this);
        m_repeat->setObjectName(QStringLiteral("EditJobPassword2"));
        m_repeat->setEchoMode(QLineEdit::Password);
        form->addRow(QStringLiteral("Unlock password:"), m_password);
        form->addRow(QStringLiteral("Repeat password:"), m_repeat);
        m_hint = new QLabel(this);
        m_hint->setObjectName(QStringLiteral("LabelPasswordHint"));
        form->addRow(m_hint);
        connect(m_password, &QLineEdit::textChanged, this, &TJobDetailsForm::updateOk);
        connect(m_repeat, &QLineEdit::textChanged, this, &TJobDetailsForm::updateOk);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(QStringLiteral("BtnJobOK"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("BtnJobCancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    connect(m_name, &QLineEdit::textChanged, this, &TJobDetailsForm::updateOk);
    // No edit has been signalled yet, so the first state of OK is worked out here: an empty
    // initial name starts with OK disabled. It has to follow the assignment of m_ok, which
    // updateOk uses.
    updateOk();
}

void TJobDetailsForm::updateOk() {
    // A name made of blanks counts as empty, because details() trims it in the same way.
    bool ok = !m_name->text().trimmed().isEmpty();
    if (m_locked) {
        const std::optional<QString> problem =
            JobSession::UnlockPasswordProblem(m_password->text());
        const bool same = m_password->text() == m_repeat->text();
        // One message at a time: a problem with the password itself comes before a mismatch, and
        // the text is emptied once both are settled.
        m_hint->setText(problem ? *problem
                        : !same ? QStringLiteral("The two passwords differ.")
                                : QString());
        ok = ok && !problem && same;
    }
    m_ok->setEnabled(ok);
}

JobDetails TJobDetailsForm::details() const {
    JobDetails d;
    d.name = m_name->text().trimmed();
    d.description = m_description->toPlainText();
    d.confirmDigest = m_confirm->isChecked();
    if (m_locked)
        d.password = m_password->text();
    return d;
}

std::optional<JobDetails> QtJobPrompt::AskJobDetails(const JobDetails& initial, bool locked) {
    // The form lives on the stack for the length of the question, so its details are read before
    // the return destroys the widgets.
    TJobDetailsForm form(initial, locked, m_parent);
    if (form.exec() != QDialog::Accepted)
        return std::nullopt;
    return form.details();
}

std::optional<QString> QtJobPrompt::AskText(const QString& objectName, const QString& title,
                                            const QString& label, bool secret) {
    QInputDialog dialog(m_parent);
    dialog.setObjectName(objectName);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setInputMode(QInputDialog::TextInput);
    if (secret)
        dialog.setTextEchoMode(QLineEdit::Password);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    // OK on an empty field gives an empty string, not nullopt, so a caller can tell it from a
    // cancel.
    return dialog.textValue();
}

std::optional<QString> QtJobPrompt::AskSecret(Secret secret, const QString& jobName) {
    switch (secret) {
    case Secret::UnlockPassword:
        return AskText(QStringLiteral("JobUnlockDialog"), QStringLiteral("Unlock Job"),
                       QStringLiteral("Unlock password of job \"%1\":").arg(jobName), true);
    case Secret::ChipPassword:
        return AskText(QStringLiteral("JobChipPasswordDialog"), QStringLiteral("Chip Password"),
                       QStringLiteral("Job \"%1\" programs chips with a password. Chip password:")
                           .arg(jobName),
                       true);
    }
    return std::nullopt;
}

// The digits come from the work order, which names the released job's digest: neither this
// dialog nor the message log shows them, so what the operator types is checked against the paper.
std::optional<QString> QtJobPrompt::AskDigest(const QString& jobName) {
    // The digit count is filled in first and the job name last, so a name that itself contains
    // "%1" or "%2" is shown as written. The input is not masked.
    return AskText(QStringLiteral("JobDigestDialog"), QStringLiteral("Confirm Job"),
                   QStringLiteral("Before the first chip command, type the first %1 digits of the "
                                  "digest of job \"%2\" as the work order gives them:")
                       .arg(JobSession::ConfirmDigits)
                       .arg(jobName),
                   false);
}

} // namespace corvex
