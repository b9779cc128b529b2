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
# Under valgrind argv[0] is the program's path, so the tests that pass
# another one are left out.
"$build/tests/keyresp_e2e_tests" --gtest_brief=1 \
    --gtest_filter='-CliE2e.ProgramPathIsEchoedAsGiven:CliE2e.OnlyTheProgramPath:Responder.SmallAddressSpaceIsEnoughForTheLargestFile'
"$build/tests/keyresp_f3_e2e_tests" --gtest_brief=1
echo "memcheck: no memory error, no leak"
