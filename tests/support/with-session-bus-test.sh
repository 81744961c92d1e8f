#!/usr/bin/env bash
# Checks the session-bus wrapper: the services it was asked for are on a private bus, the
# command's exit status comes back, and afterwards no process it started and no folder it made
# is left.
set -euo pipefail
wrapper="$(dirname "$0")/with-session-bus.sh"
record="$(mktemp)"
trap 'rm -f "$record"' EXIT

owner_pid() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" | tr -dc '0-9'
}
export -f owner_pid

status=0
bash "$wrapper" --keyring --notifications -- bash -c '
  set -e
  {
    echo "home $HOME"
    echo "bus $(owner_pid org.freedesktop.DBus)"
    echo "keyring $(owner_pid org.freedesktop.secrets)"
    echo "notifications $(owner_pid org.freedesktop.Notifications)"
  } >"$1"
  exit 7' inner "$record" || status=$?

fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$status" -eq 7 ] || fail "exit status $status instead of 7"
home="$(awk '$1 == "home" { print $2 }' "$record")"
case "$home" in "${TMPDIR:-/tmp}"/kl-bus.*/home) ;; *) fail "HOME was $home" ;; esac
[ ! -e "$home" ] || fail "$home is left behind"
for name in bus keyring notifications; do
  pid="$(awk -v n="$name" '$1 == n { print $2 }' "$record")"
  [ -n "$pid" ] || fail "no process owned the $name name"
  ! kill -0 "$pid" 2>/dev/null || fail "the $name process $pid is still running"
done

# Without options the bus has neither service, and none can be started on demand.
bash "$wrapper" -- bash -c '
  ! gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1' || fail "a Secret Service answered"
echo "ok"
