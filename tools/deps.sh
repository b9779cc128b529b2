#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Installs Debian packages, asking apt only for what is missing: the ones
# named as arguments; with --build those that building the programs needs
# (compilers and libraries, no server: what tools/demo.sh uses); by default
# those that building and testing keyresp on this machine need, servers
# included (PostgreSQL, Patroni, etcd, nginx, Prometheus, SoftHSM2).
set -eu

BUILD="cmake ninja-build g++ pkg-config libwolfssl-dev libcli11-dev nlohmann-json3-dev openssl coreutils
    libssl-dev libsqlite3-dev libpq-dev libp11-kit-dev libboost-dev libsystemd-dev python3 curl"
PACKAGES="$BUILD libgtest-dev softhsm2 postgresql-15 libcpp-httplib-dev patroni pgbackrest
    etcd-server etcd-client iproute2 nginx testssl.sh nftables
    python3-yaml python3-jsonschema openapi-specification prometheus prometheus-postgres-exporter shellcheck pmccabe"
if [ "${1:-}" = --build ]; then
    PACKAGES=$BUILD
elif [ $# -gt 0 ]; then
    PACKAGES="$*"
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

echo "installing:$missing" >&2
if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
else
    echo "deps.sh: missing packages:$missing (run as root to install them)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Packages with a server (PostgreSQL, etcd, Prometheus) would start it on
# installing: the tests start their own, so nothing is started now.
policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    trap '$SUDO rm -f "$policy"' EXIT
fi
# Lists fetched within the hour are used as they are: a run that installs
# in several steps asks the mirror once, and an update never rewrites the
# lists under an `apt-get source` that another step runs meanwhile.
if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 2>/dev/null | head -n 1)" ]; then
    $SUDO apt-get update -q >&2
fi
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing >&2
