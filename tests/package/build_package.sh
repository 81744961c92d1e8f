#!/usr/bin/env bash
# Builds what the package holds and makes the .deb once for the package tests:
#   build_package.sh <cmake> <cpack> <build folder> <output folder>
set -euo pipefail
cmake="$1"
cpack="$2"
build="$3"
out="$4"
rm -rf "$out"
mkdir -p "$out"
"$cmake" --build "$build" --target kestia-lumetra kl_package_files -j2
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out"
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
