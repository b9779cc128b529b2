#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Installs what building needs and is missing (compilers and libraries, no
# server), builds keyresp and plays a small fleet through it: a fleet key,
# two units in a SQLite store, keyresp-verifier on a loopback port of its
# own, a unit answering with keyresp, a replay and a clone refused. Then the
# device's other commands. One line a step; the files stay in build/demo.
set -eu
cd "$(dirname "$0")/.."

sh tools/deps.sh --build
cmake --preset demo >/dev/null
cmake --build --preset demo >/dev/null
keys=$PWD/tests/keys
PATH=$PWD/build/demo-bin:$PATH
rm -rf build/demo
mkdir -p build/demo
cd build/demo

n=0
step() {
    n=$((n + 1))
    printf '%2d. %s\n' "$n" "$*"
}
# One field of a JSON object on standard input.
field() {
    python3 -c 'import json, sys; v = json.load(sys.stdin).get(sys.argv[1]); print("" if v is None else str(v).lower() if isinstance(v, bool) else v)' "$1"
}
# The story is also a test (CI runs it): a step that goes otherwise stops it.
expect() {  # WHAT WANTED GOT
    [ "$2" = "$3" ] || { echo "demo: $1: expected $2, got $3" >&2; exit 1; }
}
verifier=""
trap '[ -z "$verifier" ] || kill "$verifier" 2>/dev/null || true' EXIT

echo "A fleet, on the checking side's embedded defaults (a SQLite file, loopback):"
keyresp-admin fleet-key fleet.key
step "The fleet key is made: fleet.key, 32 random bytes that only the checking side holds (mode 0600, never printed)."
keyresp-admin provision --store sqlite:fleet.db --fleet-key fleet.key --serial SN-1 --count 1024 sn1.bin >/dev/null
keyresp-admin provision --store sqlite:fleet.db --fleet-key fleet.key --serial SN-2 --count 1024 sn2.bin >/dev/null
step "Two units are provisioned into the store fleet.db: SN-1 and SN-2, each a key-record file of 1,024 records derived from the fleet key (sn1.bin, sn2.bin)."
token=$(keyresp-admin token --store sqlite:fleet.db --name backend --role check)
admin_token=$(keyresp-admin token --store sqlite:fleet.db --name ops --role admin)
step "Two bearer tokens are made, \"backend\" to check answers and \"ops\" to read units; the store keeps only their hashes."
# Port 0: the system gives it a free one, which no other process can hold,
# and its log says which. Whatever already listens on 8460 (an installed
# service) is never asked.
keyresp-verifier --store sqlite:fleet.db --fleet-key fleet.key --listen 127.0.0.1:0 2>verifier.log &
verifier=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^keyresp-verifier: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' verifier.log)
    [ -n "$port" ] && break
    kill -0 "$verifier" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$port" ]; then
    cat verifier.log >&2
    echo "demo: the verifier did not start: its log (build/demo/verifier.log, above) says why" >&2
    exit 1
fi
base=http://127.0.0.1:$port
curl -fs "$base/healthz" >/dev/null || { cat verifier.log >&2; echo "demo: the verifier on $base does not answer" >&2; exit 1; }
step "keyresp-verifier serves the store on $base, a free loopback port (its log: build/demo/verifier.log)."

post() {  # TOKEN PATH BODY
    curl -s -H "Authorization: Bearer $1" -d "$3" "$base$2"
}
challenge=$(post "$token" /v1/challenges '{"unit": "SN-1"}')
id=$(printf '%s' "$challenge" | field challenge_id)
c=$(printf '%s' "$challenge" | field challenge)
i=$(printf '%s' "$challenge" | field index)
step "The backend asks a challenge for SN-1: challenge $c, to be answered from record $i."
answer=$(keyresp f1 sn1.bin "$c" "$i" | grep f1rsp:)
step "SN-1 answers with keyresp f1 sn1.bin $c $i: $answer"
check() {  # CHALLENGE_ID ANSWER
    post "$token" /v1/checks "{\"challenge_id\": \"$1\", \"answer\": \"$2\"}"
}
verdict=$(check "$id" "$answer")
expect "the first answer" valid "$(printf '%s' "$verdict" | field verdict)"
step "The verifier judges it $(printf '%s' "$verdict" | field verdict): unit $(printf '%s' "$verdict" | field unit), record $(printf '%s' "$verdict" | field index); the challenge is used and the record spent."
verdict=$(check "$id" "$answer" | field verdict)
expect "the replay" challenge_used "$verdict"
step "The same answer sent again: $verdict. A replayed answer is worth nothing."

# Whoever copied SN-1's file holds record 0 too; the store knows that
# record has answered.
cp sn1.bin clone.bin
challenge=$(post "$token" /v1/challenges '{}')
id=$(printf '%s' "$challenge" | field challenge_id)
c=$(printf '%s' "$challenge" | field challenge)
answer=$(keyresp f1 clone.bin "$c" 0 | grep f1rsp:)
verdict=$(check "$id" "$answer")
expect "the clone" record_spent "$(printf '%s' "$verdict" | field verdict)"
step "A clone of SN-1's file answers a new challenge from record 0: refused, $(printf '%s' "$verdict" | field verdict): record $(printf '%s' "$verdict" | field index) of unit $(printf '%s' "$verdict" | field unit) has answered before."
unit=$(curl -s -H "Authorization: Bearer $admin_token" "$base/v1/units/SN-1")
step "SN-1's status: $(printf '%s' "$unit" | field records_left) of $(printf '%s' "$unit" | field records) records left, $(printf '%s' "$unit" | field failures) wrong answers in a row, locked: $(printf '%s' "$unit" | field locked)."
kill -TERM "$verifier"
status=0
wait "$verifier" || status=$?
verifier=""
expect "the verifier's exit status" 0 "$status"
step "The verifier is stopped with SIGTERM (exit status $status); the store keeps every verdict."

echo
echo "The device's other commands:"
words=$(keyresp f2 sn1.bin 5 | grep f2rsp:)
step "keyresp f2 sn1.bin 5 reads out record 5 whole, crc_seed included: $words"
message="unlock door 7"
sig=$(keyresp-admin sign --key "$keys/test-only-signing-key.pem" "$message")
ok=$(keyresp f3 "$sig" "$message" | grep f3rsp:)
changed=$(keyresp f3 "$sig" "unlock door 8" | grep f3rsp:)
expect "f3 on the signed message" f3rsp:ok "$ok"
expect "f3 on a changed message" f3rsp:failed "$changed"
step "keyresp f3 checks a signature with its built-in key: \"$message\" $ok, \"unlock door 8\" $changed."
status=0
keyresp-admin probe --records sn2.bin --signing-key "$keys/test-only-signing-key.pem" -- keyresp >probe.txt || status=$?
expect "the probe of a build with the test key" 1 "$status"
step "keyresp-admin probe checks the whole program against sn2.bin: exit status $status, as this build carries the published test key (build/demo/probe.txt says so)."
