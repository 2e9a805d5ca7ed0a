/*
 * Finds a station policy, checks who owns it and who may write it, and turns its text into a
 * StationPolicy, from which job rules, a state folder and a one-line summary are derived.
 * LoadStationPolicy chooses between the system file and the one named in the environment, and
 * ReadPolicyFile does the rest: folder and file judged, text cut into sections, job rules and key
 * folder taken, other settings copied. The helpers hand back a message for the operator or
 * nullopt, and the first problem ends the reading. The policy is put into the result last, so an
 * error never comes with a half-filled policy.
 */
#include "StationPolicy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvex::policy {

namespace {

// A policy is a few lines; anything far beyond is not one.
constexpr qint64 MaxPolicyBytes = 64 * 1024;
// The highest count that Signatures may ask for: 16 is taken, 17 is refused.
constexpr int MaxSignatures = 16;
// Relative, so it lies beside the policy file: /etc/corvex-programmer/policy.ini gives
// /etc/corvex-programmer/keys.
const QString DefaultKeysFolder = QStringLiteral("keys");

namespace section {
const QString Jobs = QStringLiteral("Jobs");
const QString Station = QStringLiteral("Station");
const QString Records = QStringLiteral("Records");
const QString Serials = QStringLiteral("Serials");
} // namespace section

// Every section of a policy and its keys, in the order the documentation gives them.
const QList<std::pair<QString, QStringList>>& KnownKeys() {
    // Built once and never changed, because KeysOf hands out pointers into it.
    static const QList<std::pair<QString, QStringList>> known = {
        {section::Jobs,
         {QStringLiteral("RequireSigned"), QStringLiteral("Signatures"),
          QStringLiteral("TrustedKeys"), QStringLiteral("RevokedKeys")}},
        {section::Station, {QStringLiteral("Job")}},
        {section::Records, {QStringLiteral("Database"), QStringLiteral("Station")}},
        {section::Serials, {QStringLiteral("Allocation"), QStringLiteral("Pool")}},
    };
    return known;
}

// The keys a section may hold, or nullptr when there is no such section. Names are compared
// exactly, so [jobs] is not [Jobs].
const QStringList* KeysOf(const QString& name) {
    // Bound by reference: a copy would leave the returned pointer aimed at a loop variable that is
    // gone.
    for (const auto& [section, keys] : KnownKeys()) {
        if (section == name)
            return &keys;
    }
    return nullptr;
}

using Values = QMap<QString, QMap<QString, QString>>;

// The policy's text as sections of keys: "[Section]" lines, "Key=Value" lines, blank lines and
// comments (";" or "#" first). Strict, so that a misspelt rule is an error rather than a rule
// silently not in force.
std::optional<QString> ParseText(const QByteArray& text, Values& values) {
    // Empty until the first section line, which is how a key that comes too early is noticed.
    QString current;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString where = QStringLiteral("line %1").arg(i + 1);
        // Trimming also takes off the carriage return of a file with Windows line ends.
        const QString line = QString::fromUtf8(lines[i]).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']'))
                return QStringLiteral("%1 \"%2\" is not a [Section] line").arg(where, line);
            // Blanks inside the brackets are dropped, so "[ Jobs ]" is Jobs. "[]" gives an empty
            // name, which KeysOf refuses, so current is never empty once a section line has been
            // accepted.
            current = line.mid(1, line.size() - 2).trimmed();
            if (!KeysOf(current))
                return QStringLiteral("%1: [%2] is not a section of a station policy (Jobs, "
                                      "Station, Records, Serials)")
                    .arg(where, current);
            continue;
        }
        // The first "=" divides the line, so a value may contain more of them. -1 means there is
        // none and 0 means there is no key in front of it; both are refused.
        const qsizetype equals = line.indexOf(u'=');
        if (equals <= 0)
            return QStringLiteral("%1 \"%2\" is neither [Section] nor Key=Value").arg(where, line);
        // Must come before the look-up below: KeysOf gives nullptr for an empty section name, and
        // the result is used unchecked.
        if (current.isEmpty())
            return QStringLiteral("%1: \"%2\" comes before the first [Section]").arg(where, line);
        const QString key = line.left(equals).trimmed();
        const QStringList* keys = KeysOf(current);
        if (!keys->contains(key))
            return QStringLiteral("%1: [%2] %3 is not a key of a station policy (%4)")
                .arg(where, current, key, keys->join(QStringLiteral(", ")));
        // A section may be opened more than once and its keys gather in one map, so a key repeated
        // in a later block of the same section is caught too.
        if (values[current].contains(key))
            return QStringLiteral("%1: [%2] %3 is given twice").arg(where, current, key);
        // A comment is recognised only at the start of a line; "Pool=a ; b" has the value "a ; b".
        const QString value = line.mid(equals + 1).trimmed();
        // No revoked key is a list of none; any other rule without a value is a mistake.
        if (value.isEmpty() && key != QLatin1String("RevokedKeys"))
            return QStringLiteral("%1: [%2] %3 has no value").arg(where, current, key);
        values[current].insert(key, value);
    }
    return std::nullopt;
}

#ifdef Q_OS_UNIX
// Names a file's owner for a message. A uid without an account, as after a user was deleted, is
// shown as its number.
QString Owner(uid_t uid) {
    if (const passwd* account = ::getpwuid(uid); account && account->pw_name)
        return QStringLiteral("user %1").arg(QString::fromLocal8Bit(account->pw_name));
    return QStringLiteral("user id %1").arg(uid);
}

// The ownership rules shared by folders and files, applied to a stat result the caller has taken:
// right type, owned by root, not writable by group or others. Returns the first rule broken.
std::optional<QString> StatProblem(const QString& path, const struct stat& info, bool folder) {
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return QStringLiteral("\"%1\" is not a %2")
            .arg(path, folder ? QStringLiteral("folder") : QStringLiteral("file"));
    if (info.st_uid != 0)
        return QStringLiteral("\"%1\" belongs to %2, not to root").arg(path, Owner(info.st_uid));
    // Mode 0664 has the group's write bit and is refused, 0644 passes. The mask drops the file
    // type from the mode, and the message shows what is left as four octal digits.
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("\"%1\" may be written by its group or by others (mode %2)")
            .arg(path)
            .arg(static_cast<unsigned>(info.st_mode & 07777), 4, 8, QChar(u'0'));
    return std::nullopt;
}

QString Errno(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}
#endif

// The path is made absolute but links in it are not resolved.
QString FolderOf(const QString& path) {
    return QFileInfo(path).absolutePath();
}

// Why a folder may not hold part of a policy: not there, not a folder, not root's, writable by
// its group or by others; nullopt when it may. It may be reached through a link (the link's
// target is judged).
std::optional<QString> FolderProblem(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT
                   ? QStringLiteral("\"%1\" does not exist").arg(path)
                   : QStringLiteral("\"%1\" cannot be read: %2").arg(path, Errno(errno));
    return StatProblem(path, info, true);
#else
    return QStringLiteral("\"%1\": station policies need a POSIX system").arg(path);
#endif
}

// The file's bytes when it may be part of a policy, its folder judged by the caller: a regular
// file (not a link) of root's that neither its group nor others may write. The open file itself
// is judged, so that nothing can be put in its place between the check and the read.
std::optional<QByteArray> ReadOwnedFile(const QString& path, qint64 maxBytes, QString* error) {
#ifdef Q_OS_UNIX
    // O_NOFOLLOW makes a link as the last part of the path fail with ELOOP. O_NONBLOCK keeps a
    // FIFO of that name from blocking the open until a writer comes, so StatProblem gets to refuse
    // it. O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, since the calls that build the message may change errno.
        const int why = errno;
        *error = why == ELOOP ? QStringLiteral("\"%1\" is a symbolic link").arg(path)
                 : why == ENOENT
                     ? QStringLiteral("\"%1\" does not exist").arg(path)
                     : QStringLiteral("\"%1\" cannot be read: %2").arg(path, Errno(why));
        return std::nullopt;
    }
    struct stat info {};
    std::optional<QString> problem;
    if (::fstat(fd, &info) != 0)
        problem = QStringLiteral("\"%1\" cannot be read: %2").arg(path, Errno(errno));
    else
        problem = StatProblem(path, info, false);
    // Spares reading a file that is too large already; one of exactly maxBytes is still taken.
    if (!problem && info.st_size > maxBytes)
        problem = QStringLiteral("\"%1\" is far too large for what it should hold").arg(path);
    QByteArray bytes;
    // Does not run at all when a check above failed. Every way out of the loop leads to the single
    // close below.
    while (!problem) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data came; it is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            problem = QStringLiteral("\"%1\" cannot be read: %2").arg(path, Errno(errno));
        else if (n == 0)
            break;
        else
            bytes.append(buffer, n);
        // Checked again while reading, as the file may grow after fstat. At most one buffer, 4096
        // bytes, is held beyond the limit.
        if (bytes.size() > maxBytes)
            problem = QStringLiteral("\"%1\" is far too large for what it should hold").arg(path);
    }
    ::close(fd);
    if (problem) {
        *error = *problem;
        return std::nullopt;
    }
    // An empty file gives an empty array, not nullopt; as a policy it parses without error and
    // sets nothing.
    return bytes;
#else
    Q_UNUSED(maxBytes);
    *error = QStringLiteral("\"%1\": station policies need a POSIX system").arg(path);
    return std::nullopt;
#endif
}

// The same with its folder judged first.
std::optional<QByteArray> ReadRootFile(const QString& path, qint64 maxBytes, QString* error) {
    if (const std::optional<QString> problem = FolderProblem(FolderOf(path))) {
        *error = *problem;
        return std::nullopt;
    }
    return ReadOwnedFile(path, maxBytes, error);
}

// A relative value counts from the policy's folder, not from the working directory: "../keys"
// under /etc/corvex-programmer gives /etc/keys. An absolute one is only tidied, as text, without a
// look at the disk.
QString Resolved(const QString& folder, const QString& value) {
    return QDir::cleanPath(QDir(folder).absoluteFilePath(value));
}

// Fills the policy from [Jobs]. The order matters: Signatures is judged by RequireSigned, and the
// final count needs both the revoked ids and the keys read. After a problem the policy is half
// filled and the caller drops it.
std::optional<QString> TakeJobs(const QMap<QString, QString>& jobs, const QString& folder,
                                StationPolicy& policy) {
    if (jobs.contains(QStringLiteral("RequireSigned"))) {
        const QString value = jobs.value(QStringLiteral("RequireSigned")).toLower();
        if (value != QLatin1String("true") && value != QLatin1String("false"))
            return QStringLiteral("[Jobs] RequireSigned takes true or false, not \"%1\"")
                .arg(jobs.value(QStringLiteral("RequireSigned")));
        policy.requireSigned = value == QLatin1String("true");
    }
    if (jobs.contains(QStringLiteral("Signatures"))) {
        bool ok = false;
        policy.signatures = jobs.value(QStringLiteral("Signatures")).toInt(&ok);
        if (!ok || policy.signatures < 1 || policy.signatures > MaxSignatures)
            return QStringLiteral("[Jobs] Signatures takes a number from 1 to %1, not \"%2\"")
                .arg(MaxSignatures)
                .arg(jobs.value(QStringLiteral("Signatures")));
        // Even Signatures=1 is refused here, so that a policy cannot look as if it asked for
        // signatures while it does not.
        if (!policy.requireSigned)
            return QStringLiteral("[Jobs] Signatures=%1 asks for signatures, but RequireSigned "
                                  "is not true")
                .arg(policy.signatures);
    }
    for (const QString& id :
         jobs.value(QStringLiteral("RevokedKeys")).split(u',', Qt::SkipEmptyParts)) {
        // Lower-cased before it is stored, because the comparison with a trusted key's id further
        // down is exact.
        const QString key = id.trimmed().toLower();
        if (!IsKeyId(key))
            return QStringLiteral("[Jobs] RevokedKeys: \"%1\" is not a key id (%2 hexadecimal "
                                  "digits)")
                .arg(id.trimmed())
                .arg(KeyIdDigits);
        policy.revokedKeys << key;
    }

    const bool named = jobs.contains(QStringLiteral("TrustedKeys"));
    policy.trustedKeysFolder =
        Resolved(folder, named ? jobs.value(QStringLiteral("TrustedKeys")) : DefaultKeysFolder);
    // Set here so that the folder is known even when the block below is skipped and no key is
    // read.
    policy.trustedKeys.folder = policy.trustedKeysFolder;
    // Without keys named or needed, a policy may do without the folder.
    if (named || policy.requireSigned || QFileInfo::exists(policy.trustedKeysFolder)) {
        if (const std::optional<QString> problem = FolderProblem(policy.trustedKeysFolder))
            return QStringLiteral("[Jobs] TrustedKeys: %1").arg(*problem);
        // Every key file is in the folder just judged.
        const KeyFolderRead read =
            ReadKeyFolder(policy.trustedKeysFolder, [](const QString& path, QString* error) {
                return ReadOwnedFile(path, MaxKeyFileBytes, error);
            });
        if (!read.keys)
            return QStringLiteral("[Jobs] TrustedKeys: %1").arg(read.error);
        policy.trustedKeys = *read.keys;
    }
    if (policy.requireSigned) {
        // Three trusted keys of which two are revoked leave one usable, so Signatures=2 fails at
        // loading instead of at every job. A revoked id that is not in the folder changes nothing.
        const auto usable = std::ranges::count_if(policy.trustedKeys.keys, [&](const PublicKey& k) {
            return !policy.revokedKeys.contains(k.id);
        });
        if (usable < policy.signatures)
            return QStringLiteral("[Jobs] asks for %1 signature%2 by trusted keys, and \"%3\" "
                                  "holds %4 key%5 that %6 not revoked")
                .arg(policy.signatures)
                .arg(policy.signatures == 1 ? QString() : QStringLiteral("s"))
                .arg(policy.trustedKeysFolder)
                .arg(usable)
                .arg(usable == 1 ? QString() : QStringLiteral("s"))
                .arg(usable == 1 ? QStringLiteral("is") : QStringLiteral("are"));
    }
    return std::nullopt;
}

} // namespace

QString SystemPolicyFile() {
    return QStringLiteral("/etc/corvex-programmer/policy.ini");
}

namespace {

// Only a file that is plainly not there means a station without a policy. One that cannot be
// looked up (a folder nobody may search, a link loop) may well be the policy: reading it then
// names why it cannot be taken, and the station starts nothing.
bool NoSuchFile(const QString& path) {
    // lstat looks at the name itself, so a link whose target is missing counts as present, and
    // reading it then reports the link.
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0)
        return false;
    // ENOTDIR means that a part of the path in front of the name is not a folder, so no file can
    // be there.
    return errno == ENOENT || errno == ENOTDIR;
}

} // namespace

// The system file wins whenever it may exist. If it cannot be taken, its error is returned, with
// no fall-back to the file named in the environment.
LoadResult LoadStationPolicy(const QString& systemFile) {
    const bool noSystemPolicy = NoSuchFile(systemFile);
    const QString named = qEnvironmentVariable(PolicyFileVariable);
    if (!named.isEmpty() && noSystemPolicy)
        return ReadPolicyFile(named);
    if (noSystemPolicy)
        return {};
    LoadResult result = ReadPolicyFile(systemFile);
    // Added whether or not the system file could be read, so the operator learns that the variable
    // had no effect.
    if (!named.isEmpty())
        result.note = QStringLiteral("%1=%2 is not used: %3 is this station's policy.")
                          .arg(QLatin1String(PolicyFileVariable), named, systemFile);
    return result;
}

LoadResult ReadPolicyFile(const QString& path) {
    LoadResult result;
    // Made absolute first, since relative values, the state folder and the messages are all
    // derived from it.
    result.file = QFileInfo(path).absoluteFilePath();
    QString error;
    const std::optional<QByteArray> text = ReadRootFile(result.file, MaxPolicyBytes, &error);
    if (!text) {
        result.error = error;
        return result;
    }
    Values values;
    if (const std::optional<QString> problem = ParseText(*text, values)) {
        result.error = *problem;
        return result;
    }
    StationPolicy policy;
    policy.file = result.file;
    const QString folder = FolderOf(result.file);
    // Runs without a [Jobs] section too, with an empty map: the default keys folder is still
    // judged and read if it exists.
    if (const std::optional<QString> problem =
            TakeJobs(values.value(section::Jobs), folder, policy)) {
        result.error = *problem;
        return result;
    }
    // ParseText refuses an empty Job, so empty here means that none was given.
    if (const QString job = values.value(section::Station).value(QStringLiteral("Job"));
        !job.isEmpty())
        policy.job = Resolved(folder, job);
    // Keeps "not given" apart from a value. Unlike Job, these values are stored as written, not
    // resolved against the policy's folder.
    const auto take = [&](const QString& name, const QString& key) -> std::optional<QString> {
        const QMap<QString, QString> keys = values.value(name);
        return keys.contains(key) ? std::optional(keys.value(key)) : std::nullopt;
    };
    policy.recordsDatabase = take(section::Records, QStringLiteral("Database"));
    policy.recordsStation = take(section::Records, QStringLiteral("Station"));
    policy.serialsAllocation = take(section::Serials, QStringLiteral("Allocation"));
    policy.serialsPool = take(section::Serials, QStringLiteral("Pool"));
    result.policy = std::move(policy);
    return result;
}

JobRules StationPolicy::jobRules() const {
    JobRules rules;
    rules.origin = file;
    // Set even when signatures are not required; whether they are is carried separately by
    // required.
    rules.signatures.checked = true;
    rules.signatures.trusted = trustedKeys;
    // As a set, an id listed twice counts once.
    rules.signatures.revoked = QSet<QString>(revokedKeys.begin(), revokedKeys.end());
    rules.signatures.required = requireSigned;
    rules.signatures.count = signatures;
    // Naming a job is what binds the station to operator mode; there is no key of its own for it.
    rules.operatorModeOnly = !job.isEmpty();
    return rules;
}

QString StationPolicy::stateFolder() const {
    // Compared as text. Any other policy keeps its state beside itself: /srv/test/policy.ini gives
    // /srv/test/state.
    if (file == SystemPolicyFile())
        return QStringLiteral("/var/lib/corvex-programmer");
    return QDir(FolderOf(file)).filePath(QStringLiteral("state"));
}

QString StationPolicy::Summary() const {
    QStringList parts;
    // Two signatures, three keys and one revoked id read "only jobs with 2 good signatures by its
    // trusted keys (3 in "...", 1 revoked)". The 3 counts every key read, revoked or not.
    if (requireSigned)
        parts << QStringLiteral("only jobs with %1 good signature%2 by its trusted keys (%3 in "
                                "\"%4\"%5)")
                     .arg(signatures)
                     .arg(signatures == 1 ? QString() : QStringLiteral("s"))
                     .arg(trustedKeys.keys.size())
                     .arg(trustedKeysFolder)
                     .arg(revokedKeys.isEmpty()
                              ? QString()
                              : QStringLiteral(", %1 revoked").arg(revokedKeys.size()));
    if (!job.isEmpty())
        parts << QStringLiteral("a job in operator mode (\"%1\" unless --job names one)").arg(job);
    if (recordsDatabase)
        parts << QStringLiteral("records in \"%1\"").arg(*recordsDatabase);
    if (recordsStation)
        parts << QStringLiteral("station name \"%1\"").arg(*recordsStation);
    // Either setting gives the same single phrase; the values themselves are not shown.
    if (serialsAllocation || serialsPool)
        parts << QStringLiteral("its serial-number allocation");
    return parts.isEmpty() ? QStringLiteral("Station policy %1: it sets nothing.").arg(file)
                           : QStringLiteral("Station policy %1: %2.")
                                 .arg(file, parts.join(QStringLiteral("; ")));
}

} // namespace corvex::policy
