#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (clang, ASan, UBSan), runs each over its
# committed corpus, then fuzzes each for FUZZ_SECONDS (default 60) from a
# scratch copy of that corpus. Prints the executions per target. A finding
# stops the script with the crashing input under build/fuzz/findings/.
set -eu
cd "$(dirname "$0")/.."

sh tools/deps.sh clang libclang-rt-14-dev cmake ninja-build pkg-config libwolfssl-dev libcli11-dev nlohmann-json3-dev openssl libssl-dev libsqlite3-dev libpq-dev libcpp-httplib-dev libboost-dev
cmake --workflow --preset fuzz

seconds=${FUZZ_SECONDS:-60}
work=build/fuzz/run
findings=build/fuzz/findings
mkdir -p "$findings"
for corpus in fuzz/corpus/fuzz_*; do
    target=$(basename "$corpus")
    rm -rf "${work:?}/$target"
    mkdir -p "$work/$target"
    cp "$corpus"/* "$work/$target"/
    log="$work/$target.log"
    if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="$findings/$target-" "$work/$target" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "fuzz: $target found a failure; input in $findings/" >&2
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $target: $runs executions in ${seconds}s, no finding"
done
