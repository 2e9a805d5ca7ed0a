#!/usr/bin/env bash
# Installs what is missing, builds the project twice (a release build and a clang build with
# AddressSanitizer, UndefinedBehaviorSanitizer and the libFuzzer targets) and runs every test in
# both, headless. The fuzz targets run for a bounded time as tests of the sanitizer build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh
export QT_QPA_PLATFORM=offscreen

echo "== Release build =="
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure -j 2)

echo "== Sanitizer build (ASan + UBSan, fuzzers) =="
CC=clang CXX=clang++ scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVEX_SANITIZE=ON \
    -DCORVEX_FUZZ=ON -DCORVEX_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build-asan && ctest --output-on-failure -j 2
