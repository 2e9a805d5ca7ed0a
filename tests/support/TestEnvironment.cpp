// The sandbox and the skip report of every test program (see TestEnvironment.h). Both are set up
// by a static object, before main() and before any Qt object exists, so no test can run without
// them and no Qt class can have read the real HOME first.
//
// Under CTest the sandbox is the test's folder in the build tree (CORVEX_TEST_SANDBOX, set by
// corvex_add_test together with the variables below); its folders are emptied at every start so a
// run never sees what an earlier one left. Started by hand, the program makes a temporary sandbox
// of its own and removes it at exit.
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace corvex::test {

namespace {

namespace fs = std::filesystem;

// The file that marks a folder as a test sandbox; nothing is ever emptied without it.
constexpr const char* SandboxMarker = ".corvex-test-sandbox";

// Each variable and the sandbox folder it points to. corvex_add_test (tests/CMakeLists.txt) sets
// the same list for CTest.
struct SandboxVariable {
    const char* name;
    const char* folder;
};
constexpr SandboxVariable SandboxVariables[] = {
    {"HOME", "home"},
    {"XDG_CONFIG_HOME", "config"},
    {"XDG_DATA_HOME", "data"},
    {"XDG_CACHE_HOME", "cache"},
    {"XDG_STATE_HOME", "state"},
    {"XDG_RUNTIME_DIR", "runtime"},
    // The program's serial-port discovery looks for USB serial devices below this root: empty,
    // so a test finds only the ports it names (--port) or simulates (--demo).
    {"CORVEX_SYSFS_ROOT", "sysfs"},
};

std::string g_sandbox;
bool g_removeAtExit = false;

[[noreturn]] void Refuse(const std::string& text) {
    std::fprintf(stderr, "corvex-test: %s\n", text.c_str());
    std::exit(EXIT_FAILURE);
}

void SetVariable(const char* name, const std::string& value) {
    if (::setenv(name, value.c_str(), 1) != 0)
        Refuse(std::string("cannot set ") + name);
}

void SetIfUnset(const char* name, const char* value) {
    const char* current = std::getenv(name);
    if (current == nullptr || *current == '\0')
        SetVariable(name, value);
}

void RemoveSandbox() {
    std::error_code ignored;
    fs::remove_all(g_sandbox, ignored);
}

// The sandbox CTest named, or a new temporary one.
std::string ChooseSandbox() {
    const char* named = std::getenv("CORVEX_TEST_SANDBOX");
    if (named != nullptr && *named != '\0') {
        if (!fs::exists(fs::path(named) / SandboxMarker))
            Refuse(std::string("CORVEX_TEST_SANDBOX=") + named + " is not a test sandbox (no " +
                   SandboxMarker + " in it); run the tests through ctest or unset it");
        return named;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvex-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        Refuse("cannot create a temporary sandbox from " + pattern);
    const std::string made(buffer.data());
    std::ofstream(fs::path(made) / SandboxMarker).put('\n');
    g_removeAtExit = true;
    return made;
}

void PrepareSandbox() {
    g_sandbox = ChooseSandbox();
    SetVariable("CORVEX_TEST_SANDBOX", g_sandbox);
    for (const SandboxVariable& variable : SandboxVariables) {
        const fs::path folder = fs::path(g_sandbox) / variable.folder;
        std::error_code error;
        fs::remove_all(folder, error);
        if (!fs::create_directories(folder, error) || error)
            Refuse("cannot create " + folder.string() + ": " + error.message());
        SetVariable(variable.name, folder.string());
    }
    // Qt refuses a runtime folder that others may enter.
    ::chmod((fs::path(g_sandbox) / "runtime").c_str(), S_IRWXU);
    if (g_removeAtExit)
        std::atexit(RemoveSandbox);

    // Headless by default; a developer who wants to watch sets QT_QPA_PLATFORM=xcb.
    SetIfUnset("QT_QPA_PLATFORM", "offscreen");
    SetIfUnset("CORVEX_SOURCE_DIR", CORVEX_SOURCE_DIR_DEFAULT);
    SetIfUnset("CORVEX_BINARY_DIR", CORVEX_BINARY_DIR_DEFAULT);
}

// Lists every skipped test with its reason at the end of the run, on lines that scripts/test.sh
// collects into its summary.
class SkipReport : public ::testing::EmptyTestEventListener {
public:
    // GoogleTest holds its own lock while it reports a result, so the names come from here
    // rather than from asking the UnitTest then.
    void OnTestSuiteStart(const ::testing::TestSuite& suite) override { m_current = suite.name(); }
    void OnTestStart(const ::testing::TestInfo& test) override {
        m_current = std::string(test.test_suite_name()) + "." + test.name();
    }
    void OnTestEnd(const ::testing::TestInfo& test) override { m_current = test.test_suite_name(); }

    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.skipped())
            return;
        const std::string reason = result.message();
        m_lines.push_back(m_current + ": " + (reason.empty() ? "(no reason given)" : reason));
    }

    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        if (unit.skipped_test_count() == 0)
            return;
        std::printf("corvex-test: %d of %d tests skipped\n", unit.skipped_test_count(),
                    unit.test_to_run_count());
        for (const std::string& line : m_lines)
            std::printf("corvex-test: skipped %s\n", line.c_str());
        std::fflush(stdout);
    }

private:
    std::string m_current = "(set-up)";
    std::vector<std::string> m_lines;
};

struct Setup {
    Setup() {
        PrepareSandbox();
        ::testing::UnitTest::GetInstance()->listeners().Append(new SkipReport);
    }
} const g_setup;

} // namespace

int RunAllTests() {
    const int result = RUN_ALL_TESTS();
    if (result == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return SkipExitCode;
    return result;
}

std::string SandboxDir() {
    return g_sandbox;
}

bool PseudoTerminalsUsable() {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0)
        return false;
    const bool usable = ::grantpt(fd) == 0 && ::unlockpt(fd) == 0 && ::ptsname(fd) != nullptr;
    ::close(fd);
    return usable;
}

} // namespace corvex::test
