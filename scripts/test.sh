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
ctest --output-on-failure --no-tests=error -j"${KL_TEST_JOBS:-2}" "$@"
