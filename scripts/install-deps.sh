#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, run and test; skips what is there.
# Works as root or as a user with sudo.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-serialport-dev libgl-dev
    libqt6sql6-sqlite libqt6sql6-psql postgresql libpq-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    fonts-noto-cjk srecord xvfb xauth libxcb1-dev
    libudev-dev
    dpkg-dev help2man lintian desktop-file-utils appstream
    qt6-tools-dev qt6-l10n-tools
    libboost-dev chromium chromium-driver prometheus python3-yaml python3-jsonschema
    zlib1g-dev libssl-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "All packages present."
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
