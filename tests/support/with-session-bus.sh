#!/usr/bin/env bash
# Runs one command on a private D-Bus session bus, with its own HOME and XDG folders, and
# optionally a real Secret Service and a notification daemon on that bus.
#
#   with-session-bus.sh [--keyring] [--notifications] [--] command [arguments...]
#
#   --keyring        gnome-keyring's Secret Service, its login keyring unlocked with the password
#                    in $KL_TEST_KEYRING_PASSWORD (default "pw")
#   --notifications  python3-dbusmock's notification daemon (org.freedesktop.Notifications)
#
# The bus activates nothing by itself (it reads no .service files), so a service is on it only
# when asked for here; a bus without --keyring has no Secret Service at all. Every daemon started
# here is ended by its PID when the command ends, the temporary folders are removed, and the
# command's exit status is this script's exit status.
set -euo pipefail

readonly self="$(readlink -f "$0")"

start_keyring=0
start_notifications=0
inside=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keyring) start_keyring=1 ;;
    --notifications) start_notifications=1 ;;
    --inside) inside=1 ;;
    --) shift; break ;;
    -*) echo "with-session-bus.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
if [ $# -eq 0 ]; then
  echo "usage: with-session-bus.sh [--keyring] [--notifications] [--] command [arguments...]" >&2
  exit 2
fi

if [ "$inside" -eq 0 ]; then
  root="$(mktemp -d "${TMPDIR:-/tmp}/kl-bus.XXXXXX")"
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/services"
  mkdir -m 0700 "$root/runtime"
  cat >"$root/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$root/runtime</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$root/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  args=(--inside)
  [ "$start_keyring" -eq 1 ] && args+=(--keyring)
  [ "$start_notifications" -eq 1 ] && args+=(--notifications)
  status=0
  env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK \
    HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
    XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" \
    dbus-run-session --config-file="$root/bus.conf" -- bash "$self" "${args[@]}" -- "$@" ||
    status=$?
  exit "$status"
fi

# Inside the session: start what was asked for, run the command, end what was started.
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

wait_for_name() {
  if ! gdbus wait --session --timeout 10 "$1"; then
    echo "with-session-bus.sh: $1 did not appear on the bus" >&2
    exit 1
  fi
}

if [ "$start_keyring" -eq 1 ]; then
  printf '%s' "${KL_TEST_KEYRING_PASSWORD:-pw}" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  pids+=($!)
  wait_for_name org.freedesktop.secrets
fi
if [ "$start_notifications" -eq 1 ]; then
  /usr/bin/python3 -m dbusmock --template notification_daemon >/dev/null 2>&1 &
  pids+=($!)
  wait_for_name org.freedesktop.Notifications
fi

status=0
"$@" || status=$?
exit "$status"
