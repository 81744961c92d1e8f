#!/bin/sh
# Runs a Windows test program under Wine beside test web servers on 127.0.0.1
# (tests/support/https_server.py): PLAIN over http and, when KL_TEST_TLS names the test
# authority's files (inside tests/support/with-test-ca.sh), TRUSTED over https with a certificate
# of that authority and STRANGER with one of an authority nobody trusts. The program finds each in
# KL_WEB_{NAME}_PORT, KL_WEB_{NAME}_ROUTES and KL_WEB_{NAME}_LOG (Windows paths).
#
# Usage: run_with_web_servers.sh WINESERVER PROGRAM OUTPUT [program arguments]
# The program's output goes to OUTPUT.out and OUTPUT.err; the exit status is the program's. The
# servers are ended by their PIDs, the Wine processes of this prefix by WINESERVER -k.
set -eu
wineserver=$1
program=$2
output=$3
shift 3
source_dir=$(cd "$(dirname "$0")/../../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kl-web-servers-XXXXXX")
pids=""
finish() {
  for pid in $pids; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
windows_path() { echo "Z:$1" | tr / '\\'; }

start_server() {  # NAME, then the server's own options
  name=$1
  shift
  echo '{}' >"$work/$name.json"
  : >"$work/$name.jsonl"
  python3 "$source_dir/tests/support/https_server.py" --routes "$work/$name.json" \
    --log "$work/$name.jsonl" "$@" >"$work/$name.port" 2>"$work/$name.err" &
  pids="$pids $!"
  tries=0
  while [ ! -s "$work/$name.port" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
      echo "the $name web server did not start: $(cat "$work/$name.err")" >&2
      exit 1
    fi
    sleep 0.1
  done
  export "KL_WEB_${name}_PORT=$(head -1 "$work/$name.port")"
  export "KL_WEB_${name}_ROUTES=$(windows_path "$work/$name.json")"
  export "KL_WEB_${name}_LOG=$(windows_path "$work/$name.jsonl")"
}

start_server PLAIN --plain
if [ -n "${KL_TEST_TLS:-}" ]; then
  start_server TRUSTED --cert "$KL_TEST_TLS/server.pem" --key "$KL_TEST_TLS/server.key"
  start_server STRANGER --cert "$KL_TEST_TLS/stranger.pem" --key "$KL_TEST_TLS/stranger.key"
fi

status=0
wine "$program" "$@" >"$output.out" 2>"$output.err" || status=$?
exit $status
