#!/usr/bin/env bash
# Makes the keys of one updater test run in DIR: an unencrypted minisign key
# pair (minisign.key, minisign.pub, and pubkey.b64: the public key file in
# base64, the updater's form of the key) and a self-signed TLS certificate for
# 127.0.0.1 (cert.pem, key.pem) that only the test's own settings trust.
#   app/testing/updates/make-test-keys.sh DIR
set -euo pipefail
dir="$1"
mkdir -p "$dir"
minisign -G -W -f -p "$dir/minisign.pub" -s "$dir/minisign.key" >/dev/null
base64 -w0 "$dir/minisign.pub" >"$dir/pubkey.b64"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
