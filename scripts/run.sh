#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
#
# Without arguments it starts in demo mode: four simulated programmers with the demo image loaded.
# Where no display is available (neither DISPLAY nor WAYLAND_DISPLAY) it runs the automatic
# sequence on them headless instead and prints the message log. Arguments, when given, are passed
# to the program in place of these defaults (see "scripts/run.sh --help").
#
# The program runs in the directory run.sh was started from, so relative file names given as
# arguments work and the message log files land there.
set -euo pipefail
here="$(pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
BUILD_TARGETS="corvex-programmer corvex-sim" scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd "$here"

program="$root/build/src/app/corvex-programmer"
if [ $# -gt 0 ]; then
    exec "$program" "$@"
fi

demo=(--demo 4 --load "$root/examples/demo.hex")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: running Auto on four simulated programmers headless."
    exec "$program" "${demo[@]}" --run auto --quit --timeout 300
fi
exec "$program" "${demo[@]}"
