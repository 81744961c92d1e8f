#!/usr/bin/env bash
# Writes seed inputs for minisign_fuzz and access_list_fuzz: a key and signatures made by the
# minisign command, and a few lists in both record forms.
# Usage: fuzz/signature_seeds.sh <minisign seed folder> <list seed folder>
set -euo pipefail
keys="$1"
lists="$2"
mkdir -p "$keys" "$lists"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat >"$lists/object.json" <<'LIST'
{"points": [
  {"name": "Frankfurt", "url": "https://fra.example", "region": "EU"},
  {"name": "Local", "url": "http://127.0.0.1:8080", "region": null},
  {"name": "Again", "url": "https://FRA.example:443/"}
]}
LIST
printf '\xef\xbb\xbf[[["A", "https://a.example"], ["B", "http://[::1]:9", " US "]]]' >"$lists/array.json"
printf '{"x": [1, {"y": null}], "points": [], "z": true}' >"$lists/ignored.json"

minisign -G -W -p "$work/pub" -s "$work/sec" </dev/null >/dev/null
cp "$work/pub" "$keys/pub"
minisign -S -s "$work/sec" -m "$lists/object.json" -x "$keys/prehashed.sig" </dev/null >/dev/null
minisign -S -l -s "$work/sec" -m "$lists/object.json" -x "$keys/legacy.sig" -t "file:list" \
  </dev/null >/dev/null
# The whole check's layout: bytes, NUL, signature text, NUL, key text.
{
  cat "$lists/object.json"
  printf '\0'
  base64 -w0 "$keys/prehashed.sig"
  printf '\0'
  base64 -w0 "$work/pub"
} >"$keys/check"
