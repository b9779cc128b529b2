#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# No function of the checking side (its sources, not their tests) is longer
# than 85 lines, as pmccabe counts them: a longer one is split into named
# steps. Prints each one that is, and fails.
#
#   sh tools/function-length.sh
set -eu
cd "$(dirname "$0")/.."
limit=85
found=$(for f in src/store/*.cpp src/verifier/*.cpp src/admin/*.cpp src/fleet/*.cpp src/custody/*.cpp \
    src/access/*.cpp src/files/*.cpp src/about/*.cpp; do
    case $f in *_test.cpp) continue ;; esac
    pmccabe "$f"
done | awk -v limit="$limit" '$5 > limit {print $5 " lines: " $6 " " $7}')
if [ -n "$found" ]; then
    echo "function-length: longer than $limit lines:" >&2
    echo "$found" >&2
    exit 1
fi
echo "function-length: every function of the checking side within $limit lines"
