#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds what the changes file's benchmark measures and runs it
# (bench/changes_file.py): bytes a line of each kind of change, a
# 10^7-unit fleet's year of them, and what reading, fencing over and
# compacting a file of that many lines costs. Writes
# build/bench/changes_file.md; options go to changes_file.py.
set -eu
cd "$(dirname "$0")/.."
sh tools/deps.sh cmake ninja-build g++ pkg-config libboost-dev libsqlite3-dev libpq-dev libssl-dev libcli11-dev \
    nlohmann-json3-dev sqlite3 python3
cmake --preset release >/dev/null
cmake --build --preset release --target keyresp-admin keyresp_verifier_bench >/dev/null
python3 bench/changes_file.py "$@"
