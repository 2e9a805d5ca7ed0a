// What every test program gets before its first test runs, whether CTest starts it or a developer
// does: a sandbox of empty folders for HOME, the XDG folders and the serial-port discovery root, so
// that no test reads the user's settings, writes into the user's files or finds a programmer that
// happens to be plugged into the machine; the offscreen platform unless another one is asked for;
// and a report of every skipped test with its reason.
//
// Programs that start the program binary or corvex-sim hand all of this on to the child through
// the environment they inherit.
#pragma once

#include <string>

namespace corvex::test {

// The exit code CTest reads as "skipped" (the SKIP_RETURN_CODE of every test program, set in
// tests/CMakeLists.txt).
inline constexpr int SkipExitCode = CORVEX_TEST_SKIP_CODE;

// RUN_ALL_TESTS(), but a run in which nothing failed and some tests were skipped exits with
// SkipExitCode, so that CTest counts the program as skipped instead of passed. A test program
// with a main() of its own returns this.
int RunAllTests();

// The sandbox folder of this test program (HOME is its "home" folder).
std::string SandboxDir();

// Whether this machine hands out pseudo-terminals (a container may not): tests on them skip
// without.
bool PseudoTerminalsUsable();

} // namespace corvex::test
