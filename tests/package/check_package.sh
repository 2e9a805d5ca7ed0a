#!/usr/bin/env bash
# The Debian package as a user installs it: built with scripts/package.sh from the release build,
# its control fields and contents read with dpkg-deb, lintian run on it (no errors, no warnings),
# the desktop entry and the AppStream metadata validated, and the packaged programs started from
# the extracted tree with --version.
#
#   check_package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
checks=0

check() { # description, then the command
    local what="$1"
    shift
    checks=$((checks + 1))
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        failures=$((failures + 1))
    fi
}

deb="$("$src/scripts/package.sh" --skip-deps "$build" | tail -n 1)"
echo "package: $deb"
[ -f "$deb" ] || { echo "FAILED: no package was built"; exit 1; }

field() { dpkg-deb --field "$deb" "$1"; }
version="$(sed -n 's/^project(corvex_programmer VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
check "Package is corvex-programmer" test "$(field Package)" = corvex-programmer
check "Version is the project's ($version)" test "$(field Version)" = "$version"
check "Architecture is this machine's" test "$(field Architecture)" = "$(dpkg --print-architecture)"
check "Section and priority" test "$(field Section)/$(field Priority)" = electronics/optional
check "a maintainer with an address" grep -Eq '<[^@> ]+@[^> ]+>' <<<"$(field Maintainer)"
depends="$(field Depends)"
for library in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6 libudev1 \
    libqt6sql6-sqlite libqt6sql6-psql libssl3; do
    check "Depends on $library" grep -Eq "(^|, )${library//+/\\+}( |,|\$)" <<<"$depends"
done

dpkg-deb --contents "$deb" >"$work/contents"
for path in usr/bin/corvex-programmer usr/bin/corvex-sim usr/bin/corvex-job \
    usr/share/applications/corvex-programmer.desktop \
    usr/share/icons/hicolor/scalable/apps/corvex-programmer.svg \
    usr/share/metainfo/org.corvex.programmer.metainfo.xml \
    usr/share/man/man1/corvex-programmer.1.gz usr/share/man/man1/corvex-sim.1.gz \
    usr/share/man/man1/corvex-job.1.gz \
    usr/lib/udev/rules.d/70-corvex-programmer.rules \
    usr/share/doc/corvex-programmer/copyright usr/share/doc/corvex-programmer/changelog.gz; do
    check "holds /$path" grep -q " \./$path\$" "$work/contents"
done
check "programs are executable and owned by root" \
    test "$(grep -c '^-rwxr-xr-x root/root .* \./usr/bin/corvex-' "$work/contents")" -eq 3
check "nothing outside /usr" test -z "$(awk '{print $6}' "$work/contents" | grep -v '^\./usr/' | grep -vx '\./')"

dpkg-deb --control "$deb" "$work/control"
check "postinst is executable" test -x "$work/control/postinst"

dpkg-deb --extract "$deb" "$work/root"
rule="$work/root/usr/lib/udev/rules.d/70-corvex-programmer.rules"
check "the udev rule tags ftdi_sio ttys for the seat's user" \
    grep -Eq '^SUBSYSTEM=="tty",.*DRIVERS=="ftdi_sio",.*TAG\+="uaccess"' "$rule"
for option in timeout allow-load-warnings; do
    check "the manual page of corvex-programmer lists --$option" \
        bash -c "zcat '$work/root/usr/share/man/man1/corvex-programmer.1.gz' |
            sed 's/\\\\-/-/g' | grep -q -- '--$option'"
done
# One section of a manual page, as roff source: from its .SH line to the next one.
man_section() {
    zcat "$work/root/usr/share/man/man1/$1.1.gz" |
        awk -v name="$2" '/^\.SH /{on = index($0, name) > 0; next} on'
}
man_section corvex-programmer "EXIT STATUS" >"$work/programmer-exit"
man_section corvex-programmer "FILES" >"$work/programmer-files"
man_section corvex-sim "EXIT STATUS" >"$work/sim-exit"
man_section corvex-job "EXIT STATUS" >"$work/job-exit"
for code in 0 1 2 3 130 143; do
    check "the manual page of corvex-programmer explains exit status $code" \
        grep -qx "\.B $code" "$work/programmer-exit"
done
for code in 0 1 2; do
    check "the manual page of corvex-sim explains exit status $code" grep -qx "\.B $code" "$work/sim-exit"
done
for code in 0 1 2; do
    check "the manual page of corvex-job explains exit status $code" grep -qx "\.B $code" "$work/job-exit"
done
for command in keygen sign verify show; do
    check "the manual page of corvex-job describes $command" \
        bash -c "zcat '$work/root/usr/share/man/man1/corvex-job.1.gz' | grep -q '^ *$command'"
done
for file in 'policy.ini' 'corvex\-programmer.ini' 'records.sqlite' 'message\-spool' 'TRS_' 'RuzUDi_'; do
    check "the manual page of corvex-programmer names $file among its files" \
        grep -qF "$file" "$work/programmer-files"
done
check "the manual page says where the log files go" grep -q "start\\\\-up directory" "$work/programmer-files"
if command -v desktop-file-validate >/dev/null; then
    check "desktop entry validates" \
        desktop-file-validate "$work/root/usr/share/applications/corvex-programmer.desktop"
fi
if command -v appstreamcli >/dev/null; then
    check "AppStream metadata validates" appstreamcli validate --no-net \
        "$work/root/usr/share/metainfo/org.corvex.programmer.metainfo.xml"
fi

# The packaged programs run from the extracted tree, with a home and runtime folder of their own.
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
run_packaged() {
    env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
        XDG_RUNTIME_DIR="$work/runtime" CORVEX_SYSFS_ROOT="$work/home" \
        "$work/root/usr/bin/$1" --version 2>/dev/null
}
check "corvex-programmer --version" test "$(run_packaged corvex-programmer)" = "corvex-programmer $version"
check "corvex-sim --version" test "$(run_packaged corvex-sim)" = "corvex-sim $version"
check "corvex-job --version" test "$(run_packaged corvex-job)" = "corvex-job $version"

if command -v lintian >/dev/null; then
    # Errors and warnings fail; informational tags are shown for the record.
    lintian --tag-display-limit 0 --fail-on error,warning --info "$deb" >"$work/lintian" 2>&1 ||
        lintian_status=$?
    grep -v 'running with root privileges' "$work/lintian" || true
    check "lintian reports no errors or warnings" test "${lintian_status:-0}" -eq 0
else
    echo "FAILED: lintian is not installed (scripts/install-deps.sh installs it)"
    failures=$((failures + 1))
fi

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
