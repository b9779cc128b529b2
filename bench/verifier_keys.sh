#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds what the key benchmark measures and runs it (bench/verifier_keys.py):
# checks a second with and without an Idempotency-Key, on SQLite and on
# PostgreSQL. Options go to verifier_keys.py; writes
# build/bench/verifier-keys.md.
set -eu
cd "$(dirname "$0")/.."
sh tools/deps.sh wrk postgresql cmake ninja-build g++ pkg-config libboost-dev libsqlite3-dev libpq-dev \
    libssl-dev libwolfssl-dev libcli11-dev nlohmann-json3-dev libcpp-httplib-dev python3
cmake --preset release >/dev/null
cmake --build --preset release --target keyresp keyresp-admin keyresp-verifier keyresp_verifier_bench >/dev/null
python3 bench/verifier_keys.py "$@"
