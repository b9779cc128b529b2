#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Installs what is missing, builds keyresp and runs it on a small example.
set -eu
cd "$(dirname "$0")/.."

sh tools/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target keyresp keyresp-admin >/dev/null
bin=build/release/keyresp

admin=build/release/keyresp-admin

run() {
    printf '$ keyresp'
    printf ' %s' "$@"
    printf '\n'
    status=0
    "$bin" "$@" || status=$?
    printf '\n[exit status %d]\n\n' "$status"
}

say() {
    printf '$ keyresp-admin'
    printf ' %s' "$@"
    printf '\n'
    status=0
    "$admin" "$@" || status=$?
    printf '[exit status %d]\n\n' "$status"
}

run -v

# The checking side provisions a key-record file and sends a challenge; the
# device answers with f1; the checking side checks the answer.
demo=build/demo
mkdir -p "$demo"
say gen-records --count 1024 --force "$demo/keys.bin"
challenge=$("$admin" challenge)
echo "challenge: $challenge"
echo
printf '$ keyresp f1 %s %s\n' "$demo/keys.bin" "$challenge"
out=$("$bin" f1 "$demo/keys.bin" "$challenge")
printf '%s\n\n' "$out"
answer=$(printf '%s\n' "$out" | grep f1rsp:)
say check-f1 "$demo/keys.bin" "$challenge" "$answer"
say check-f1 "$demo/keys.bin" Y2hhbmdlZA== "$answer"

# f2 reads out a record; a file one record short is refused.
run f2 "$demo/keys.bin" 0
head -c 10230 "$demo/keys.bin" >"$demo/short.bin"
run f2 "$demo/short.bin"

# The checking side signs a message with the private half of the key built
# into keyresp (here the published test key); the device checks it with f3.
message="unlock door 7"
sig=$("$admin" sign --key tests/keys/test-only-signing-key.pem "$message")
run f3 "$sig" "$message"
run f3 "$sig" "unlock door 8"
say verify --key tests/keys/test-only-verify-key.pem "$sig" "$message"

# The whole unit checked at once, as a factory line would: this build carries
# the published test key, so the probe fails with its alarm (exit status 1).
say probe --records "$demo/keys.bin" --signing-key tests/keys/test-only-signing-key.pem -- "$bin"
