#!/bin/sh
# Runs a program trusting a test certificate authority the way every program on this system
# trusts one: in a mount namespace of its own, the system's bundle is replaced (bind mount) by
# one holding the system's authorities and the test authority. Nothing outside sees the change,
# and no switch that relaxes certificate checks is involved.
#
# The program finds in KL_TEST_TLS the folder with server.pem / server.key (127.0.0.1 and
# localhost, signed by the test authority), ca.pem, and stranger.pem / stranger.key (the same
# names, signed by an authority nobody trusts). Exits 77 (skipped) when no private mount
# namespace can be made.
set -eu
bundle=/etc/ssl/certs/ca-certificates.crt
if ! unshare -m true 2>/dev/null; then
  echo "test CA: cannot make a private mount namespace (unshare -m needs root); skipped" >&2
  exit 77
fi
folder=$(mktemp -d "${TMPDIR:-/tmp}/kl-test-ca-XXXXXX")
trap 'rm -rf "$folder"' EXIT
make_authority() {  # name
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Test authority $1" \
    -keyout "$folder/$1-ca.key" -out "$folder/$1-ca.pem" 2>/dev/null
}
make_server() {  # name authority
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$folder/$1.key" \
    -out "$folder/$1.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$folder/san.ext"
  openssl x509 -req -in "$folder/$1.csr" -CA "$folder/$2-ca.pem" -CAkey "$folder/$2-ca.key" \
    -CAcreateserial -days 2 -extfile "$folder/san.ext" -out "$folder/$1.pem" 2>/dev/null
}
make_authority test
make_authority stranger
make_server server test
make_server stranger stranger
cp "$folder/test-ca.pem" "$folder/ca.pem"
cat "$bundle" "$folder/test-ca.pem" >"$folder/bundle.crt"
status=0
unshare -m --propagation private sh -c '
  mount --bind "$1/bundle.crt" "$2" || { echo "test CA: cannot mount the bundle; skipped" >&2; exit 77; }
  folder=$1
  shift 2
  KL_TEST_TLS=$folder exec "$@"
' test-ca "$folder" "$bundle" "$@" || status=$?
exit $status
