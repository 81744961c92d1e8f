#!/bin/sh
# Runs a test program with KL_SMALL_DISK naming a folder on a 1 MiB tmpfs, mounted in a mount
# namespace of its own so that nothing outside sees it and it vanishes with the test.
# Exits 77 (skipped) when no private mount namespace can be made.
set -eu
program=$1
shift
if ! unshare -m true 2>/dev/null; then
  echo "small disk: cannot make a private mount namespace (unshare -m needs root); skipped" >&2
  exit 77
fi
folder=$(mktemp -d "${TMPDIR:-/tmp}/kl-small-disk-XXXXXX")
status=0
unshare -m --propagation private sh -c '
  if ! mount -t tmpfs -o size=1m kl-small-disk "$1"; then
    echo "small disk: cannot mount a tmpfs; skipped" >&2
    exit 77
  fi
  folder=$1
  program=$2
  shift 2
  KL_SMALL_DISK=$folder exec "$program" "$@"
' small-disk "$folder" "$program" "$@" || status=$?
rmdir "$folder"
exit $status
