/*
 * Passes calls and signals between the window and the job session and keeps no settings of its
 * own. The session reads, checks and applies settings by name through this object, from the
 * constructor until the destructor withdraws it, so both the window and the session must outlive
 * it.
 */
#include "JobBinding.h"

#include "MainWindow.h"

namespace corvex {

JobBinding::JobBinding(TProgramArmFrm& window, JobSession& jobs, QObject* parent)
    : QObject(parent), m_window(window), m_jobs(jobs) {
    m_jobs.setControls(this);
    connect(&m_window, &TProgramArmFrm::settingsEdited, &m_jobs, &JobSession::SettingsEdited);
    connect(&m_jobs, &JobSession::currentJobChanged, this, &JobBinding::showJob);
    // The signal tells only of later changes; this call shows the job as it stands now.
    showJob();
}

JobBinding::~JobBinding() {
    m_jobs.setControls(nullptr);
}

void JobBinding::showJob() {
    m_window.ShowJob(m_jobs.jobName(), m_jobs.isLocked(), m_jobs.isModified());
    m_window.ShowJobSigners(m_jobs.isOpen(), m_jobs.signers(), m_jobs.mayUnlock());
}

std::optional<QString> JobBinding::SettingValue(const QString& name) const {
    return m_window.ControlValueByName(name);
}

bool JobBinding::CheckSetting(const QString& name, const QString& value, QString* error) const {
    return m_window.CheckControlValue(name, value, error);
}

bool JobBinding::ApplySetting(const QString& name, const QString& value, QString* error) {
    return m_window.SetControlByName(name, value, error, TProgramArmFrm::SetMode::Restore);
}

} // namespace corvex
