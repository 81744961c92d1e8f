#!/bin/sh
# Runs the Windows test programs under Wine, each within a time limit: every program listed in
# BUILD/windows-tests.txt, then the cases that need a file system of their own (a read-only one and
# a full one, in a mount namespace). Meant to run inside run_with_web_servers.sh, whose servers
# the programs use. Each program's output goes to OUT/results/NAME.out and .err; a line per
# program says whether it passed; OUT/count holds the number of programs run and OUT/failed the
# names of those that failed.
#
# Usage: run_programs.sh BUILD OUT WINESERVER
set -u
build=$1
out=$2
wineserver=$3
limit="${KL_WINDOWS_TEST_LIMIT:-300}"
count=0
: >"$out/failed"

report() {  # NAME STATUS OUTPUT
  if [ "$2" -eq 0 ]; then
    # Each skipped test by name (its reason is in the output file); the programs end their lines
    # with CR LF.
    skipped="$(tr -d '\r' <"$3.out" | sed -nE 's/^\[  SKIPPED \] (.*) \([0-9]+ ms\)$/\1/p')"
    echo "passed: $1 ($(grep -c '^\[       OK \]' "$3.out") tests," \
      "$(printf '%s' "$skipped" | grep -c .) skipped)"
    printf '%s' "$skipped" | sed 's/^/  skipped: /'
    [ -z "$skipped" ] || echo
  else
    [ "$2" -eq 124 ] && reason=", ran out of time (${limit} s)" || reason=""
    echo "FAILED: $1$reason (output in $3.out)"
    grep -E '^\[  FAILED  \]|Failure|^input |^host command' "$3.out" "$3.err" | head -40
    echo "$1" >>"$out/failed"
  fi
}

while IFS= read -r program; do
  [ -n "$program" ] || continue
  name="$(basename "$program" .exe)"
  count=$((count + 1))
  status=0
  timeout "$limit" wine "$program" >"$out/results/$name.out" 2>"$out/results/$name.err" ||
    status=$?
  report "$name" "$status" "$out/results/$name"
done <"$build/windows-tests.txt"

# The program on a desktop whose display driver cannot load: alone, with a Wine server of its own,
# so that the explorer of that desktop meets no other test.
"$wineserver" -k >/dev/null 2>&1 || true
count=$((count + 1))
status=0
KL_DESKTOP_WITHOUT_DRIVER=1 timeout "$limit" wine "$build/windows_backends_test.exe" \
  --gtest_filter='ProgramWindows.AWindowThatCannotBeMade*' \
  >"$out/results/desktop_without_driver.out" 2>"$out/results/desktop_without_driver.err" ||
  status=$?
if [ "$status" -eq 0 ] && ! grep -q '^\[  PASSED  \] 1 test' "$out/results/desktop_without_driver.out"
then
  status=1
fi
report "the program on a desktop without a display driver" "$status" \
  "$out/results/desktop_without_driver"

# A read-only and a full file system: a mount namespace of this script's own, with a read-only and
# a 1 MiB tmpfs. Wine's server opens the files, so it runs inside the namespace too (the one
# outside is ended first) and is ended there.
"$wineserver" -k >/dev/null 2>&1 || true
mounts="$out/mounts"
mkdir -p "$mounts/read-only" "$mounts/full"
windows_path() { echo "Z:$1" | tr / '\\'; }
count=$((count + 1))
status=0
unshare -m sh -c '
    set -e
    mount -t tmpfs -o size=1m,ro tmpfs "$1/read-only"
    mount -t tmpfs -o size=1m tmpfs "$1/full"
    export KL_READ_ONLY_FOLDER="$2" KL_FULL_FOLDER="$3" KL_SMALL_DISK="$3"
    status=0
    for run in \
        "windows_backends_test --gtest_filter=ExportsWindows.ReadOnly*:ExportsWindows.Full*" \
        "access_points_test --gtest_filter=KeptList.AFolderThatCannotBeWritten*" \
        "exports_full_disk_test"; do
      program=${run%% *}
      filter=${run#"$program"}
      timeout "$6" wine "$4/$program.exe" $filter >>"$5.out" 2>>"$5.err" || status=$?
    done
    "$7" -k || true
    exit $status' sh "$mounts" "$(windows_path "$mounts/read-only")" \
  "$(windows_path "$mounts/full")" "$build" "$out/results/mounts" "$limit" "$wineserver" ||
  status=$?
# Every case ran and none was skipped: each needs the namespace's file systems.
if [ "$status" -eq 0 ] && grep -q SKIPPED "$out/results/mounts.out"; then status=1; fi
report "mounts (read-only and full file systems)" "$status" "$out/results/mounts"
# Notices in the notification area need a display and a desktop with a taskbar: Xvfb, Wine's
# default graphics driver instead of the null one, and Wine's own desktop named "shell" (which has
# a taskbar) for every program of the prefix. The last step: the prefix keeps these settings.
if [ -f "$build/notifier_windows_test.exe" ]; then
  count=$((count + 1))
  "$wineserver" -k >/dev/null 2>&1 || true
  shots="$out/screenshots"
  mkdir -p "$shots"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$out/xvfb.display" \
    >"$out/xvfb.log" 2>&1 &
  xvfb=$!
  tries=0
  while [ ! -s "$out/xvfb.display" ] && [ "$tries" -lt 100 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
  status=0
  if [ -s "$out/xvfb.display" ]; then
    export DISPLAY=":$(head -1 "$out/xvfb.display")"
    {
      wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f
      wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d shell /f
      wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v shell /d 1024x768 /f
    } >>"$out/wineboot.log" 2>&1
    "$wineserver" -k >/dev/null 2>&1 || true
    # Screenshots with ImageMagick's import, when it is installed.
    if command -v import >/dev/null; then export KL_SCREENSHOTS="$shots"; fi
    timeout "$limit" wine "$build/notifier_windows_test.exe" \
      >"$out/results/notifier_windows_test.out" 2>"$out/results/notifier_windows_test.err" ||
      status=$?
    if [ "$status" -eq 0 ] && grep -q SKIPPED "$out/results/notifier_windows_test.out"; then
      status=1
    fi
    "$wineserver" -k >/dev/null 2>&1 || true
  else
    echo "Xvfb did not start: $(cat "$out/xvfb.log")" >"$out/results/notifier_windows_test.out"
    status=1
  fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  report "notifier_windows_test (with a display; screenshots in $shots)" "$status" \
    "$out/results/notifier_windows_test"
fi
echo "$count" >"$out/count"
