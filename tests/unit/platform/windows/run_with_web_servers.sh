#!/bin/sh
# Runs a command (Windows test programs under Wine) beside the servers they need on 127.0.0.1:
# test web servers (tests/support/https_server.py), PLAIN over http and, when KL_TEST_TLS names
# the test authority's files (inside tests/support/with-test-ca.sh), TRUSTED and TRUSTED2 (two
# servers a broker may trust) over https with a certificate of that authority and STRANGER with
# one of an authority nobody trusts; and the host command server (tests/support/host_commands.py)
# that runs the tests' reference tools outside Wine. A program finds each web server in
# KL_WEB_{NAME}_PORT, KL_WEB_{NAME}_ROUTES and KL_WEB_{NAME}_LOG (Windows paths), the command
# server in KL_HOST_COMMANDS_PORT and KL_HOST_COMMANDS_TOKEN.
#
# Usage: run_with_web_servers.sh WINESERVER COMMAND [ARGUMENTS...]
# The exit status is the command's. The servers are ended by their PIDs, the Wine processes of
# this prefix by WINESERVER -k.
set -eu
wineserver=$1
shift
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

wait_for_port() {  # NAME: the server's port file is $work/NAME.port
  tries=0
  while [ ! -s "$work/$1.port" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
      echo "the $1 server did not start: $(cat "$work/$1.err")" >&2
      exit 1
    fi
    sleep 0.1
  done
}

start_server() {  # NAME, then the server's own options
  name=$1
  shift
  echo '{}' >"$work/$name.json"
  : >"$work/$name.jsonl"
  python3 "$source_dir/tests/support/https_server.py" --routes "$work/$name.json" \
    --log "$work/$name.jsonl" "$@" >"$work/$name.port" 2>"$work/$name.err" &
  pids="$pids $!"
  wait_for_port "$name"
  export "KL_WEB_${name}_PORT=$(head -1 "$work/$name.port")"
  export "KL_WEB_${name}_ROUTES=$(windows_path "$work/$name.json")"
  export "KL_WEB_${name}_LOG=$(windows_path "$work/$name.jsonl")"
}

start_server PLAIN --plain
if [ -n "${KL_TEST_TLS:-}" ]; then
  start_server TRUSTED --cert "$KL_TEST_TLS/server.pem" --key "$KL_TEST_TLS/server.key"
  start_server TRUSTED2 --cert "$KL_TEST_TLS/server.pem" --key "$KL_TEST_TLS/server.key"
  start_server STRANGER --cert "$KL_TEST_TLS/stranger.pem" --key "$KL_TEST_TLS/stranger.key"
fi

KL_HOST_COMMANDS_TOKEN=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
export KL_HOST_COMMANDS_TOKEN
python3 "$source_dir/tests/support/host_commands.py" "$KL_HOST_COMMANDS_TOKEN" \
  >"$work/commands.port" 2>"$work/commands.err" &
pids="$pids $!"
wait_for_port commands
KL_HOST_COMMANDS_PORT=$(head -1 "$work/commands.port")
export KL_HOST_COMMANDS_PORT

status=0
"$@" || status=$?
exit $status
