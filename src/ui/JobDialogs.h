// The job session's questions answered with real dialogs: the details of Save Job (name,
// description, digest confirmation, and the unlock password twice for a locked job), the unlock
// and chip passwords, and the digest the operator types before the first chip command.
#pragma once

#include "JobSession.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace corvex {

// Save Job / Save Job Locked.
class TJobDetailsForm : public QDialog {
    Q_OBJECT
public:
    TJobDetailsForm(const JobDetails& initial, bool locked, QWidget* parent = nullptr);

    JobDetails details() const;

private:
    void updateOk();

    bool m_locked;
    QLineEdit* m_name = nullptr;
    QPlainTextEdit* m_description = nullptr;
    QCheckBox* m_confirm = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_repeat = nullptr;
    QLabel* m_hint = nullptr;
    QPushButton* m_ok = nullptr;
};

class QtJobPrompt : public JobPrompt {
public:
    explicit QtJobPrompt(QWidget* parent) : m_parent(parent) {}

    std::optional<JobDetails> AskJobDetails(const JobDetails& initial, bool locked) override;
    std::optional<QString> AskSecret(Secret secret, const QString& jobName) override;
    std::optional<QString> AskDigest(const QString& jobName) override;

private:
    std::optional<QString> AskText(const QString& objectName, const QString& title,
                                   const QString& label, bool secret);

    QWidget* m_parent;
};

} // namespace corvex
