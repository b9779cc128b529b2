#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds what the token benchmark measures and runs it (bench/key_custody.py):
# the verifier on the fleet key file and on a SoftHSM2 token, side by side.
# Writes build/bench/key_custody.md; options go to key_custody.py.
set -eu
cd "$(dirname "$0")/.."
sh tools/deps.sh wrk softhsm2 postgresql-15 postgresql-client-15 cmake ninja-build g++ pkg-config libboost-dev \
    libsqlite3-dev libpq-dev libp11-kit-dev libssl-dev libwolfssl-dev libcli11-dev nlohmann-json3-dev python3
cmake --preset release >/dev/null
cmake --build --preset release --target keyresp keyresp-admin keyresp-verifier keyresp_verifier_bench >/dev/null
python3 bench/key_custody.py "$@"
