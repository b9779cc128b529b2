#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds what the benchmark measures and runs it: the device profile for this
# machine (with the floor, an empty main linked the same way), the ordinary
# Debian build, and the mipsel device binaries (MIPS32 release 1, and tuned
# for the 24Kc) with their own floors, for their size and their instruction
# counts under qemu-mipsel, and the whole request in a booted MIPS guest
# (bench/guest_cost.py). Writes build/bench/results.md, guest_cost.md and
# results.png.
set -eu
cd "$(dirname "$0")/.."
sh tools/deps.sh cmake ninja-build g++ pkg-config libwolfssl-dev libcli11-dev nlohmann-json3-dev openssl python3 \
    valgrind gnuplot-nox qemu-system-mips
cmake --preset release >/dev/null
cmake --build --preset release --target keyresp keyresp-admin >/dev/null
sh cross/build-device.sh --host build/bench/device-host >/dev/null
cmake --build build/bench/device-host --target keyresp_floor keyresp_peak_rss >/dev/null
sh cross/build-device.sh build/device >/dev/null
cmake --build build/device --target keyresp_floor >/dev/null
sh cross/build-device.sh --arch 24kc build/device-24kc >/dev/null
cmake --build build/device-24kc --target keyresp_floor >/dev/null
# The whole request in the booted guest, kernel included (builds the guest's
# kernel the first time, a few minutes).
python3 bench/guest_cost.py >/dev/null
python3 bench/run.py "$@"
