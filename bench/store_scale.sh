#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds what the store's scale benchmark measures and runs it
# (bench/store_scale.py): provisioning rates beside each engine's bulk
# insert, bytes a unit and check latency with 10^3 and 10^7 units. Writes
# build/bench/store_scale.md; options go to store_scale.py (the 10^7 units
# take the better part of an hour on two cores).
set -eu
cd "$(dirname "$0")/.."
sh tools/deps.sh wrk postgresql-15 postgresql-client-15 cmake ninja-build g++ pkg-config libboost-dev \
    libsqlite3-dev libpq-dev libssl-dev libcli11-dev nlohmann-json3-dev python3
cmake --preset release >/dev/null
cmake --build --preset release --target keyresp-admin keyresp-verifier keyresp_verifier_bench >/dev/null
python3 bench/store_scale.py "$@"
