#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (clang, ASan, UBSan), runs each over its
# committed corpus, then fuzzes each for FUZZ_SECONDS (default 60) from a
# scratch copy of that corpus, as many targets at once as there are cores
# (FUZZ_JOBS). Prints the executions per target. A finding fails the
# script with the crashing input under build/fuzz/findings/.
set -eu
cd "$(dirname "$0")/.."

sh tools/deps.sh clang libclang-rt-14-dev cmake ninja-build pkg-config libwolfssl-dev libcli11-dev nlohmann-json3-dev openssl libssl-dev libsqlite3-dev libpq-dev libcpp-httplib-dev libboost-dev
cmake --workflow --preset fuzz

seconds=${FUZZ_SECONDS:-60}
# A fuzzer keeps one core busy: as many run at once as there are cores.
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
work=build/fuzz/run
findings=build/fuzz/findings
mkdir -p "$findings"

# Fuzzes one target; its verdict goes to $work/TARGET.status.
fuzz_one() {
    target=$1
    rm -rf "${work:?}/$target"
    mkdir -p "$work/$target"
    cp "fuzz/corpus/$target"/* "$work/$target"/
    status=0
    dict=""
    if [ -f "fuzz/$target.dict" ]; then dict="-dict=fuzz/$target.dict"; fi
    "build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 $dict \
        -artifact_prefix="$findings/$target-" "$work/$target" >"$work/$target.log" 2>&1 || status=$?
    echo "$status" >"$work/$target.status"
}

# Every target fuzzes for the same time: batches of $jobs keep the cores busy.
targets=$(cd fuzz/corpus && ls -d fuzz_*)
running=0
for target in $targets; do
    fuzz_one "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait
        running=0
    fi
done
wait
failed=""
for target in $targets; do
    if [ "$(cat "$work/$target.status")" -ne 0 ]; then
        tail -n 40 "$work/$target.log" >&2
        echo "fuzz: $target found a failure; input in $findings/" >&2
        failed="$failed $target"
        continue
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
    echo "fuzz: $target: $runs executions in ${seconds}s, no finding"
done
[ -z "$failed" ]
