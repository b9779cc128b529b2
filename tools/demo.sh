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
