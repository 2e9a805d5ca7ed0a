// Binds the window to the host's job session: the window's settings controls serve as the
// session's JobControls, every settings change reaches the session, and the caption and
// operator mode follow the open job.
#pragma once

#include "JobSession.h"

#include <QObject>

namespace corvex {

class TProgramArmFrm;

class JobBinding : public QObject, public JobControls {
    Q_OBJECT
public:
    JobBinding(TProgramArmFrm& window, JobSession& jobs, QObject* parent = nullptr);
    ~JobBinding() override;

    std::optional<QString> SettingValue(const QString& name) const override;
    bool CheckSetting(const QString& name, const QString& value, QString* error) const override;
    bool ApplySetting(const QString& name, const QString& value, QString* error) override;

private:
    void showJob();

    TProgramArmFrm& m_window;
    JobSession& m_jobs;
};

} // namespace corvex
