#!/usr/bin/env bash
# Installs what is missing, builds the project twice (a release build and a clang build with
# AddressSanitizer, UndefinedBehaviorSanitizer and the libFuzzer targets) and runs every test in
# both, headless. The fuzz targets (label "fuzz") exist in the sanitizer build only; there they
# run after all other tests, so that they do not compete for the cores with tests that wait on
# timers. Every test runs in a sandbox of its own (tests/CMakeLists.txt); skipped tests are listed
# with their reasons after each run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh
export QT_QPA_PLATFORM=offscreen

# run_ctest <build dir> <ctest arguments...>
run_ctest() {
    local dir="$1"
    shift
    local status=0
    (cd "$dir" && ctest --output-on-failure -j 2 --no-tests=ignore "$@") || status=$?
    local log="$dir/Testing/Temporary/LastTest.log"
    if [ -f "$log" ] && grep -q '^corvex-test: skipped ' "$log"; then
        echo "Skipped, and why:"
        grep -h '^corvex-test: skipped ' "$log" | sed 's/^corvex-test: skipped /  /'
    fi
    return "$status"
}

# A failing test run does not stop the next one: both builds are always tested, and the script
# fails at the end if any run failed.
failed=()

echo "== Release build =="
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest build -LE fuzz || failed+=("release build")

echo "== Sanitizer build (ASan + UBSan, fuzzers) =="
CC=clang CXX=clang++ scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVEX_SANITIZE=ON \
    -DCORVEX_FUZZ=ON -DCORVEX_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_ctest build-asan -LE fuzz || failed+=("sanitizer build")
run_ctest build-asan -L fuzz || failed+=("fuzz targets")

if [ "${#failed[@]}" -gt 0 ]; then
    echo "Tests failed in: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')."
    exit 1
fi
