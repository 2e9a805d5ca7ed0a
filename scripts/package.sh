#!/usr/bin/env bash
# Builds the Debian package of the program with CPack and prints the path of the .deb:
#
#   scripts/package.sh [--skip-deps] [BUILD_DIR]
#
# BUILD_DIR is a release build (default build/, configured here if it is not yet); the package
# lands in BUILD_DIR/package/. Install it with: sudo apt install ./build/package/corvex-programmer_*.deb
# --skip-deps leaves out installing the Debian packages the build needs (the test suite's check
# runs this way, after scripts/install-deps.sh has run).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
skip_deps=0
if [ "${1:-}" = "--skip-deps" ]; then
    skip_deps=1
    shift
fi
dir="${1:-$root/build}"

if [ "$skip_deps" -eq 0 ]; then
    "$root/scripts/install-deps.sh" >&2
fi
if [ -f "$dir/CMakeCache.txt" ] && grep -q '^CORVEX_SANITIZE:BOOL=ON' "$dir/CMakeCache.txt"; then
    echo "package.sh: $dir is a sanitizer build; package a release build instead" >&2
    exit 2
fi
BUILD_TARGETS="corvex-programmer corvex-job corvex-sim packaging_files" \
    "$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
rm -f "$dir"/package/corvex-programmer_*.deb
(cd "$dir" && cpack -G DEB) >&2
ls "$dir"/package/corvex-programmer_*.deb
