#!/usr/bin/env bash
# Builds the shell and runs it on the bundled demo broker (127.0.0.1). With a display the window
# stays until you close it. Without one it runs under Xvfb with openbox, saves a screenshot once
# the page has loaded, prints its path and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
build="${KL_BUILD_DIR:-build}"
# A build folder made here leaves the tests out (their packages are not installed for the demo);
# one that scripts/test.sh made keeps them.
tests=()
[ -f "$build/CMakeCache.txt" ] || tests=(-DKL_TESTS=OFF)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" >/dev/null
cmake --build "$build" --target kestia-lumetra -j"$(nproc)"

work=$(mktemp -d /tmp/kl-demo-XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

python3 examples/demo-broker/server.py --port "$port" --loaded-file "$work/loaded" &
pids+=($!)
for _ in $(seq 50); do [ -n "$(ss -ltn "sport = :$port" 2>/dev/null | tail -n +2)" ] && break; sleep 0.1; done

if [ -n "${DISPLAY:-}" ]; then
  PLATFORM_SERVER="http://127.0.0.1:$port/" "$build/kestia-lumetra"
  exit $?
fi

# Xvfb picks a free display and writes its number once it is ready.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
n=$(head -n 1 "$work/display")
[ -n "$n" ] || { echo "no display could be started" >&2; exit 1; }
export DISPLAY=":$n" WEBKIT_DISABLE_COMPOSITING_MODE=1
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
PLATFORM_SERVER="http://127.0.0.1:$port/" "$build/kestia-lumetra" 2>"$work/stderr.log" &
shell=$!
pids+=($shell)
for _ in $(seq 300); do [ -e "$work/loaded" ] && break; sleep 0.1; done
if [ ! -e "$work/loaded" ]; then
  echo "the demo page did not load; the shell said:" >&2
  cat "$work/stderr.log" >&2
  exit 1
fi
sleep 1  # let the first paint settle
shot="$work/demo.png"
import -window root "$shot"
cat "$work/stderr.log" >&2
echo "screenshot: $shot"
