// The environment every test program runs in (TestEnvironment.*): its own HOME, XDG folders and
// an empty discovery root, emptied at each start, never a folder that is not a sandbox; skips
// that CTest counts as skips, but never over a failure. The exit codes and outputs are those of a
// probe program started as a child, as CTest starts a test program.
#include "TestEnvironment.h"
#include "PortProvider.h"

#include "EventLoopWait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using corvex::test::SandboxDir;

const QString Sandbox() {
    return QString::fromStdString(SandboxDir());
}

struct ProbeRun {
    int exitCode = -1;
    QString out;
};

// Runs the probe with the tests the filter names, in the given environment.
ProbeRun RunProbe(const QString& filter, const QProcessEnvironment& env) {
    corvex::test::EnsureCoreApp();
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(CORVEX_TEST_PROBE), {QStringLiteral("--gtest_filter=") + filter});
    ProbeRun run;
    if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = probe.exitCode();
    run.out = QString::fromLocal8Bit(probe.readAllStandardOutput() + probe.readAllStandardError());
    return run;
}

// A folder that the probe may take as its sandbox: marked as one, unless asked not to.
QProcessEnvironment WithSandbox(const QString& folder, bool marked = true) {
    if (marked) {
        QFile marker(folder + QStringLiteral("/.corvex-test-sandbox"));
        EXPECT_TRUE(marker.open(QIODevice::WriteOnly));
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CORVEX_TEST_SANDBOX"), folder);
    return env;
}

TEST(TestEnvironment, HomeXdgFoldersAndDiscoveryRootLieInTheSandbox) {
    ASSERT_FALSE(Sandbox().isEmpty());
    const struct {
        const char* variable;
        const char* folder;
    } folders[] = {{"HOME", "home"},
                   {"XDG_CONFIG_HOME", "config"},
                   {"XDG_DATA_HOME", "data"},
                   {"XDG_CACHE_HOME", "cache"},
                   {"XDG_STATE_HOME", "state"},
                   {"XDG_RUNTIME_DIR", "runtime"},
                   {"CORVEX_SYSFS_ROOT", "sysfs"}};
    for (const auto& f : folders) {
        SCOPED_TRACE(f.variable);
        const QString value = qEnvironmentVariable(f.variable);
        EXPECT_EQ(value, Sandbox() + u'/' + QLatin1String(f.folder));
        EXPECT_TRUE(QFileInfo(value).isDir());
    }
    struct stat runtime {};
    ASSERT_EQ(::stat(qgetenv("XDG_RUNTIME_DIR").constData(), &runtime), 0);
    EXPECT_EQ(runtime.st_mode & 0777, 0700u);

    // What the program would read and write lies inside too, and no programmer is found.
    const QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("corvex"),
                             QStringLiteral("corvex-programmer"));
    EXPECT_TRUE(settings.fileName().startsWith(Sandbox() + u'/'))
        << settings.fileName().toStdString();
    for (const auto location :
         {QStandardPaths::GenericConfigLocation, QStandardPaths::GenericDataLocation,
          QStandardPaths::GenericCacheLocation, QStandardPaths::RuntimeLocation})
        EXPECT_TRUE(QStandardPaths::writableLocation(location).startsWith(Sandbox() + u'/'))
            << QStandardPaths::writableLocation(location).toStdString();
    EXPECT_TRUE(QDir(qEnvironmentVariable("CORVEX_SYSFS_ROOT")).isEmpty());
    EXPECT_EQ(corvex::SysfsRoot(), qEnvironmentVariable("CORVEX_SYSFS_ROOT"));
    EXPECT_TRUE(corvex::SystemPortProvider().Candidates().isEmpty());
}

TEST(TestEnvironment, SkipsCountAsSkippedButNeverHideAFailure) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QProcessEnvironment env = WithSandbox(dir.path());
    const struct {
        const char* filter;
        int exitCode;
        bool skipReport;
    } cases[] = {
        {"Probe.Passes", 0, false},
        {"Probe.Passes:Probe.Skips", corvex::test::SkipExitCode, true},
        {"Probe.Skips:Probe.Fails", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const ProbeRun run = RunProbe(QLatin1String(c.filter), env);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out.toStdString();
        EXPECT_EQ(run.out.contains(
                      QStringLiteral("corvex-test: skipped Probe.Skips: nothing to see here")),
                  c.skipReport)
            << run.out.toStdString();
    }
}

TEST(TestEnvironment, EveryStartFindsTheSandboxEmptied) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QProcessEnvironment env = WithSandbox(dir.path());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const ProbeRun probe =
            RunProbe(QStringLiteral("Probe.StartsWithAnEmptyHomeAndLeavesAFile"), env);
        EXPECT_EQ(probe.exitCode, 0) << probe.out.toStdString();
        EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("home/leftover"))));
    }
}

TEST(TestEnvironment, AFolderThatIsNoSandboxIsLeftAlone) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("home")));
    QFile precious(dir.filePath(QStringLiteral("home/precious")));
    ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
    precious.close();
    const ProbeRun run = RunProbe(QStringLiteral("Probe.Passes"), WithSandbox(dir.path(), false));
    EXPECT_NE(run.exitCode, 0) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("is not a test sandbox"))) << run.out.toStdString();
    EXPECT_TRUE(precious.exists());
}

// Started by hand, outside CTest and with the developer's own HOME, a test program makes a
// sandbox of its own and removes it when it ends.
TEST(TestEnvironment, StartedByHandItMakesAndRemovesASandboxOfItsOwn) {
    QTemporaryDir realHome;
    ASSERT_TRUE(realHome.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"CORVEX_TEST_SANDBOX", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
          "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "CORVEX_SYSFS_ROOT", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("HOME"), realHome.path());
    const ProbeRun run = RunProbe(QStringLiteral("Probe.PrintsItsSandbox"), env);
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString();
    const qsizetype at = run.out.indexOf(QStringLiteral("sandbox="));
    ASSERT_GE(at, 0) << run.out.toStdString();
    const QString own = run.out.mid(at + 8).section(u'\n', 0, 0);
    EXPECT_FALSE(own.isEmpty());
    EXPECT_FALSE(own.startsWith(realHome.path()));
    EXPECT_FALSE(QFileInfo::exists(own)) << own.toStdString();
    EXPECT_TRUE(QDir(realHome.path()).isEmpty());
}

} // namespace
