#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need, when
# any of them is missing. Safe to run again; does nothing when all are present.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libssl-dev openssl libsqlite3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth trayer x11-utils xdotool imagemagick dbus dbus-bin dbus-daemon
    fonts-noto-cjk
    libxcb1-dev desktop-file-utils appstream man-db file debootstrap
    clang-format-14 locales python3 at-spi2-core python3-pyatspi
    clang libclang-rt-14-dev
    libp11-kit-dev p11-kit softhsm2 opensc
)
# Peers of the certificate benchmark only.
if [ "${1:-}" = "--bench" ]; then
    packages+=(gnutls-bin)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
