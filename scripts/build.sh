#!/usr/bin/env bash
# Configures and builds one build directory: build.sh <dir> [extra cmake arguments...]
# BUILD_TARGETS, when set, names the targets to build (default: everything).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"
shift
if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja "$@"
fi
targets=()
if [ -n "${BUILD_TARGETS:-}" ]; then
    read -r -a names <<< "$BUILD_TARGETS"
    targets=(--target "${names[@]}")
fi
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
