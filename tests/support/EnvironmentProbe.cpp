// A test program for the tests of the test environment, which start it as a child and pick its
// tests with --gtest_filter: one passes, one is skipped, one fails, one checks that it starts
// with an empty HOME and leaves a file there, one prints where its sandbox is.
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(Probe, Passes) {
    SUCCEED();
}

TEST(Probe, Skips) {
    GTEST_SKIP() << "nothing to see here";
}

TEST(Probe, Fails) {
    ADD_FAILURE() << "as asked";
}

TEST(Probe, StartsWithAnEmptyHomeAndLeavesAFile) {
    const fs::path home = std::getenv("HOME");
    EXPECT_TRUE(fs::is_directory(home));
    EXPECT_TRUE(fs::is_empty(home));
    std::ofstream(home / "leftover") << "from an earlier run\n";
}

TEST(Probe, PrintsItsSandbox) {
    std::printf("sandbox=%s\n", corvex::test::SandboxDir().c_str());
}

} // namespace
