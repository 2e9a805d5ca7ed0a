// The station policy as an administrator sets it up and as a user might try to get round it: it
// is taken only from a file and folder of root's that nobody else may write (the same for its
// trusted keys), every rule is read strictly, CORVEX_POLICY_FILE gives way to the system's
// policy, and the records and serial-number values it fixes win over the user's settings file
// and options. Making root's files takes root, as CI runs; a user who is not root can still see
// that a policy of their own is refused.
#include "StationPolicy.h"
#include "JobSignature.h"
#include "RecordsConfig.h"
#include "SerialsConfig.h"
#include "TestFiles.h"
#include "UserSettingsFolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvex;
using corvex::test::ReadFile;
using corvex::test::WriteFile;

namespace {

// An account that is not root (Debian's "nobody").
constexpr uid_t OtherUser = 65534;

bool IsRoot() {
    return ::geteuid() == 0;
}

bool Chmod(const QString& path, mode_t mode) {
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool Chown(const QString& path, uid_t uid) {
    return ::lchown(QFile::encodeName(path).constData(), uid, uid) == 0;
}

SecretKey MakeKey() {
    QString error;
    std::optional<SecretKey> key = SecretKey::Generate(&error);
    EXPECT_TRUE(key.has_value()) << error.toStdString();
    return *key;
}

// A policy folder as an administrator sets it up: the folder and keys/ 0755, the policy and two
// public keys 0644, all of them the test process's (root's, under CI).
class PolicyFolder {
public:
    explicit PolicyFolder(const QByteArray& text = "[Jobs]\nRequireSigned=true\n")
        : engineering(MakeKey()), qa(MakeKey()) {
        EXPECT_TRUE(m_dir.isValid());
        EXPECT_TRUE(Chmod(m_dir.path(), 0755));
        EXPECT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("keys")));
        EXPECT_TRUE(Chmod(keys(), 0755));
        AddKey(QStringLiteral("process-engineering"), engineering);
        AddKey(QStringLiteral("qa"), qa);
        Write(text);
    }

    QString folder() const { return m_dir.path(); }
    QString file() const { return m_dir.filePath(QStringLiteral("policy.ini")); }
    QString keys() const { return m_dir.filePath(QStringLiteral("keys")); }
    QString path(const QString& name) const { return m_dir.filePath(name); }

    void Write(const QByteArray& text) {
        QFile::remove(file());
        EXPECT_TRUE(WriteFile(file(), text));
        EXPECT_TRUE(Chmod(file(), 0644));
    }
    void AddKey(const QString& name, const SecretKey& key) {
        const QString pub = QDir(keys()).filePath(name + QStringLiteral(".pub"));
        EXPECT_TRUE(WriteFile(pub, key.PublicPem()));
        EXPECT_TRUE(Chmod(pub, 0644));
    }

    SecretKey engineering;
    SecretKey qa;

private:
    QTemporaryDir m_dir;
};

// CORVEX_POLICY_FILE for the length of a test.
class PolicyVariable {
public:
    explicit PolicyVariable(const QString& value) {
        ::setenv(policy::PolicyFileVariable, QFile::encodeName(value).constData(), 1);
    }
    ~PolicyVariable() { ::unsetenv(policy::PolicyFileVariable); }
};

} // namespace

TEST(StationPolicyTest, RootsPolicyIsTakenWithEveryRule) {
    if (!IsRoot())
        GTEST_SKIP() << "a station policy belongs to root; making one takes root";
    PolicyFolder folder;
    const QString revoked = folder.qa.id().toUpper();
    folder.Write("; The release rules of line 3\n"
                 "[Jobs]\n"
                 "RequireSigned = TRUE\n"
                 "Signatures=2\n"
                 "RevokedKeys=" +
                 revoked.toLatin1() +
                 ", 0123456789abcdef,\n"
                 "\n"
                 "[Station]\n"
                 "# relative to the policy's folder\n"
                 "Job=jobs/line3.cvxjob\n"
                 "[Records]\n"
                 "Database=postgresql://prog@db.line.example:5432/production\n"
                 "Station=bench-3\n"
                 "[Serials]\r\n"
                 "Allocation=line\r\n"
                 "Pool=widget-a\r\n");
    folder.AddKey(QStringLiteral("former-qa"), MakeKey());
    const policy::LoadResult read = policy::ReadPolicyFile(folder.file());
    ASSERT_TRUE(read.policy.has_value()) << read.error.toStdString();
    const policy::StationPolicy& p = *read.policy;
    EXPECT_EQ(p.file, folder.file());
    EXPECT_TRUE(p.requireSigned);
    EXPECT_EQ(p.signatures, 2);
    EXPECT_EQ(p.trustedKeysFolder, folder.keys());
    ASSERT_EQ(p.trustedKeys.keys.size(), 3u);
    EXPECT_EQ(p.trustedKeys.find(folder.engineering.id())->name, "process-engineering");
    EXPECT_EQ(p.revokedKeys, (QStringList{folder.qa.id(), "0123456789abcdef"}));
    EXPECT_EQ(p.job, folder.path(QStringLiteral("jobs/line3.cvxjob")));
    EXPECT_EQ(p.recordsDatabase, "postgresql://prog@db.line.example:5432/production");
    EXPECT_EQ(p.recordsStation, "bench-3");
    EXPECT_EQ(p.serialsAllocation, "line");
    EXPECT_EQ(p.serialsPool, "widget-a");
    EXPECT_EQ(p.stateFolder(), folder.path(QStringLiteral("state")));
    EXPECT_EQ(p.Summary(),
              QStringLiteral("Station policy %1: only jobs with 2 good signatures by its trusted "
                             "keys (3 in \"%2\", 2 revoked); a job in operator mode (\"%3\" "
                             "unless --job names one); records in \"postgresql://prog@"
                             "db.line.example:5432/production\"; station name \"bench-3\"; its "
                             "serial-number allocation.")
                  .arg(folder.file(), folder.keys(), p.job))
        << p.Summary().toStdString();

    const JobRules rules = p.jobRules();
    EXPECT_EQ(rules.origin, folder.file());
    EXPECT_TRUE(rules.operatorModeOnly);
    EXPECT_TRUE(rules.signatures.checked && rules.signatures.required);
    EXPECT_EQ(rules.signatures.count, 2);
    EXPECT_TRUE(rules.signatures.revoked.contains(folder.qa.id()));

    // A policy of nothing but its records takes no key folder, and asks no job.
    PolicyFolder plain("[Records]\nStation=bench-4\n");
    ASSERT_TRUE(QDir(plain.keys()).removeRecursively());
    const policy::LoadResult records = policy::ReadPolicyFile(plain.file());
    ASSERT_TRUE(records.policy.has_value()) << records.error.toStdString();
    EXPECT_FALSE(records.policy->requireSigned);
    EXPECT_TRUE(records.policy->job.isEmpty());
    EXPECT_FALSE(records.policy->jobRules().operatorModeOnly);
}

// Whatever a user other than root could have written, or put in place, is no policy: the file,
// its folder, the folder of trusted keys and each key.
TEST(StationPolicyTest, APolicyAnyoneButRootCouldWriteIsRefused) {
    if (!IsRoot()) {
        // The user's own file: exactly what a policy must not be.
        PolicyFolder own;
        const policy::LoadResult read = policy::ReadPolicyFile(own.file());
        EXPECT_FALSE(read.policy);
        EXPECT_TRUE(read.error.contains("not to root")) << read.error.toStdString();
        GTEST_SKIP() << "the cases of root's files handed to others take root";
    }
    const struct {
        const char* what;
        std::function<void(PolicyFolder&)> spoil;
        const char* why;
    } cases[] = {
        {"the policy is another user's",
         [](PolicyFolder& f) { EXPECT_TRUE(Chown(f.file(), OtherUser)); }, "not to root"},
        {"the policy may be written by its group",
         [](PolicyFolder& f) { EXPECT_TRUE(Chmod(f.file(), 0664)); },
         "may be written by its group or by others (mode 0664)"},
        {"the policy may be written by others",
         [](PolicyFolder& f) { EXPECT_TRUE(Chmod(f.file(), 0646)); }, "(mode 0646)"},
        {"its folder is another user's",
         [](PolicyFolder& f) { EXPECT_TRUE(Chown(f.folder(), OtherUser)); }, "not to root"},
        {"its folder is open to all, as /tmp is",
         [](PolicyFolder& f) { EXPECT_TRUE(Chmod(f.folder(), 01777)); }, "(mode 1777)"},
        {"the policy is a link",
         [](PolicyFolder& f) {
             EXPECT_TRUE(QFile::rename(f.file(), f.path("real.ini")));
             EXPECT_TRUE(QFile::link(f.path("real.ini"), f.file()));
         },
         "is a symbolic link"},
        {"the policy is a folder",
         [](PolicyFolder& f) {
             EXPECT_TRUE(QFile::remove(f.file()));
             EXPECT_TRUE(QDir().mkdir(f.file()));
             EXPECT_TRUE(Chmod(f.file(), 0755));
         },
         "is not a file"},
        {"the keys folder may be written by others",
         [](PolicyFolder& f) { EXPECT_TRUE(Chmod(f.keys(), 0777)); }, "[Jobs] TrustedKeys: \""},
        {"a key is another user's",
         [](PolicyFolder& f) { EXPECT_TRUE(Chown(QDir(f.keys()).filePath("qa.pub"), OtherUser)); },
         "qa.pub\" cannot be used: "},
        {"a key is a link",
         [](PolicyFolder& f) {
             EXPECT_TRUE(QFile::link(QDir(f.keys()).filePath("qa.pub"),
                                     QDir(f.keys()).filePath("qa2.pub")));
         },
         "qa2.pub\" is a symbolic link"},
    };
    {
        PolicyFolder good;
        ASSERT_TRUE(policy::ReadPolicyFile(good.file()).policy.has_value());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyFolder folder;
        c.spoil(folder);
        const policy::LoadResult read = policy::ReadPolicyFile(folder.file());
        EXPECT_FALSE(read.policy);
        EXPECT_TRUE(read.error.contains(QLatin1String(c.why))) << read.error.toStdString();
        // Handed back, so that the temporary folder can go.
        Chown(folder.folder(), 0);
    }
}

TEST(StationPolicyTest, EveryRuleIsReadStrictly) {
    if (!IsRoot())
        GTEST_SKIP() << "a station policy belongs to root; making one takes root";
    const struct {
        QByteArray text;
        const char* why;
    } cases[] = {
        {"[Job]\nRequireSigned=true\n", "line 1: [Job] is not a section of a station policy"},
        {"[Jobs]\nRequireSinged=true\n",
         "line 2: [Jobs] RequireSinged is not a key of a station policy (RequireSigned, "
         "Signatures, TrustedKeys, RevokedKeys)"},
        {"RequireSigned=true\n", "line 1: \"RequireSigned=true\" comes before the first"},
        {"[Jobs]\nRequireSigned=true\nRequireSigned=false\n", "line 3: [Jobs] RequireSigned is "
                                                              "given twice"},
        {"[Jobs]\nRequireSigned=yes\n", "[Jobs] RequireSigned takes true or false, not \"yes\""},
        {"[Jobs]\nRequireSigned\n", "line 2 \"RequireSigned\" is neither"},
        {"[Jobs]\nRevokedKeys=\nRequireSigned=\n", "line 3: [Jobs] RequireSigned has no value"},
        {"[Jobs]\nRequireSigned=true\nSignatures=0\n", "Signatures takes a number from 1 to 16"},
        {"[Jobs]\nSignatures=2\n", "[Jobs] Signatures=2 asks for signatures, but RequireSigned"},
        {"[Jobs]\nRequireSigned=true\nSignatures=3\n",
         "asks for 3 signatures by trusted keys, and "},
        {"[Jobs]\nRequireSigned=true\nRevokedKeys=abc\n",
         "RevokedKeys: \"abc\" is not a key id (16 hexadecimal digits)"},
        {"[Jobs]\nTrustedKeys=missing\n", "TrustedKeys: \""},
        {"[Records]\nPassword=secret\n", "[Records] Password is not a key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        PolicyFolder folder(c.text);
        const policy::LoadResult read = policy::ReadPolicyFile(folder.file());
        EXPECT_FALSE(read.policy);
        EXPECT_TRUE(read.error.contains(QLatin1String(c.why))) << read.error.toStdString();
    }
    // Two keys, one of them revoked: one signature is all there is to ask for.
    PolicyFolder folder;
    folder.Write("[Jobs]\nRequireSigned=true\nSignatures=2\nRevokedKeys=" +
                 folder.qa.id().toLatin1() + "\n");
    const policy::LoadResult read = policy::ReadPolicyFile(folder.file());
    EXPECT_TRUE(read.error.contains("holds 1 key that is not revoked")) << read.error.toStdString();
    // Signed jobs asked for and no key to check them: no job could ever run.
    PolicyFolder empty;
    ASSERT_TRUE(QDir(empty.keys()).removeRecursively());
    EXPECT_TRUE(policy::ReadPolicyFile(empty.file()).error.contains("does not exist"));
}

// CORVEX_POLICY_FILE names a policy only where the system has none: nobody leaves the site's
// policy behind by pointing the variable elsewhere. A named file that is not there is an error,
// not "no policy".
TEST(StationPolicyTest, TheSystemsPolicyComesBeforeTheVariable) {
    QTemporaryDir system;
    const QString systemFile = system.filePath(QStringLiteral("policy.ini"));
    {
        const policy::LoadResult none = policy::LoadStationPolicy(systemFile);
        EXPECT_FALSE(none.policy);
        EXPECT_TRUE(none.error.isEmpty());
    }
    {
        PolicyVariable named(system.filePath(QStringLiteral("missing.ini")));
        const policy::LoadResult missing = policy::LoadStationPolicy(systemFile);
        EXPECT_FALSE(missing.policy);
        // (A user who is not root meets the folder first: it is theirs.)
        EXPECT_TRUE(missing.error.contains(IsRoot() ? "does not exist" : "not to root"))
            << missing.error.toStdString();
    }
    if (!IsRoot())
        GTEST_SKIP() << "a station policy belongs to root; making one takes root";
    PolicyFolder test("[Records]\nStation=from-the-variable\n");
    PolicyVariable named(test.file());
    const policy::LoadResult fromVariable = policy::LoadStationPolicy(systemFile);
    ASSERT_TRUE(fromVariable.policy.has_value()) << fromVariable.error.toStdString();
    EXPECT_EQ(fromVariable.policy->recordsStation, "from-the-variable");
    {
        // A system policy that cannot even be looked up (here a folder that is a link to
        // itself; an unreadable folder is the same for anyone but root) is not "no policy":
        // the station starts nothing, and the variable does not stand in for it.
        const QString loop = system.filePath(QStringLiteral("loop"));
        ASSERT_TRUE(QFile::link(loop, loop));
        const policy::LoadResult unreadable = policy::LoadStationPolicy(loop + "/policy.ini");
        EXPECT_FALSE(unreadable.policy);
        EXPECT_FALSE(unreadable.error.isEmpty());
        EXPECT_FALSE(unreadable.error.contains(test.file())) << unreadable.error.toStdString();
    }

    ASSERT_TRUE(Chmod(system.path(), 0755));
    ASSERT_TRUE(WriteFile(systemFile, "[Records]\nStation=from-the-system\n"));
    ASSERT_TRUE(Chmod(systemFile, 0644));
    const policy::LoadResult fromSystem = policy::LoadStationPolicy(systemFile);
    ASSERT_TRUE(fromSystem.policy.has_value()) << fromSystem.error.toStdString();
    EXPECT_EQ(fromSystem.policy->recordsStation, "from-the-system");
    EXPECT_TRUE(fromSystem.note.contains("CORVEX_POLICY_FILE=" + test.file() + " is not used"))
        << fromSystem.note.toStdString();
    EXPECT_EQ(fromSystem.policy->stateFolder(), system.filePath(QStringLiteral("state")));
}

// What the policy fixes, the user's settings file and the command line cannot change: a settings
// value gives way (with a note), an option that would change it is refused, one that repeats it
// is taken.
TEST(StationPolicyTest, TheRecordsAndSerialNumbersItFixesStayFixed) {
    test::UserSettingsFolder settings;
    ASSERT_TRUE(settings.WriteIni("[Records]\nDatabase=off\nStation=bench-user\n"
                                  "[Serials]\nAllocation=off\nPool=mine\n"));
    const QString policyFile = QStringLiteral("/etc/corvex-programmer/policy.ini");
    const QString database = settings.path() + QStringLiteral("/line/records.sqlite");
    const records::Fixed fixed{database, QStringLiteral("bench-7"), policyFile};

    const records::LoadResult plain = records::LoadConfig({}, {});
    ASSERT_TRUE(plain.config.has_value());
    EXPECT_EQ(plain.config->target, records::Target::Off);

    const records::LoadResult held = records::LoadConfig({}, {}, fixed);
    ASSERT_TRUE(held.config.has_value()) << held.error.toStdString();
    EXPECT_EQ(held.config->target, records::Target::Sqlite);
    EXPECT_EQ(held.config->localPath, database);
    EXPECT_EQ(held.config->station, "bench-7");
    EXPECT_TRUE(held.config->configured);
    ASSERT_EQ(held.notes.size(), 2);
    EXPECT_TRUE(held.notes[0].startsWith("Records: [Records] Database in "));
    EXPECT_TRUE(held.notes[0].endsWith(
        QStringLiteral("is not used: the station policy %1 sets it.").arg(policyFile)));

    const records::LoadResult off = records::LoadConfig(QStringLiteral("off"), {}, fixed);
    EXPECT_FALSE(off.config);
    EXPECT_EQ(off.error, QStringLiteral("--records cannot change what the station policy %1 sets "
                                        "([Records] Database)")
                             .arg(policyFile));
    EXPECT_FALSE(records::LoadConfig({}, QStringLiteral("bench-8"), fixed).config);
    EXPECT_TRUE(records::LoadConfig(database, QStringLiteral("bench-7"), fixed).config);

    const serials::Fixed pool{QStringLiteral("station"), QStringLiteral("widget-a"), policyFile};
    const serials::LoadResult numbers = serials::LoadConfig({}, {}, pool);
    ASSERT_TRUE(numbers.config.has_value()) << numbers.error.toStdString();
    EXPECT_EQ(numbers.config->mode, serials::Mode::Station);
    EXPECT_EQ(numbers.config->pool, "widget-a");
    EXPECT_EQ(numbers.notes.size(), 2);
    const serials::LoadResult offNumbers = serials::LoadConfig(QStringLiteral("off"), {}, pool);
    EXPECT_FALSE(offNumbers.config);
    EXPECT_TRUE(offNumbers.error.startsWith("--serials cannot change what the station policy"))
        << offNumbers.error.toStdString();
    EXPECT_FALSE(serials::LoadConfig({}, QStringLiteral("mine"), pool).config);
}
