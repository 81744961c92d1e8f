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
# when asked for here; a bus without --keyring has no Secret Service at all. The bus and every
# daemon started here are ended by their PIDs when the command ends, the temporary folders are
# removed, and the command's exit status is this script's exit status.
set -euo pipefail

start_keyring=0
start_notifications=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keyring) start_keyring=1 ;;
    --notifications) start_notifications=1 ;;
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

root="$(mktemp -d "${TMPDIR:-/tmp}/kl-bus.XXXXXX")"
pids=()
cleanup() {
  local i
  # The daemons first, the bus last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/services"
mkdir -m 0700 "$root/runtime"
cat >"$root/bus.conf" <<CONF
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
CONF

# Should this script itself be killed, its daemons end with it (util-linux's setpriv keeps the PID).
orphan_guard="setpriv --pdeathsig TERM"

unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config"
export XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime"

# The bus's own complaints (as root in a container it cannot raise its file limit) go to a log
# that is shown only when the bus does not come up.
$orphan_guard dbus-daemon --config-file="$root/bus.conf" --nofork --nopidfile --print-address=3 \
  3>"$root/address" 2>"$root/bus.log" &
pids+=($!)
for _ in $(seq 200); do
  [ -s "$root/address" ] && break
  sleep 0.05
done
if [ ! -s "$root/address" ]; then
  echo "with-session-bus.sh: the session bus did not start" >&2
  cat "$root/bus.log" >&2
  exit 1
fi
DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$root/address")"
export DBUS_SESSION_BUS_ADDRESS

# Daemons write to their own logs (gnome-keyring warns on every prompt it cannot show), shown
# only when the daemon does not come up.
wait_for_name() {
  if ! gdbus wait --session --timeout 10 "$1"; then
    echo "with-session-bus.sh: $1 did not appear on the bus" >&2
    cat "$2" >&2
    exit 1
  fi
}

if [ "$start_keyring" -eq 1 ]; then
  printf '%s' "${KL_TEST_KEYRING_PASSWORD:-pw}" |
    $orphan_guard gnome-keyring-daemon --foreground --unlock --components=secrets \
      >/dev/null 2>"$root/keyring.log" &
  pids+=($!)
  wait_for_name org.freedesktop.secrets "$root/keyring.log"
fi
if [ "$start_notifications" -eq 1 ]; then
  $orphan_guard /usr/bin/python3 -m dbusmock --template notification_daemon \
    >/dev/null 2>"$root/notifications.log" &
  pids+=($!)
  wait_for_name org.freedesktop.Notifications "$root/notifications.log"
fi

status=0
"$@" || status=$?
exit "$status"
