#!/usr/bin/env bash
# Installs every system and npm package that building, running and testing need.
# Safe to run again: apt-get and npm skip what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev clang-format
  libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev libcurl4-openssl-dev
  libsodium-dev nlohmann-json3-dev libicu-dev libzip-dev
  googletest libgtest-dev libgmock-dev
  xvfb xauth openbox xdotool imagemagick dbus dbus-x11 gnome-keyring
  python3-dbusmock minisign chromium desktop-file-utils xdg-utils wmctrl x11-utils
  fonts-dejavu-core procps iproute2 util-linux
  # The web engine's sandbox for web content.
  bubblewrap xdg-dbus-proxy
  # Packaging: building and checking the Debian package.
  dpkg-dev fakeroot file lintian appstream librsvg2-bin
  # The Windows build: mingw-w64 cross compiler (POSIX threads for std::thread), Wine to run its
  # tests, and what scripts/build-windows-deps.sh needs to build libsodium and libzip from
  # Debian's sources (zlib for mingw is a Debian package of its own).
  g++-mingw-w64-x86-64-posix wine wine64 make autoconf automake libtool libz-mingw-w64-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -f tests/pages/package.json ]; then
  if [ ! -d tests/pages/node_modules/playwright-core ] || [ ! -d tests/pages/node_modules/typescript ]; then
    (cd tests/pages && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
