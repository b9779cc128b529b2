#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Runs the end-to-end tests of a built tree (default build/release) with
# every keyresp process under valgrind memcheck. Any memory error, and any
# leak but the wolfCrypt key that f3 keeps until exit (tests/valgrind.supp),
# makes that keyresp exit 99 and its test fail.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/release}
sh tools/deps.sh valgrind

export KEYRESP_WRAPPER="valgrind --quiet --error-exitcode=99 --leak-check=full \
--show-leak-kinds=all --errors-for-leak-kinds=all --suppressions=$PWD/tests/valgrind.supp"

# valgrind runs a program on one core: each test program is cut into as
# many shards as there are cores (GoogleTest's sharding), run at once.
jobs=${MEMCHECK_JOBS:-$(nproc 2>/dev/null || echo 2)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
sharded() {  # PROGRAM [ARGS...]
    i=0
    pids=""
    while [ "$i" -lt "$jobs" ]; do
        GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i "$@" >"$logs/$i" 2>&1 &
        pids="$pids $!"
        i=$((i + 1))
    done
    failed=0
    for pid in $pids; do
        wait "$pid" || failed=1
    done
    cat "$logs"/*
    [ "$failed" -eq 0 ] || { echo "memcheck: $1 failed" >&2; exit 1; }
}
# Under valgrind argv[0] is the program's path, so the tests that pass
# another one are left out.
sharded "$build/tests/keyresp_e2e_tests" --gtest_brief=1 \
    --gtest_filter='-CliE2e.ProgramPathIsEchoedAsGiven:CliE2e.OnlyTheProgramPath:Responder.SmallAddressSpaceIsEnoughForTheLargestFile'
sharded "$build/tests/keyresp_f3_e2e_tests" --gtest_brief=1
echo "memcheck: no memory error, no leak"
