#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds what the generations benchmark measures and runs it
# (bench/verifier_generations.py): checks a second with one generation of
# the fleet key loaded and with three, on SQLite and on PostgreSQL. Options
# go to verifier_generations.py; writes build/bench/verifier-generations.md.
set -eu
cd "$(dirname "$0")/.."
sh tools/deps.sh wrk postgresql cmake ninja-build g++ pkg-config libboost-dev libsqlite3-dev libpq-dev \
    libssl-dev libwolfssl-dev libcli11-dev nlohmann-json3-dev libcpp-httplib-dev python3
cmake --preset release >/dev/null
cmake --build --preset release --target keyresp keyresp-admin keyresp-verifier keyresp_verifier_bench >/dev/null
python3 bench/verifier_generations.py "$@"
