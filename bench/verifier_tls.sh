#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds what the TLS benchmark measures and runs it (bench/verifier_tls.py):
# checks a second through the shipped nginx site beside plain HTTP, and new
# TLS connections a second beside openssl's own server. Options go to
# verifier_tls.py; writes build/bench/verifier-tls.md.
set -eu
cd "$(dirname "$0")/.."
sh tools/deps.sh wrk nginx openssl cmake ninja-build g++ pkg-config libboost-dev libsqlite3-dev libpq-dev \
    libssl-dev libwolfssl-dev libcli11-dev nlohmann-json3-dev libcpp-httplib-dev python3
cmake --preset release >/dev/null
cmake --build --preset release --target keyresp keyresp-admin keyresp-verifier keyresp_verifier_bench >/dev/null
python3 bench/verifier_tls.py "$@"
