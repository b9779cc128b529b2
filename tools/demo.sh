#!/bin/sh
# Installs what is missing, builds keyresp and runs it on a small example.
set -eu
cd "$(dirname "$0")/.."

sh tools/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
bin=build/release/keyresp

run() {
    printf '$ keyresp'
    printf ' %s' "$@"
    printf '\n'
    status=0
    "$bin" "$@" || status=$?
    printf '\n[exit status %d]\n\n' "$status"
}

# A small key-record file: 1024 records of 10 random bytes each.
demo=build/demo
mkdir -p "$demo"
head -c 10240 /dev/urandom >"$demo/keys.bin"

run -v
run f2 "$demo/keys.bin" 0
run f1 "$demo/keys.bin" Y2hhbGxlbmdl 0 AAECAwQFBgcICQoL
run f1 "$demo/keys.bin" Y2hhbGxlbmdl
head -c 10230 "$demo/keys.bin" >"$demo/short.bin"
run f2 "$demo/short.bin"

# A signature in the one form f3 takes: PKCS#1 v1.5 type 1 around the bare
# SHA-256 digest, made with the published test key this build trusts.
message="unlock door 7"
sig=$(printf '%s' "$message" | openssl dgst -sha256 -binary |
      openssl pkeyutl -sign -inkey tests/keys/test-only-signing-key.pem | base64 -w0)
run f3 "$sig" "$message"
run f3 "$sig" "unlock door 8"
