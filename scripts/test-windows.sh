#!/usr/bin/env bash
# The Windows part of the test suite: cross-builds with mingw-w64 into build-windows/ (or
# KL_WINDOWS_BUILD_DIR), makes a fresh Wine prefix, runs every test program the build lists under
# Wine, ends that prefix's processes, and prints the time taken.
# Wine's own output and each program's output go to files in <build>/wine/.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s.%N)
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

build="${KL_WINDOWS_BUILD_DIR:-build-windows}"
jobs="${KL_BUILD_JOBS:-2}"

deps="$(bash scripts/build-windows-deps.sh | tail -1)"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake \
  -DKL_MINGW_DEPS="$deps" -DKL_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build "$build" -j"$jobs"
built=$(date +%s.%N)

out="$(pwd)/$build/wine"
export WINEPREFIX="$out/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
# A run that was cut short may have left processes in the old prefix: they are ended through it
# before it is removed (once removed, its server can no longer be reached by its prefix).
if [ -d "$WINEPREFIX" ]; then "$wineserver" -k >/dev/null 2>&1 || true; fi
rm -rf "$out"
mkdir -p "$out/results"
# Every process of this prefix ends with the script, whatever happens to the tests.
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT

wineboot -i >"$out/wineboot.log" 2>&1
# No display here: windows (the single-instance guard's hidden window) live in the null driver.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$out/wineboot.log" 2>&1
# The user's proxy settings say "direct": a fresh prefix would detect them automatically (WPAD),
# asking the network for every reachability check. The proxy tests set their own.
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
  /v DefaultConnectionSettings /t REG_BINARY /f \
  /d "46000000010000000100000000000000000000000000000000000000000000000000000000000000" \
  >>"$out/wineboot.log" 2>&1
# The prefix's own processes were started without a driver: they start again with this one.
"$wineserver" -k >/dev/null 2>&1 || true
booted=$(date +%s.%N)

failed=()
count=0
while IFS= read -r program; do
  [ -n "$program" ] || continue
  name="$(basename "$program" .exe)"
  count=$((count + 1))
  if wine "$program" >"$out/results/$name.out" 2>"$out/results/$name.err"; then
    echo "passed: $name ($(grep -c '^\[       OK \]' "$out/results/$name.out") tests)"
  else
    echo "FAILED: $name (output in $out/results/$name.out)"
    grep -E '^\[  FAILED  \]|Failure|^input ' "$out/results/$name.out" | head -40 || true
    failed+=("$name")
  fi
done <"$build/windows-tests.txt"

"$wineserver" -k >/dev/null 2>&1 || true

# Exports into a read-only folder and onto a full disk: a mount namespace of this script's own,
# with a read-only and a 1 MiB file system. Wine's server opens the files, so it runs inside the
# namespace too (the one outside was ended above) and is ended there.
if [ -f "$build/windows_backends_test.exe" ]; then
  count=$((count + 1))
  mounts="$out/mounts"
  mkdir -p "$mounts/read-only" "$mounts/full"
  windows_path() { echo "Z:$1" | tr / '\\'; }
  if unshare -m sh -c '
      set -e
      mount -t tmpfs -o size=1m,ro tmpfs "$1/read-only"
      mount -t tmpfs -o size=1m tmpfs "$1/full"
      status=0
      KL_READ_ONLY_FOLDER="$2" KL_FULL_FOLDER="$3" wine "$4" \
        --gtest_filter="ExportsWindows.ReadOnly*:ExportsWindows.Full*" >"$5.out" 2>"$5.err" ||
        status=$?
      "$6" -k || true
      exit $status' sh "$mounts" "$(windows_path "$mounts/read-only")" \
      "$(windows_path "$mounts/full")" "$build/windows_backends_test.exe" \
      "$out/results/exports_mounts" "$wineserver" &&
    grep -q '^\[  PASSED  \] 2 tests' "$out/results/exports_mounts.out" &&
    ! grep -q SKIPPED "$out/results/exports_mounts.out"; then
    echo "passed: exports into a read-only folder and onto a full disk (2 tests)"
  else
    echo "FAILED: exports_mounts (output in $out/results/exports_mounts.out)"
    grep -E '^\[  FAILED  \]|Failure|Skipped' "$out/results/exports_mounts.out" | head -20 || true
    failed+=("exports_mounts")
  fi
fi
# The HTTP client beside web servers on 127.0.0.1, over https with a test authority that the
# system's bundle holds in a mount namespace of its own (with-test-ca.sh; Wine's certificate
# check reads that bundle). Without such a namespace only the plain http tests run.
if [ -f "$build/http_client_windows_test.exe" ]; then
  count=$((count + 1))
  result="$out/results/http_client"
  status=0
  sh tests/support/with-test-ca.sh sh tests/unit/platform/windows/run_with_web_servers.sh \
    "$wineserver" "$build/http_client_windows_test.exe" "$result" || status=$?
  if [ "$status" -eq 77 ]; then
    echo "http client: no private mount namespace; https left out" >&2
    status=0
    sh tests/unit/platform/windows/run_with_web_servers.sh \
      "$wineserver" "$build/http_client_windows_test.exe" "$result" || status=$?
  fi
  if [ "$status" -eq 0 ]; then
    echo "passed: http_client_windows_test ($(grep -c '^\[       OK \]' "$result.out") tests)"
  else
    echo "FAILED: http_client_windows_test (output in $result.out)"
    grep -E '^\[  FAILED  \]|Failure' "$result.out" | head -20 || true
    failed+=("http_client_windows_test")
  fi
fi
trap - EXIT

# ---- The Win32 host end to end (kept apart from the part above) ----
# The program on the test engine (KL_TEST_ENGINE), its windows real Win32 windows on Wine's
# virtual desktop in an Xvfb display, in a prefix of its own (tests/e2e/windows/test_win32_host.py
# makes and ends it); screenshots and each launch's output in <build>/wine/win32-host/.
if [ "${KL_WIN32_HOST_TESTS:-1}" = 1 ]; then
  count=$((count + 1))
  cmake -S . -B "$build" -DKL_TEST_ENGINE=ON >/dev/null
  cmake --build "$build" -j"$jobs" --target kestia-lumetra-test-engine record_command_line
  host_started=$(date +%s.%N)
  if python3 tests/e2e/windows/test_win32_host.py "$build/kestia-lumetra-test-engine.exe" \
      "$out/win32-host" >"$out/results/win32_host.out" 2>&1; then
    echo "passed: win32_host ($(grep -c '\.\.\. ok$' "$out/results/win32_host.out") tests," \
      "$(since "$host_started") s)"
  else
    echo "FAILED: win32_host (output in $out/results/win32_host.out)"
    grep -E '^(FAIL|ERROR):|Error' "$out/results/win32_host.out" | head -20 || true
    failed+=("win32_host")
  fi
fi
# ---- end of the Win32 host part ----

echo "windows: build $(awk -v a="$started" -v b="$built" 'BEGIN { printf "%.1f", b - a }') s," \
  "fresh prefix $(awk -v a="$built" -v b="$booted" 'BEGIN { printf "%.1f", b - a }') s," \
  "tests $(since "$booted") s, whole Windows part $(since "$started") s"
if [ "$count" -eq 0 ]; then
  echo "windows: no test program was run" >&2
  exit 1
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "windows: ${#failed[@]} of $count test programs failed: ${failed[*]}" >&2
  exit 1
fi
echo "windows: all $count test programs passed under Wine"
