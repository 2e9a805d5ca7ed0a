// The job that is open on the host, if any: opening a job file into the images and the settings
// controls (as if the operator had loaded and set them one by one), saving the current state as
// a job, operator mode (a locked job whose image and settings cannot change until Unlock), the
// digest confirmation the operator may have to give before the first chip command, and the
// identity of the open job for whoever records production (currentJob()).
//
// Nothing here is a widget: the settings controls are reached through JobControls (the window
// implements it) and the questions through Prompt and JobPrompt, so the window, the batch mode
// and the tests drive the same session.
#pragma once

#include "JobFile.h"
#include "JobSignature.h"
#include "UnlockBlocks.h"

#include <QObject>
#include <functional>
#include <optional>

namespace corvex {

class Display;
class ImageController;
class MessageLog;
class Prompt;
class SettingsPanel;
struct FileFilter;
struct Images;
struct SetupValues;

// The settings controls by object name, in the value forms --set takes.
class JobControls {
public:
    virtual ~JobControls() = default;
    // The control's value as --set would take it; nullopt for a name that is no setting.
    virtual std::optional<QString> SettingValue(const QString& name) const = 0;
    // Whether ApplySetting would take the value; false with the reason. Nothing changes.
    virtual bool CheckSetting(const QString& name, const QString& value, QString* error) const = 0;
    // Sets the control as the operator would, its handler included, whether or not the control
    // is enabled at the moment (opening a job sets every control, whatever the current state).
    virtual bool ApplySetting(const QString& name, const QString& value, QString* error) = 0;
};

// What Save Job asks: the job's name and description, whether the operator confirms its digest,
// and, for a locked job, the unlock password.
struct JobDetails {
    QString name;
    QString description;
    bool confirmDigest = false;
    QString password;
};

// The questions only jobs ask. Every answer may be nullopt: the operator cancelled, or nobody is
// there to answer (the batch mode).
class JobPrompt {
public:
    enum class Secret { UnlockPassword, ChipPassword };

    virtual ~JobPrompt() = default;
    virtual std::optional<JobDetails> AskJobDetails(const JobDetails& initial, bool locked) = 0;
    virtual std::optional<QString> AskSecret(Secret secret, const QString& jobName) = 0;
    virtual std::optional<QString> AskDigest(const QString& jobName) = 0;
};

// Who and what production records name while a job is open and unchanged.
struct JobIdentity {
    QString name;
    QString digest; // 64 lower-case hexadecimal digits
    QString path;
    // Every signature it carries, as SignatureCheck::shown() gives them, and the ids of the keys
    // whose signatures stand (SignatureVerdict::keyIds()).
    QStringList signers;
    QStringList keys;
    friend bool operator==(const JobIdentity&, const JobIdentity&) = default;
};

// What a station policy holds every job to. Without one, a job opens as its file says.
struct JobRules {
    // The policy file, as refusals name it.
    QString origin;
    SignatureRules signatures;
    // The station runs a job in operator mode, whether or not its file has a lock, and it is
    // not unlocked; no chip command starts while none is open.
    bool operatorModeOnly = false;
    // The serial-number allocation is the policy's (nullopt: off): a job asking for another
    // one does not open.
    bool serialsFixed = false;
    std::optional<JobSerials> serials;
};

class JobSession : public QObject {
    Q_OBJECT
public:
    // Three wrong unlock passwords block Unlock for this long.
    static constexpr int UnlockTriesBeforeBlock = 3;
    static constexpr qint64 UnlockBlockMs = 60'000;
    // Characters (Unicode code points) an unlock password has at least.
    static constexpr int MinUnlockPasswordLength = 8;
    // The digits of the digest the operator types, and those the log shows (for a job that asks
    // for them, only once they are typed).
    static constexpr int ConfirmDigits = 8;
    static constexpr int LoggedDigits = 16;

    JobSession(ImageController& imageController, Images& images, SetupValues& setup,
               MessageLog& log, Prompt& prompt, Display& display, SettingsPanel& settings,
               QObject* parent = nullptr);

    void setControls(JobControls* controls) { m_controls = controls; }
    // The station's serial-number allocation: what a saved job carries (nullopt: off), and how a
    // job's is put into effect when it opens (nullopt: the station's own).
    using CurrentSerials = std::function<std::optional<JobSerials>()>;
    using ApplySerials = std::function<void(const std::optional<JobSerials>&)>;
    void setSerials(CurrentSerials current, ApplySerials apply) {
        m_currentSerials = std::move(current);
        m_applySerials = std::move(apply);
    }
    void setJobPrompt(JobPrompt* prompt) { m_jobPrompt = prompt; }
    // The station policy's rules (nullopt: none), before the first job opens.
    void setRules(std::optional<JobRules> rules) { m_rules = std::move(rules); }
    const std::optional<JobRules>& rules() const { return m_rules; }
    // Milliseconds of a clock that never goes back (the unlock block).
    void setMonotonicClock(std::function<qint64()> clock) { m_clock = std::move(clock); }
    // The date and time the unlock blocks kept across restarts are counted in.
    void setWallClock(std::function<QDateTime()> clock) { m_wallClock = std::move(clock); }
    // The folder the unlock blocks are kept in across restarts (default: the user's state
    // folder, UnlockBlocks::DefaultFolder()); a station policy points it at its own.
    void setUnlockStateFolder(const QString& folder) { m_unlockBlocks = UnlockBlocks(folder); }
    QString unlockStatePath() const { return m_unlockBlocks.path(); }

    // Why password cannot lock a job (empty, or shorter than MinUnlockPasswordLength);
    // nullopt when it can. Save Job's dialog says the same.
    static std::optional<QString> UnlockPasswordProblem(const QString& password);

    static QList<FileFilter> JobFilters();

    // The "Job" menu.
    void OpenJobClick();
    void SaveJobClick();
    void SaveJobLockedClick();
    void UnlockClick();
    void CloseJobClick();

    // The same without dialogs (the batch mode). OpenJob takes the chip password when the job
    // has one; without it, the job prompt is asked. Each returns false after saying why.
    bool OpenJob(const QString& path, const std::optional<QString>& chipPassword = std::nullopt);
    bool SaveJob(const QString& path, const JobDetails& details, bool locked);
    bool Unlock(const QString& password);
    // True when digits (at least ConfirmDigits hexadecimal digits, any case) begin the open
    // job's digest; the confirmation is then given.
    bool ConfirmDigest(const QString& digits);

    // Load, Load More, Load EEP Data and the job commands that would change or replace the open
    // job: while it is locked they say so and return true (the caller then does nothing).
    bool RefuseWhileLocked();

    // Called first by every chip command; false when the command must start nothing because
    // the job's digest is not confirmed. In operator mode, a chip command other than a
    // read-back first loads the job again if a read-back replaced its image or EEP data (and
    // starts nothing while another channel still works with an image).
    enum class ChipCommand { ReadBack, Other };
    bool BeforeChipCommand(ChipCommand command);
    // Why the station policy lets no chip command start now (a command gate); nullopt without
    // a policy, or while a job it lets run is open and unchanged.
    std::optional<QString> ChipCommandRefusal() const;
    // A chip read-back replaced the main image or the EEP image.
    void ImagesReadBack();
    // The operator changed a settings control.
    void SettingsEdited();

    // The open job while the image and settings are still its own (production records carry
    // it); nullopt when none is open or it was changed since.
    std::optional<JobIdentity> currentJob() const;
    bool isOpen() const { return m_open.has_value(); }
    QString jobName() const { return m_open ? m_open->job.name : QString(); }
    bool isLocked() const { return m_open && m_open->locked; }
    bool isModified() const { return m_open && m_open->modified; }
    bool confirmationPending() const { return m_open && m_open->confirmPending; }
    // The open job's signers (SignatureCheck::shown()), empty for an unsigned job or none.
    QStringList signers() const { return m_open ? m_open->signers : QStringList(); }
    // Whether Unlock may be tried: a locked job that the station policy does not hold locked.
    bool mayUnlock() const { return isLocked() && !(m_rules && m_rules->operatorModeOnly); }

signals:
    // The open job, its lock, its confirmation or its being changed moved.
    void currentJobChanged();

private:
    struct OpenJobState {
        Job job;
        QString digest;
        QString path;
        bool locked = false;
        bool confirmPending = false;
        bool modified = false;
        // Operator mode only: a read-back replaced the job's data.
        bool needsReload = false;
        QStringList signers;
        QStringList keys;
        // Opened from its file under the station policy's rules (not saved here).
        bool admitted = false;
    };

    bool Refuse(const QString& message);
    // Whether action may replace both images now; a refusal is logged.
    bool MayReplaceImages(const QString& action);
    // Saving needs the job unlocked and an image; false after saying why.
    bool MaySave();
    bool SaveFromMenu(bool locked);
    // During the block after three wrong unlock passwords: says how long it lasts, true.
    bool RefuseWhileUnlockBlocked();
    // Under a policy that holds the job locked: says so, true.
    bool RefuseUnlockByPolicy();
    // What the policy's rules say of a job about to open: nullopt when it may, else why not.
    std::optional<QString> PolicyRefusal(const JobReadResult& read,
                                         SignatureVerdict& verdict) const;
    std::optional<QString> SettingsProblem() const;
    // A locked job whose every chip would get the one number of "S/N Initial".
    std::optional<QString> LockedSerialsProblem() const;
    std::optional<Job> JobFromState(const JobDetails& details, bool locked, QString* problem);
    void Apply(const Job& job, const QString& path, std::vector<std::uint8_t>& main,
               const QString& chipPassword);
    void Touched();
    qint64 Now() const;
    QDateTime WallNow() const;
    // The open job's unlock block as the state folder keeps it (after a restart), and the
    // current one into it.
    void RestoreUnlockBlock();
    void KeepUnlockBlock();

    ImageController& m_imageController;
    Images& m_images;
    SetupValues& m_setup;
    MessageLog& m_log;
    Prompt& m_prompt;
    Display& m_display;
    SettingsPanel& m_settings;
    JobControls* m_controls = nullptr;
    JobPrompt* m_jobPrompt = nullptr;
    CurrentSerials m_currentSerials;
    ApplySerials m_applySerials;
    std::function<qint64()> m_clock;
    std::function<QDateTime()> m_wallClock;
    UnlockBlocks m_unlockBlocks;
    std::optional<JobRules> m_rules;

    std::optional<OpenJobState> m_open;
    bool m_applying = false;
    int m_wrongTries = 0;
    qint64 m_blockedUntil = 0;
};

} // namespace corvex
