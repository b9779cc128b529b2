#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds what the verifier's benchmark measures and runs it
# (bench/verifier.py): checks a second at 1, 8 and 64 clients on SQLite and
# PostgreSQL beside each engine's floor, and the store's size with 10^6
# units. Writes build/bench/verifier-LIBRARY.md; options go to verifier.py
# (--units 0 leaves out the size, which takes a quarter of an hour).
set -eu
cd "$(dirname "$0")/.."
sh tools/deps.sh wrk postgresql-15 postgresql-client-15 cmake ninja-build g++ pkg-config libboost-dev \
    libsqlite3-dev libpq-dev libssl-dev libwolfssl-dev libcli11-dev nlohmann-json3-dev libcpp-httplib-dev python3
cmake --preset release >/dev/null
cmake --build --preset release --target keyresp keyresp-admin keyresp-verifier keyresp_verifier_bench >/dev/null
python3 bench/verifier.py "$@"
