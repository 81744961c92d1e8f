#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test through ctest.
# KL_BUILD_DIR picks the build folder (default build/); KL_SANITIZE=1 builds with ASan + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run tests windows
build="${KL_BUILD_DIR:-build}"
root="$(pwd)"
cmake -S . -B "$build" -DKL_TESTS=ON -DKL_WERROR=ON -DKL_SANITIZE="${KL_SANITIZE:-OFF}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"
cd "$build"
# GLib, GTK and WebKit keep allocations for the life of the process; leak reports would only list
# those, so sanitizer runs check memory errors and undefined behaviour, not leaks.
[ "${KL_SANITIZE:-OFF}" = "OFF" ] || export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
status=0
ctest --output-on-failure --no-tests=error -j"${KL_TEST_JOBS:-2}" "$@" || status=$?
cd "$root"
# The Windows part: cross-built with mingw-w64 and run under Wine (scripts/test-windows.sh).
# install-deps.sh installs both (its purpose `windows`); KL_WINDOWS_TESTS=0 leaves the part out of
# a run.
if [ "${KL_WINDOWS_TESTS:-1}" != 0 ] && command -v x86_64-w64-mingw32-g++-posix >/dev/null &&
  command -v wine >/dev/null; then
  bash scripts/test-windows.sh || status=1
fi
exit $status
