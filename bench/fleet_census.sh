#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds what the fleet census benchmark measures and runs it
# (bench/fleet_census.py): a scrape of the fleet's gauges at 10^7 units
# beside /healthz, the background walk's cost, keyresp-admin units over
# the whole store. Writes build/bench/fleet_census.md; options go to
# fleet_census.py.
set -eu
cd "$(dirname "$0")/.."
sh tools/deps.sh postgresql-15 postgresql-client-15 cmake ninja-build g++ pkg-config libboost-dev \
    libsqlite3-dev libpq-dev libssl-dev libcli11-dev nlohmann-json3-dev python3
cmake --preset release >/dev/null
cmake --build --preset release --target keyresp-admin keyresp-verifier >/dev/null
python3 bench/fleet_census.py "$@"
