#!/usr/bin/env bash
# Times our object-file load against srec_cat on the same file in the same run: a full 3 MB
# random image written by srec_cat as Intel HEX (16-byte records, extended linear addresses) is
# converted back to binary by srec_cat and loaded by our reader (image_load_time, once alone and
# once also writing the binary). Whole process runs on both sides, best of several runs, wall
# and CPU time (the CPU figure is the steadier one on a busy machine). Both binaries are first
# checked against the image.
#
# Usage: bench/compare_srec.sh [build dir] [runs]
# The build dir needs the image_load_time target (a Release build gives the honest figure):
#   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build --target image_load_time
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
tool="$build/bench/image_load_time"
if [ ! -x "$tool" ]; then
    echo "missing $tool: build the image_load_time target first" >&2
    exit 1
fi
if ! command -v srec_cat > /dev/null; then
    echo "srec_cat not found (Debian package srecord)" >&2
    exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
head -c 3145728 /dev/urandom > "$work/image.bin"
srec_cat "$work/image.bin" -binary -o "$work/image.hex" -intel -address-length=4 \
    -Output_Block_Size=16

# Both readers must agree with the image before anything is timed.
srec_cat "$work/image.hex" -intel -o "$work/srec.bin" -binary
"$tool" "$work/image.hex" "$work/ours.bin" > /dev/null
cmp -s "$work/srec.bin" "$work/image.bin" || { echo "srec_cat output differs from the image" >&2; exit 1; }
cmp -s "$work/ours.bin" "$work/image.bin" || { echo "our output differs from the image" >&2; exit 1; }

# Runs a command once; prints "<wall ms> <cpu ms>" (cpu = user + system of the command).
measure() {
    local TIMEFORMAT='%R %U %S'
    { time "$@" > /dev/null 2>&1 || true; } 2>&1 | awk '{ printf "%.1f %.1f\n", $1 * 1000, ($2 + $3) * 1000 }'
}
# Best (lowest) wall and cpu of $runs runs: "<wall ms> <cpu ms>".
best_of() {
    for _ in $(seq "$runs"); do measure "$@"; done |
        awk 'NR == 1 || $1 < w { w = $1 } NR == 1 || $2 < c { c = $2 } END { print w, c }'
}

read -r srec_wall srec_cpu < <(best_of srec_cat "$work/image.hex" -intel -o "$work/srec.bin" -binary)
# Our tool without a file: what starting a process with QtCore costs before any loading.
read -r start_wall start_cpu < <(best_of "$tool")
read -r load_wall load_cpu < <(best_of "$tool" "$work/image.hex")
read -r conv_wall conv_cpu < <(best_of "$tool" "$work/image.hex" "$work/ours.bin")
inproc="$(for _ in $(seq "$runs"); do "$tool" "$work/image.hex"; done |
    sed -n 's/^load_ms=//p' | sort -n | head -1)"

awk -v size="$(stat -c %s "$work/image.hex")" -v runs="$runs" -v inproc="$inproc" \
    -v sw="$srec_wall" -v sc="$srec_cpu" -v zw="$start_wall" -v zc="$start_cpu" \
    -v lw="$load_wall" -v lc="$load_cpu" -v cw="$conv_wall" -v cc="$conv_cpu" '
function ratio(a, b) { return b > 0 ? sprintf("%5.1f x", a / b) : "    - " }
BEGIN {
    printf "Intel HEX file of %d bytes (3,145,728-byte image), best of %d runs\n", size, runs
    printf "%-44s %8s %8s   %s\n", "", "wall ms", "cpu ms", "srec_cat/ours (wall, cpu)"
    printf "%-44s %8.1f %8.1f\n", "srec_cat: HEX -> binary file (process)", sw, sc
    printf "%-44s %8.1f %8.1f\n", "ours: process start only, no file", zw, zc
    printf "%-44s %8.1f %8.1f   %s  %s\n", "ours: load (process)", lw, lc, ratio(sw, lw), ratio(sc, lc)
    printf "%-44s %8.1f %8.1f   %s  %s\n", "ours: load -> binary file (process)", cw, cc, ratio(sw, cw), ratio(sc, cc)
    printf "%-44s %8.1f %8.1f   %s  %s\n", "ours: load, net of process start", lw - zw, lc - zc, ratio(sw, lw - zw), ratio(sc, lc - zc)
    printf "%-44s %8.1f %8s   %s\n", "ours: reader in process (fresh 3 MB image)", inproc, "", ratio(sw, inproc)
}'
