/*
 * Opens, saves, locks and closes jobs, and decides whether a chip command may start while one is
 * open. Opening reads the file, judges it against the station policy, checks settings, checksums
 * and chip password, and then Apply puts images and settings into the program. Saving goes the
 * other way: JobFromState collects the current state, which is sealed, written and made the open
 * job. Both paths end in m_open, the state the other methods work from. Later changes arrive in
 * Touched, which marks an unlocked job modified and a locked one for reloading before its next
 * chip command.
 */
#include "JobSession.h"

#include "CaptureSettings.h"
#include "Display.h"
#include "ImageController.h"
#include "ImageFile.h"
#include "Images.h"
#include "MessageLog.h"
#include "NumberText.h"
#include "Prompt.h"
#include "SetupValues.h"

#include <QFileInfo>
#include <QStringView>
#include <algorithm>
#include <chrono>
#include <cmath>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>
#endif

namespace corvex {

namespace {

const QString NoDataText = QStringLiteral("No data to be saved!");
const QString UnchangedText = QStringLiteral("The image and settings are unchanged.");
const QString OpenJobAction = QStringLiteral("Open Job");

// Milliseconds of a clock that does not follow changes of the computer's time, so that setting the
// time neither shortens nor lengthens a running unlock block. The values mean nothing after a
// restart, which is why KeepUnlockBlock stores wall-clock time instead.
qint64 SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Who saves a job: the account the program runs under.
QString UserName() {
    // The first variable that is not empty wins: with USER empty and LOGNAME "ops" the job is
    // saved by "ops". When none is set and the account lookup gives nothing either, the name is
    // "unknown", so savedBy is not left empty for want of an environment.
    for (const char* variable : {"USER", "LOGNAME", "USERNAME"}) {
        const QString name = qEnvironmentVariable(variable);
        if (!name.isEmpty())
            return name;
    }
#ifdef Q_OS_UNIX
    // A service or a container may start the program without a login environment.
    if (const passwd* account = ::getpwuid(::geteuid()); account && account->pw_name)
        return QString::fromLocal8Bit(account->pw_name);
#endif
    return QStringLiteral("unknown");
}

} // namespace

JobSession::JobSession(ImageController& imageController, Images& images, SetupValues& setup,
                       MessageLog& log, Prompt& prompt, Display& display, SettingsPanel& settings,
                       QObject* parent)
    : QObject(parent), m_imageController(imageController), m_images(images), m_setup(setup),
      m_log(log), m_prompt(prompt), m_display(display), m_settings(settings), m_clock(SteadyMs),
      m_wallClock(&QDateTime::currentDateTimeUtc) {
    // Images loaded from elsewhere in the program reach Touched through this signal. Loads made by
    // Apply may raise it too; m_applying keeps those from counting as changes.
    connect(&m_imageController, &ImageController::loaded, this, &JobSession::Touched);
}

QList<FileFilter> JobSession::JobFilters() {
    return {{QStringLiteral("Job Files (*.cvxjob)"), QStringLiteral("*.cvxjob")},
            {QStringLiteral("All Files (*.*)"), QStringLiteral("*.*")}};
}

// An empty m_clock falls back to the steady clock. Values from here may be compared with
// m_blockedUntil, but not with those of WallNow.
qint64 JobSession::Now() const {
    return m_clock ? m_clock() : SteadyMs();
}

QDateTime JobSession::WallNow() const {
    return m_wallClock ? m_wallClock() : QDateTime::currentDateTimeUtc();
}

// Returns the reason a password is refused, or nullopt when it will do. SaveJob asks this for
// locked jobs alone.
std::optional<QString> JobSession::UnlockPasswordProblem(const QString& password) {
    if (password.isEmpty())
        return QStringLiteral("A locked job needs an unlock password.");
    // Counts code points, not UTF-16 units: a character outside the basic plane takes two QChars
    // but counts as one character here, as the message promises.
    if (QStringView(password).toUcs4().size() < MinUnlockPasswordLength)
        return QStringLiteral("An unlock password needs at least %1 characters.")
            .arg(MinUnlockPasswordLength);
    return std::nullopt;
}

// Gives an identity only while the image and settings still are those of the job. After an edit to
// an unlocked job this is nullopt although m_open stays set, so nothing is attributed to a digest
// it no longer matches.
std::optional<JobIdentity> JobSession::currentJob() const {
    if (!m_open || m_open->modified)
        return std::nullopt;
    return JobIdentity{m_open->job.name, m_open->digest, m_open->path, m_open->signers,
                       m_open->keys};
}

// A guard for the commands that would replace or drop the job: true means the operator was told
// and the caller must stop. A locked job implies an open one, which the use of m_open relies on.
bool JobSession::RefuseWhileLocked() {
    if (!isLocked())
        return false;
    m_prompt.Information(QStringLiteral("Job \"%1\" is locked: its image and settings cannot be "
                                        "changed and no other job can be opened. Use Job > "
                                        "Unlock first.")
                             .arg(m_open->job.name));
    return true;
}

// ---- Opening ----------------------------------------------------------------------------------

void JobSession::OpenJobClick() {
    // Asked before the file dialog so that nobody picks a file in vain. OpenJob asks again,
    // because it can be called directly and a channel may have started work while the dialog was
    // open.
    if (RefuseWhileLocked() || !MayReplaceImages(OpenJobAction))
        return;
    const std::optional<QString> path = m_prompt.OpenFile(JobFilters(), 0, JobFileSuffix());
    if (path)
        OpenJob(*path);
}

// A job brings both images; neither may change under a channel that works with it.
bool JobSession::MayReplaceImages(const QString& action) {
    // Both kinds must agree. When the main image may not change, the EEP image is not asked about.
    return m_imageController.MayChange(ImageKind::Main, action) &&
           m_imageController.MayChange(ImageKind::Eep, action);
}

// Logs and shows the reason, and returns false so that OpenJob can leave with it. Its text
// promises that nothing changed, so it may be used only before Apply.
bool JobSession::Refuse(const QString& message) {
    m_log.InfoMsg(QStringLiteral("Job not opened: %1 %2").arg(message, UnchangedText));
    m_prompt.Error(message + u'\n' + UnchangedText);
    return false;
}

// Every refusal comes before Apply, and m_open is replaced after it. A refused job therefore
// leaves the former job open, with its lock state and pending confirmation. Callers may pass the
// chip password; without it the operator is asked, if a job prompt is there.
bool JobSession::OpenJob(const QString& path, const std::optional<QString>& chipPassword) {
    if (RefuseWhileLocked() || !MayReplaceImages(OpenJobAction))
        return false;
    if (!m_controls)
        return Refuse(QStringLiteral("There are no settings controls to open a job into."));

    const JobReadResult read = ReadJobFile(path);
    if (!read.ok())
        return Refuse(read.message(path));
    const Job& job = read.job;
    SignatureVerdict signatures;
    // The refusal text reads m_rules, which is sound because PolicyRefusal returns a reason only
    // when there are rules. The verdict it fills is needed further down for the signers and key
    // ids.
    if (const std::optional<QString> refusal = PolicyRefusal(read, signatures))
        return Refuse(QStringLiteral("The job file \"%1\" is refused by the station policy %2: "
                                     "%3.")
                          .arg(path, m_rules->origin, *refusal));

    // Everything is checked before anything changes, so that a refused job leaves the current
    // image and settings as they were.
    for (auto it = job.settings.cbegin(); it != job.settings.cend(); ++it) {
        QString error;
        if (!m_controls->CheckSetting(it.key(), it.value(), &error))
            return Refuse(QStringLiteral("The job file \"%1\" holds a setting this program "
                                         "cannot take: %2")
                              .arg(path, error));
    }
    // The ranges leave out long unprogrammed runs, so the image starts out wholly unprogrammed and
    // the ranges are laid over it. Starting from the current image would let its old bytes show
    // through the gaps.
    std::vector<std::uint8_t> main(MainImageSize, Unprogrammed);
    PlaceRanges(main, job.mainRanges);
    // The chip range comes from m_setup, as it does in JobFromState, and the job's own settings
    // are not applied yet. Bytes outside that range do not affect these two checksums.
    const std::uint16_t crc =
        GetTarnelCheckSum(main, m_setup.ChipStartAddress, m_setup.ChipEndAddress);
    const std::uint16_t sum =
        GetBinaryCheckSum(main, m_setup.ChipStartAddress, m_setup.ChipEndAddress);
    if (crc != job.mainCrc || sum != job.mainSum)
        return Refuse(QStringLiteral("The job file \"%1\" is damaged: its image gives the "
                                     "checksums CRC 0x%2 and sum 0x%3, not the 0x%4 and 0x%5 it "
                                     "was saved with.")
                          .arg(path, HexDigits(crc, 4), HexDigits(sum, 4),
                               HexDigits(job.mainCrc, 4), HexDigits(job.mainSum, 4)));

    QString chip;
    // The file holds a hash, while the settings control needs the password itself, so it has to be
    // given again. A job saved with an empty chip password has no hash: nothing is asked and Apply
    // sets the control to the empty text.
    if (job.chipPassword) {
        std::optional<QString> given = chipPassword;
        if (!given && m_jobPrompt)
            given = m_jobPrompt->AskSecret(JobPrompt::Secret::ChipPassword, job.name);
        if (!given)
            return Refuse(QStringLiteral("Job \"%1\" programs chips with a password, and the "
                                         "password was not given.")
                              .arg(job.name));
        if (!job.chipPassword->Matches(*given))
            return Refuse(QStringLiteral("The chip password given is not the one job \"%1\" was "
                                         "saved with.")
                              .arg(job.name));
        chip = *given;
    }

    Apply(job, path, main, chip);
    OpenJobState open;
    open.job = job;
    open.digest = read.digest;
    open.path = path;
    // A station policy can put a job in operator mode that carries no lock of its own. Such a job
    // has no unlock password, so no text typed into Unlock can match.
    open.locked = job.lock.has_value() || (m_rules && m_rules->operatorModeOnly);
    open.confirmPending = job.confirmDigest;
    open.signers = signatures.signers();
    open.keys = signatures.keyIds();
    // Marks the job as one that passed PolicyRefusal. A job that SaveJob makes current does not
    // get this mark, and ChipCommandRefusal tells the two apart by it.
    open.admitted = true;
    m_open = std::move(open);
    // Tries and block belong to the job opened before. For a locked job RestoreUnlockBlock then
    // brings back what was kept under its digest, so opening it again does not clear its block.
    // m_open must be set by then, as the digest is read from it.
    m_wrongTries = 0;
    m_blockedUntil = 0;
    if (!m_open->signers.isEmpty())
        m_log.InfoMsg(
            m_rules && m_rules->signatures.checked
                ? QStringLiteral("Job \"%1\" is signed by %2.")
                      .arg(job.name, m_open->signers.join(QStringLiteral(", ")))
                : QStringLiteral("Job \"%1\" carries signatures by %2, not checked: this station "
                                 "has no policy with trusted keys.")
                      .arg(job.name, m_open->signers.join(QStringLiteral(", "))));
    const QString mode = m_open->locked ? QStringLiteral(" in operator mode") : QString();
    // The operator types the digits from the work order: the screen does not show them first.
    if (job.confirmDigest)
        m_log.InfoMsg(QStringLiteral("Job \"%1\" opened%2; the first chip command asks for its "
                                     "digest.")
                          .arg(job.name, mode));
    else
        m_log.InfoMsg(QStringLiteral("Job \"%1\" opened%2, digest %3.")
                          .arg(job.name, mode, read.digest.left(LoggedDigits)));
    if (m_open->locked)
        RestoreUnlockBlock();
    emit currentJobChanged();
    return true;
}

std::optional<QString> JobSession::PolicyRefusal(const JobReadResult& read,
                                                 SignatureVerdict& verdict) const {
    // Judged even without a policy, against empty rules, so that verdict still names the signers
    // for OpenJob's log line. Without rules the result never refuses the job.
    verdict = JudgeSignatures(read, m_rules ? m_rules->signatures : SignatureRules{});
    if (!m_rules)
        return std::nullopt;
    if (verdict.refusal)
        return verdict.refusal;
    const std::optional<JobSerials>& wanted = read.job.serials;
    // A job that asks for no allocation passes. One that does must match the fixed allocation in
    // both source and pool; when the policy fixes it to off, m_rules->serials is empty and any
    // request differs from it.
    if (m_rules->serialsFixed && wanted && wanted != m_rules->serials)
        return QStringLiteral("it takes its serial numbers from pool \"%1\" (%2 allocation), and "
                              "the policy fixes the allocation to %3 ([Serials])")
            .arg(wanted->pool, wanted->allocation,
                 m_rules->serials ? QStringLiteral("pool \"%1\" (%2 allocation)")
                                        .arg(m_rules->serials->pool, m_rules->serials->allocation)
                                  : QStringLiteral("off"));
    return std::nullopt;
}

// Returns why the policy keeps chip commands from starting, or nullopt. An open, unmodified and
// admitted job always passes. In the other cases it depends on the rules: operator mode is looked
// at first, then required signatures, and a policy that asks for neither lets the command start.
std::optional<QString> JobSession::ChipCommandRefusal() const {
    if (!m_rules || (m_open && !m_open->modified && m_open->admitted))
        return std::nullopt;
    const QString what =
        !m_open ? QStringLiteral("no job is open")
        : m_open->modified
            ? QStringLiteral("job \"%1\" was changed since it was opened").arg(m_open->job.name)
            : QStringLiteral("job \"%1\" was saved here, not opened under the policy")
                  .arg(m_open->job.name);
    if (m_rules->operatorModeOnly)
        return QStringLiteral("No chip command starts: the station policy %1 runs this station "
                              "with a job in operator mode ([Station] Job), and %2.")
            .arg(m_rules->origin, what);
    if (m_rules->signatures.required)
        return QStringLiteral("No chip command starts: the station policy %1 runs only signed "
                              "jobs ([Jobs] RequireSigned=true), and %2.")
            .arg(m_rules->origin, what);
    return std::nullopt;
}

// Puts a checked job into the program: images first, then settings, then the serial allocation.
// OpenJob uses it for a new job and BeforeChipCommand to restore a locked one. chipPassword is
// plain text, since the job holds just the hash.
void JobSession::Apply(const Job& job, const QString& path, std::vector<std::uint8_t>& main,
                       const QString& chipPassword) {
    // While this is set Touched returns at once. Otherwise the loads and control changes below
    // would mark the job in m_open as changed, which during OpenJob is still the former one.
    m_applying = true;
    // The ranges are in address order, so the first start and the last end bound the data: ranges
    // 0x0100 to 0x01FF and 0x0400 to 0x04FF give 0x0100 and 0x04FF. A job without main data gives
    // 0 for both.
    const std::uint32_t first = job.mainRanges.empty() ? 0 : job.mainRanges.front().start;
    const std::uint32_t last = job.mainRanges.empty() ? 0 : job.mainRanges.back().end();
    const QString product = job.sourceFile.isEmpty() ? QFileInfo(path).fileName() : job.sourceFile;
    m_imageController.LoadPreparedImage(path, main, first, last, product);
    std::vector<std::uint8_t> eep(EepImageSize, Unprogrammed);
    PlaceRanges(eep, job.eepRanges);
    m_imageController.LoadPreparedEep(path, eep);
    m_imageController.setBinaryOffset(job.binOffset);

    // The order of the names matters, because setting one control can enable or rewrite another.
    // Keep to JobSettingNames here rather than walking job.settings, which is a map sorted by name
    // and lacks the chip password.
    for (const QString& name : JobSettingNames()) {
        if (!m_controls)
            break;
        const QString value =
            name == ChipPasswordSetting() ? chipPassword : job.settings.value(name);
        QString error;
        // Checked before anything changed; a control that still refuses is reported.
        if (!m_controls->ApplySetting(name, value, &error))
            m_log.InfoMsg(QStringLiteral("Job \"%1\": %2").arg(job.name, error));
    }
    // Also called when the job has no allocation, with nullopt, so that the receiver hears of
    // every job applied and not just of those with a pool.
    if (m_applySerials)
        m_applySerials(job.serials);
    if (job.serials)
        m_log.InfoMsg(QStringLiteral("Job \"%1\" takes its serial numbers from pool \"%2\" "
                                     "(%3 allocation).")
                          .arg(job.name, job.serials->pool, job.serials->allocation));
    m_applying = false;
}

// ---- Saving -----------------------------------------------------------------------------------

void JobSession::SaveJobClick() {
    SaveFromMenu(false);
}

void JobSession::SaveJobLockedClick() {
    SaveFromMenu(true);
}

// A job whose settings cannot be captured could not program a single chip: it is not saved.
std::optional<QString> JobSession::SettingsProblem() const {
    // The capture is a trial: it writes into a copy and its messages are dropped, so m_setup stays
    // as it is and only the result counts.
    SetupValues scratch = m_setup;
    const CaptureResult capture =
        CaptureSettings(m_settings.Controls(), scratch, [](const QString&) {});
    if (!capture.ok)
        return capture.message;
    return std::nullopt;
}

// Applies when both serial-number boxes are checked and no allocation is set; nullopt means there
// is no objection. The SaveJob path repeats this check, since it can be reached without the menu.
std::optional<QString> JobSession::LockedSerialsProblem() const {
    const ControlValues c = m_settings.Controls();
    if (!c.CheckBoxSN || !c.ChkBoxPCSN || (m_currentSerials && m_currentSerials()))
        return std::nullopt;
    return QStringLiteral("A locked job with \"Enable On-Line S/N\" needs serial-number "
                          "allocation (station or line): with it off every chip would get the "
                          "one number in \"S/N Initial\", and the operator could not change it.");
}

bool JobSession::MaySave() {
    if (RefuseWhileLocked())
        return false;
    if (!m_images.ImageLoaded) {
        m_prompt.Information(NoDataText);
        return false;
    }
    return true;
}

// Runs the checks before the dialogs, so that nobody fills in details for a job that cannot be
// saved. Cancelling either dialog ends it with nothing written and the open job as it was.
bool JobSession::SaveFromMenu(bool locked) {
    if (!MaySave())
        return false;
    if (const auto problem = SettingsProblem()) {
        m_prompt.Error(*problem);
        return false;
    }
    if (const auto problem = locked ? LockedSerialsProblem() : std::nullopt) {
        m_log.InfoMsg(QStringLiteral("Job not saved: %1").arg(*problem));
        m_prompt.Error(*problem);
        return false;
    }
    if (!m_jobPrompt)
        return false;
    // Proposals for the dialog: those of the open job, even a modified one, or else the product
    // name without its last suffix, so "pump.v2.hex" proposes "pump.v2".
    JobDetails initial;
    if (m_open) {
        initial.name = m_open->job.name;
        initial.description = m_open->job.description;
        initial.confirmDigest = m_open->job.confirmDigest;
    } else {
        initial.name = QFileInfo(m_display.productName()).completeBaseName();
    }
    const std::optional<JobDetails> details = m_jobPrompt->AskJobDetails(initial, locked);
    if (!details)
        return false;
    const std::optional<QString> path = m_prompt.SaveFile(JobFilters(), JobFileSuffix());
    if (!path)
        return false;
    return SaveJob(*path, *details, locked);
}

// Builds a job from the images, settings and allocation as they are now. Needs m_controls, which
// SaveJob checks first. On failure it returns nullopt and puts into problem a clause that SaveJob
// fits into its own sentence.
std::optional<Job> JobSession::JobFromState(const JobDetails& details, bool locked,
                                            QString* problem) {
    // A new job rather than a copy of the open one: signatures are not carried over, so saving a
    // signed job again gives an unsigned one.
    Job job;
    job.name = details.name.trimmed();
    job.description = details.description;
    const QDateTime now = m_log.now();
    // Pins the time to the UTC offset in force now: 14:00 in a zone two hours ahead stays 14:00 at
    // +02:00, whatever zone the computer is set to later.
    job.savedAt = now.toOffsetFromUtc(now.offsetFromUtc());
    job.savedBy = UserName();
    job.sourceFile = m_display.productName();
    job.mainCrc =
        GetTarnelCheckSum(m_images.main(), m_setup.ChipStartAddress, m_setup.ChipEndAddress);
    job.mainSum =
        GetBinaryCheckSum(m_images.main(), m_setup.ChipStartAddress, m_setup.ChipEndAddress);
    job.mainRanges = DataRanges(m_images.main());
    job.eepRanges = DataRanges(m_images.eep());
    job.binOffset = m_imageController.binaryOffset();
    for (const QString& name : JobSettingNames()) {
        const std::optional<QString> value = m_controls->SettingValue(name);
        if (!value) {
            *problem = QStringLiteral("the window has no setting \"%1\"").arg(name);
            return std::nullopt;
        }
        if (name == ChipPasswordSetting()) {
            if (!value->isEmpty())
                job.chipPassword = PasswordHash::Make(*value);
        } else {
            job.settings.insert(name, *value);
        }
    }
    if (locked)
        job.lock = PasswordHash::Make(details.password);
    // Make reports failure by an empty hash alone, so the size is what tells. Without this check a
    // failed hash would be written as the job's password.
    for (const std::optional<PasswordHash>* hash : {&job.chipPassword, &job.lock}) {
        if (*hash && (*hash)->hash.size() != PasswordHash::HashBytes) {
            *problem = QStringLiteral("a password could not be hashed");
            return std::nullopt;
        }
    }
    job.confirmDigest = details.confirmDigest;
    if (m_currentSerials)
        job.serials = m_currentSerials();
    return job;
}

bool JobSession::SaveJob(const QString& path, const JobDetails& details, bool locked) {
    // Logs and shows the reason and returns false, so each check below can leave with it. None of
    // them has touched m_open yet: a failed save leaves the current job in place.
    const auto fail = [this](const QString& message) {
        m_log.InfoMsg(QStringLiteral("Job not saved: %1").arg(message));
        m_prompt.Error(message);
        return false;
    };
    if (!MaySave())
        return false;
    if (!m_controls)
        return fail(QStringLiteral("There are no settings controls to save a job from."));
    if (const auto problem = SettingsProblem())
        return fail(*problem);
    if (details.name.trimmed().isEmpty())
        return fail(QStringLiteral("A job needs a name."));
    if (const auto problem = locked ? UnlockPasswordProblem(details.password) : std::nullopt)
        return fail(*problem);
    if (const auto problem = locked ? LockedSerialsProblem() : std::nullopt)
        return fail(*problem);

    QString problem;
    const std::optional<Job> job = JobFromState(details, locked, &problem);
    if (!job)
        return fail(QStringLiteral("The job cannot be saved: %1.").arg(problem));
    const SerializedJob serialized = SerializeJob(*job);
    if (serialized.digest.isEmpty())
        return fail(QStringLiteral("The job cannot be saved: a text of it holds half of a UTF-16 "
                                   "surrogate pair, which a job file cannot hold."));
    QString error;
    if (!WriteJobFile(path, serialized.text, &error))
        return fail(QStringLiteral("The job file \"%1\" was not saved: %2").arg(path, error));

    m_log.InfoMsg(QStringLiteral("Job \"%1\" saved%2 to \"%3\", digest %4.")
                      .arg(job->name, locked ? QStringLiteral(" locked") : QString(), path,
                           serialized.digest));
    // The saved job is now the open one; the engineer who saved it needs neither the unlock
    // nor the confirmation.
    OpenJobState open;
    open.job = *job;
    open.digest = serialized.digest;
    open.path = path;
    m_open = std::move(open);
    emit currentJobChanged();
    return true;
}

// ---- Operator mode ----------------------------------------------------------------------------

bool JobSession::RefuseWhileUnlockBlocked() {
    const qint64 now = Now();
    if (now >= m_blockedUntil)
        return false;
    // Rounded up, so that the message never says 0 seconds while the block holds: 1 ms left reads
    // as 1 and 59,200 ms as 60.
    const auto seconds = static_cast<int>(std::ceil((m_blockedUntil - now) / 1000.0));
    m_prompt.Information(QStringLiteral("Unlock is blocked for %1 more seconds after three "
                                        "wrong passwords.")
                             .arg(seconds));
    return true;
}

bool JobSession::RefuseUnlockByPolicy() {
    if (!isLocked() || mayUnlock())
        return false;
    const QString text = QStringLiteral("Job \"%1\" runs in operator mode on this station (station "
                                        "policy %2, [Station] Job): it cannot be unlocked.")
                             .arg(m_open->job.name, m_rules->origin);
    m_log.InfoMsg(text);
    m_prompt.Information(text);
    return true;
}

void JobSession::UnlockClick() {
    // The order decides what the operator hears: a policy that forbids unlocking comes before a
    // running block, and either one comes before the password dialog.
    if (!isLocked() || RefuseUnlockByPolicy() || RefuseWhileUnlockBlocked())
        return;
    if (!m_jobPrompt)
        return;
    const std::optional<QString> password =
        m_jobPrompt->AskSecret(JobPrompt::Secret::UnlockPassword, m_open->job.name);
    if (password)
        Unlock(*password);
}

// Repeats the checks of UnlockClick because it can be called without it. During a block no
// password is compared, so even the right one is not accepted and no try is counted.
bool JobSession::Unlock(const QString& password) {
    if (!isLocked())
        return false;
    if (RefuseUnlockByPolicy() || RefuseWhileUnlockBlocked())
        return false;
    if (m_open->job.lock && m_open->job.lock->Matches(password)) {
        m_open->locked = false;
        m_wrongTries = 0;
        // Stores the cleared count, so that wrong tries made before this success do not return
        // when the job is opened again.
        KeepUnlockBlock();
        m_log.InfoMsg(QStringLiteral("Job \"%1\" unlocked: its settings can be changed.")
                          .arg(m_open->job.name));
        emit currentJobChanged();
        return true;
    }
    m_log.InfoMsg(QStringLiteral("Job \"%1\": wrong unlock password.").arg(m_open->job.name));
    // With the three tries the message names, the third wrong one makes 3 >= 3, which starts the
    // block and sets the count back to 0. After the block the operator again has the full number
    // of tries.
    const bool block = ++m_wrongTries >= UnlockTriesBeforeBlock;
    if (block) {
        m_wrongTries = 0;
        m_blockedUntil = Now() + UnlockBlockMs;
    }
    // Kept before the operator is told, so that quitting at the message gains nothing.
    KeepUnlockBlock();
    m_prompt.Information(block ? QStringLiteral("Wrong password. After three wrong passwords "
                                                "Unlock is blocked for a minute.")
                               : QStringLiteral("Wrong password."));
    return false;
}

// Takes over the tries and block kept under the digest of m_open, and turns the wall-clock end
// into the steady time that RefuseWhileUnlockBlocked compares. A failed read is logged and does
// not stop the job from opening.
void JobSession::RestoreUnlockBlock() {
    QString error;
    const UnlockBlocks::State kept = m_unlockBlocks.load(m_open->digest, &error);
    if (!error.isEmpty())
        m_log.InfoMsg(QStringLiteral("Job \"%1\": the unlock blocks in \"%2\" cannot be read: %3.")
                          .arg(m_open->job.name, m_unlockBlocks.path(), error));
    // Keeps a stored count below the limit and above -1, so that at least one more wrong password
    // is needed before a new block starts.
    m_wrongTries = std::clamp(kept.wrongTries, 0, UnlockTriesBeforeBlock - 1);
    if (!kept.blockedUntil.isValid())
        return;
    // At most a minute from now, whatever the computer's clock was set to since.
    const qint64 left = std::min(WallNow().msecsTo(kept.blockedUntil), UnlockBlockMs);
    if (left <= 0)
        return;
    m_blockedUntil = Now() + left;
    m_log.InfoMsg(QStringLiteral("Job \"%1\": Unlock stays blocked for %2 more seconds after three "
                                 "wrong passwords.")
                      .arg(m_open->job.name)
                      .arg(static_cast<int>(std::ceil(left / 1000.0))));
}

void JobSession::KeepUnlockBlock() {
    UnlockBlocks::State state;
    state.wrongTries = m_wrongTries;
    const QDateTime now = WallNow();
    // The steady end time is stored as wall-clock time, which still has a meaning after a restart.
    // Without a running block blockedUntil stays invalid, and RestoreUnlockBlock takes that as no
    // block.
    if (const qint64 left = m_blockedUntil - Now(); left > 0)
        state.blockedUntil = now.addMSecs(left);
    QString error;
    if (!m_unlockBlocks.store(m_open->digest, state, now, &error))
        m_log.InfoMsg(QStringLiteral("Job \"%1\": the unlock block cannot be kept for a restart "
                                     "in \"%2\": %3.")
                          .arg(m_open->job.name, m_unlockBlocks.path(), error));
}

void JobSession::CloseJobClick() {
    if (!m_open || RefuseWhileLocked())
        return;
    m_log.InfoMsg(QStringLiteral("Job \"%1\" closed.").arg(m_open->job.name));
    m_open.reset();
    emit currentJobChanged();
}

// Accepts any beginning of the digest that is long enough, up to all of it, with spaces around it
// and capitals allowed: " 3FA9C01B " is compared as "3fa9c01b". A refusal leaves confirmPending
// set.
bool JobSession::ConfirmDigest(const QString& digits) {
    if (!m_open)
        return false;
    const QString typed = digits.trimmed().toLower();
    // The digest is lower-case hexadecimal: only hexadecimal digits can begin it.
    if (typed.size() < ConfirmDigits || !m_open->digest.startsWith(typed))
        return false;
    m_log.InfoMsg(QStringLiteral("Job \"%1\": digest %2 confirmed.")
                      .arg(m_open->job.name, m_open->digest.left(LoggedDigits)));
    if (m_open->confirmPending) {
        m_open->confirmPending = false;
        emit currentJobChanged();
    }
    return true;
}

// Must be asked before a chip command starts; false means it must not. Without an open job there
// is nothing to confirm or reload. The digest comes first, so a refused confirmation reloads
// nothing.
bool JobSession::BeforeChipCommand(ChipCommand command) {
    if (!m_open)
        return true;
    if (m_open->confirmPending) {
        const QString name = m_open->job.name;
        // Without a job prompt there are no digits and the command is refused, not let through. A
        // cancelled dialog is logged without a further message. Either way the next command asks
        // again.
        const std::optional<QString> digits =
            m_jobPrompt ? m_jobPrompt->AskDigest(name) : std::optional<QString>();
        if (!digits || !ConfirmDigest(*digits)) {
            m_log.InfoMsg(QStringLiteral("Job \"%1\": its digest is not confirmed, no chip "
                                         "command starts until the first %2 digits of its "
                                         "digest are typed.")
                              .arg(name)
                              .arg(ConfirmDigits));
            if (digits)
                m_prompt.Information(QStringLiteral("\"%1\" is not the start of the digest of job "
                                                    "\"%2\". No chip command was started.")
                                         .arg(digits->trimmed(), name));
            return false;
        }
    }
    // Another read-back is let through without reloading, since it replaces the image data anyway.
    // needsReload stays set, so the next command of another kind still restores the job.
    if (m_open->locked && m_open->needsReload && command != ChipCommand::ReadBack) {
        // A read-back put a chip's contents where the job's data was; in operator mode nothing
        // but the job's own data may reach a chip, so the command waits until it can be loaded.
        if (!MayReplaceImages(
                QStringLiteral("Loading the data of job \"%1\" again").arg(m_open->job.name)))
            return false;
        m_log.InfoMsg(QStringLiteral("Job \"%1\": a read-back replaced its data, the job's image, "
                                     "EEP data and settings are loaded again.")
                          .arg(m_open->job.name));
        std::vector<std::uint8_t> main(MainImageSize, Unprogrammed);
        PlaceRanges(main, m_open->job.mainRanges);
        // The job holds just a hash of the chip password, so the text is taken from the control,
        // where Apply put it at opening, and handed back for the settings to be set again.
        const QString chip =
            m_controls ? m_controls->SettingValue(ChipPasswordSetting()).value_or(QString())
                       : QString();
        Apply(m_open->job, m_open->path, main, chip);
        m_open->needsReload = false;
    }
    return true;
}

void JobSession::ImagesReadBack() {
    Touched();
}

void JobSession::SettingsEdited() {
    Touched();
}

// Takes in every report of a change to images or settings. A locked job is not marked modified:
// currentJob keeps giving its identity, and BeforeChipCommand restores its data. An unlocked job
// is marked and logged at the first change; later ones pass silently until a job is opened or
// saved.
void JobSession::Touched() {
    if (!m_open || m_applying)
        return;
    if (m_open->locked) {
        m_open->needsReload = true;
        return;
    }
    if (m_open->modified)
        return;
    m_open->modified = true;
    m_log.InfoMsg(QStringLiteral("Job \"%1\" changed: the image and settings are no longer those "
                                 "of its file.")
                      .arg(m_open->job.name));
    emit currentJobChanged();
}

} // namespace corvex
