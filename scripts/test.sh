#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test through ctest.
# KL_BUILD_DIR picks the build folder (default build/); KL_SANITIZE=1 builds with ASan + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="${KL_BUILD_DIR:-build}"
cmake -S . -B "$build" -DKL_WERROR=ON -DKL_SANITIZE="${KL_SANITIZE:-OFF}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"
cd "$build"
# GLib, GTK and WebKit keep allocations for the life of the process; leak reports would only list
# those, so sanitizer runs check memory errors and undefined behaviour, not leaks.
[ "${KL_SANITIZE:-OFF}" = "OFF" ] || export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
ctest --output-on-failure --no-tests=error -j"${KL_TEST_JOBS:-2}" "$@"
