#!/usr/bin/env bash
# The Windows part of the test suite: cross-builds with mingw-w64 into build-windows/ (or
# KL_WINDOWS_BUILD_DIR), makes a fresh Wine prefix, runs every test program of the build under
# Wine beside the servers they use (tests/unit/platform/windows/run_programs.sh), ends that
# prefix's processes, and prints how many programs ran and passed and the time taken.
# Wine's own output and each program's output go to files in <build>/wine/.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s.%N)
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

build="${KL_WINDOWS_BUILD_DIR:-build-windows}"
jobs="${KL_BUILD_JOBS:-2}"

deps="$(bash scripts/build-windows-deps.sh | tail -1)"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake \
  -DKL_MINGW_DEPS="$deps" -DKL_WERROR=ON -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build "$build" -j"$jobs"
built=$(date +%s.%N)

out="$(cd "$build" && pwd)/wine"  # the build folder may be named relative or absolute
export WINEPREFIX="$out/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
# A run that was cut short may have left processes in the old prefix: they are ended through it
# before it is removed (once removed, its server can no longer be reached by its prefix).
if [ -d "$WINEPREFIX" ]; then "$wineserver" -k >/dev/null 2>&1 || true; fi
rm -rf "$out"
mkdir -p "$out/results"
: >"$out/failed"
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

# Every test program beside its servers (run_with_web_servers.sh), over https with a test
# authority that the system's bundle holds in a mount namespace of its own (with-test-ca.sh; Wine's
# certificate check reads that bundle). Without such a namespace the https cases are skipped.
status=0
sh tests/support/with-test-ca.sh sh tests/unit/platform/windows/run_with_web_servers.sh \
  "$wineserver" sh tests/unit/platform/windows/run_programs.sh "$build" "$out" "$wineserver" ||
  status=$?
if [ "$status" -eq 77 ]; then
  echo "windows: no private mount namespace; the https cases are skipped" >&2
  sh tests/unit/platform/windows/run_with_web_servers.sh \
    "$wineserver" sh tests/unit/platform/windows/run_programs.sh "$build" "$out" "$wineserver"
fi
count="$(cat "$out/count" 2>/dev/null || echo 0)"
mapfile -t failed <"$out/failed"
if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then failed+=("the servers (status $status)"); fi
trap - EXIT

# ---- The Win32 host end to end (kept apart from the part above) ----
# The release program with its own WebView2 binding, beside the test loader as WebView2Loader.dll
# (and once beside the SDK's real loader), its windows real Win32 windows on Wine's virtual desktop
# in an Xvfb display, in a prefix of its own (tests/e2e/windows/test_win32_host.py assembles the
# program's folders, makes and ends the prefix); screenshots and each launch's records and output
# in <build>/wine/win32-host/.
if [ "${KL_WIN32_HOST_TESTS:-1}" = 1 ]; then
  count=$((count + 1))
  host_started=$(date +%s.%N)
  if python3 tests/e2e/windows/test_win32_host.py "$build" "$out/win32-host" \
      >"$out/results/win32_host.out" 2>&1; then
    echo "passed: win32_host ($(grep -c '\.\.\. ok$' "$out/results/win32_host.out") tests," \
      "$(since "$host_started") s)"
  else
    echo "FAILED: win32_host (output in $out/results/win32_host.out)"
    grep -E '^(FAIL|ERROR):|Error' "$out/results/win32_host.out" | head -20 || true
    failed+=("win32_host")
  fi
fi
# ---- end of the Win32 host part ----

# ---- The setup program (kept apart from the parts above) ----
# Setups made from the build's inputs with a stand-in program, installed, updated over a running
# copy and removed in a prefix of their own, beside a loopback https server of the test authority
# (with-test-ca.sh) for the runtime's bootstrapper; the release setup only in a network namespace
# with loopback alone; then the update loop with the shipped program on the test loader (skipped,
# saying so, in a build without test-loader/). Output in <build>/wine/setup/.
if [ "${KL_SETUP_TESTS:-1}" = 1 ]; then
  count=$((count + 1))
  setup_started=$(date +%s.%N)
  status=0
  sh tests/support/with-test-ca.sh python3 tests/e2e/windows/test_setup.py "$build" \
    "$out/setup" >"$out/results/setup.out" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "passed: setup ($(grep -c '\.\.\. ok$' "$out/results/setup.out") tests," \
      "$(since "$setup_started") s)"
    # The update loop needs the test loader of the build (test-loader/WebView2Loader.dll).
    grep -o "skipped '.*'" "$out/results/setup.out" | sed 's/^/  /' || true
  elif [ "$status" -eq 77 ]; then
    echo "skipped: setup (no private mount namespace for the test authority)"
    count=$((count - 1))
  else
    echo "FAILED: setup (output in $out/results/setup.out)"
    grep -E '^(FAIL|ERROR):|Error' "$out/results/setup.out" | head -20 || true
    failed+=("setup")
  fi
fi
# ---- end of the setup part ----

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
