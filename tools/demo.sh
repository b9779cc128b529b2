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

run -v
run hello world
