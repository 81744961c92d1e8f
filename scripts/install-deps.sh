#!/usr/bin/env bash
# Installs the Debian and npm packages of each purpose asked for:
#   run      building the shell and running it, also without a display (scripts/run-demo.sh)
#   tests    the tests on Linux: units, pages in Chromium, the real binary under Xvfb, the package
#   windows  the Windows part of the tests: the mingw-w64 cross build and Wine
# With no purpose, all three (scripts/test.sh asks for all three). Safe to run again: only what is
# missing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

run=(
  build-essential cmake pkg-config
  libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev libcurl4-openssl-dev
  libsodium-dev nlohmann-json3-dev libicu-dev libzip-dev
  # The web engine's sandbox for web content, and a font for the pages.
  bubblewrap xdg-dbus-proxy fonts-dejavu-core
  # Spell-checking in the pages' languages: the engine's Hunspell dictionaries (English here; a
  # trader's system adds its own languages' hunspell-* packages).
  hunspell-en-us
  # Without a display: Xvfb and a window manager, the screenshot (ImageMagick, which also renders
  # the icons at configure time), the demo broker and the wait for its port.
  xvfb xauth openbox imagemagick python3 iproute2
)
tests=(
  googletest libgtest-dev libgmock-dev clang libclang-rt-14-dev clang-format
  xdotool dbus dbus-x11 gnome-keyring python3-dbusmock minisign chromium
  # Spell-checking in a second language (tests/e2e/test_page_requests.py).
  hunspell-de-de
  desktop-file-utils xdg-utils wmctrl x11-utils procps util-linux
  # Packaging: building and checking the Debian package.
  dpkg-dev fakeroot file lintian appstream librsvg2-bin
)
# The page tests run on Node.js with npm; a Node.js that brings its own npm is kept.
command -v npm >/dev/null || tests+=(nodejs npm)
windows=(
  # The mingw-w64 cross compiler (POSIX threads for std::thread) and Wine to run its tests; what
  # scripts/build-windows-deps.sh needs to build libsodium, libzip and googletest from Debian's
  # sources (zlib for mingw is a Debian package of its own).
  cmake g++-mingw-w64-x86-64-posix wine wine64 make autoconf automake libtool libz-mingw-w64-dev
  dpkg-dev googletest nlohmann-json3-dev
  # What the tests run beside under Wine: the test web servers and the test authority, the
  # reference tools, a display for the notices, the program's icon and the screenshots.
  python3 openssl util-linux minisign xvfb imagemagick
  # The setup program (makensis) and the network namespace its tests run the release setup in.
  nsis iproute2
)

[ $# -gt 0 ] || set -- run tests windows
packages=()
for purpose in "$@"; do
  case "$purpose" in
    run) packages+=("${run[@]}") ;;
    tests) packages+=("${tests[@]}") ;;
    windows) packages+=("${windows[@]}") ;;
    *)
      echo "unknown purpose: $purpose (run, tests or windows)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

for purpose in "$@"; do
  [ "$purpose" = tests ] || continue
  if [ ! -d tests/pages/node_modules/playwright-core ] || [ ! -d tests/pages/node_modules/typescript ]; then
    (cd tests/pages && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
