#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Installs what is missing, then builds and runs the tests.
#
#   sh tools/test.sh           the whole suite, what CI runs: the
#       release build (load test included), the AddressSanitizer +
#       UndefinedBehaviorSanitizer build, the demo, the Debian packages
#       (lintian; as root installed, used and purged, and the service
#       under systemd in a container), the commands of the
#       README and docs/, the end-to-end tests under
#       valgrind, the fuzz targets (corpus, then FUZZ_SECONDS each), and the
#       device builds, whose end-to-end tests are the release build's: the
#       MIPS32 release 1 binary under qemu-mipsel's 4Kc and 24Kc models
#       (smoke runs on 74Kf and M14Kc), a build tuned for the 24Kc under that
#       model, both again inside a booted MIPS Linux (qemu's Malta board),
#       and the same profile for this machine; then a second device
#       build, compared byte for byte (binary, bill of
#       materials, release archive), and the source bundle
#   sh tools/test.sh --quick   the loop while working: the release build
#       with its unit and end-to-end tests, without the load test, the
#       sanitizers, fuzzing, memcheck or the device (a few minutes)
#
# Each phase prints its wall time as it ends, and the run ends with a table
# of them all (also in build/phases/phases.tsv). What only waits or needs a
# core of its own runs beside the foreground, behind it in priority: the
# device's sysroots and the guest's kernel from the start, the service
# under systemd from the packages' install on.
set -eu
cd "$(dirname "$0")/.."

case "${1:-}" in
"") quick=no ;;
--quick) quick=yes ;;
*) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

. tools/phases.sh
phases_begin build/phases

# The store's tests start PostgreSQL servers of their own, below this run's
# folder, and stop them when they end; one that a crashed test left behind
# is stopped here, and the folder goes.
KEYRESP_PG_PARENT=$(mktemp -d /tmp/keyresp-run-XXXXXX)
chmod 711 "$KEYRESP_PG_PARENT"  # the servers run as postgres when this runs as root
export KEYRESP_PG_PARENT
stop_test_servers() {
    # A Patroni cluster's etcd, Patroni and PostgreSQL processes all name
    # its folder on their command lines.
    pkill -9 -f "$KEYRESP_PG_PARENT/keyresp-patroni-" 2>/dev/null || true
    # Its nodes' network namespaces and their switch, as its folder lists them.
    for network in "$KEYRESP_PG_PARENT"/keyresp-patroni-*/network; do
        [ -f "$network" ] || continue
        while read -r kind name; do
            case $kind in
            netns) ip netns delete "$name" 2>/dev/null || true ;;
            link) ip link delete "$name" 2>/dev/null || true ;;
            esac
        done <"$network"
    done
    # What a crashed TLS test left behind, and only that (a suite running
    # beside this one keeps its own): an nginx of a test's temporary
    # folder whose test is gone (its master then belongs to init), and a
    # firewall test's namespace, named after a test process that is gone.
    ps -eo pid=,ppid=,args= | awk '$2 == 1 && $3 == "nginx:" && $4 == "master" && index($0, "-p /tmp/keyresp-test-") {print $1}' |
        while read -r pid; do kill "$pid" 2>/dev/null || true; done
    for ns in $(ip netns list 2>/dev/null | awk '/^krtls[0-9]+/ {print $1}'); do
        [ -d "/proc/${ns#krtls}" ] || ip netns delete "$ns" 2>/dev/null || true
    done
    for data in "$KEYRESP_PG_PARENT"/keyresp-pg-*/data; do
        [ -f "$data/postmaster.pid" ] || continue
        bin=${KEYRESP_PG_BINDIR:-$(ls -d /usr/lib/postgresql/*/bin | tail -n 1)}
        if [ "$(id -u)" -eq 0 ]; then
            runuser -u postgres -- "$bin/pg_ctl" -D "$data" -m immediate stop >/dev/null 2>&1 || true
        else
            "$bin/pg_ctl" -D "$data" -m immediate stop >/dev/null 2>&1 || true
        fi
    done
    rm -rf "$KEYRESP_PG_PARENT"
}
finish() {
    status=$?
    phases_stop
    stop_test_servers
    phases_table
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

# The host's builds compile through ccache (its cache beside the sysroots,
# in ~/.cache/ccache), with paths taken relative to the tree: a later run,
# from any clone, compiles only what changed. The device's builds, whose
# bytes the reproducibility check compares, compile for themselves.
with_ccache() (
    if command -v ccache >/dev/null 2>&1; then
        CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$PWD
        # Builds with debug information (ASan, fuzz) would otherwise hash
        # the build folder, which differs from clone to clone; what it
        # costs is that folder's name in the debug information.
        CCACHE_NOHASHDIR=1
        # Named, as the package build runs with a HOME of its own.
        CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}
        export CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_DIR
    fi
    "$@"
)

release_tests() {
    cmake --preset release
    cmake --build --preset release
    ctest --preset release -LE load
}
if [ "$quick" = yes ]; then
    quick_packages() {
        sh tools/deps.sh
        sh tools/deps.sh ccache
    }
    phase deps quick_packages
    phase release with_ccache release_tests
    exit 0
fi

# Everything the suite installs, in two goes: first what the device's
# sysroots and the guest's kernel are built with, so that they can start,
# then the rest while they build. Each script still asks for its own, so
# that it runs alone too.
device_packages() {
    sh cross/sysroot/apt-sources.sh
    sh tools/deps.sh ccache cmake ninja-build python3 dpkg-dev file xz-utils flex bison bc make gcc \
        gcc-mipsel-linux-gnu g++-mipsel-linux-gnu binutils-mipsel-linux-gnu gcc-12-source linux-source-6.1 \
        musl-tools musl-dev qemu-user qemu-system-mips
}
suite_packages() {
    sh tools/deps.sh
    sh tools/deps.sh reuse valgrind clang libclang-rt-14-dev openssh-client \
        debhelper lintian fakeroot rsync pkgconf adduser systemd debootstrap systemd-container
}
phase deps-device device_packages

# What only the device's phases need, built beside the host's phases, which
# leave cores idle while they wait on servers, disks and fsync: the
# sysroots with the guest's Debian programs, and the guest's kernel.
sysroots() {
    sh cross/build-device.sh --sysroot-only
    sh cross/build-device.sh --arch 24kc --sysroot-only
    sh cross/build-device.sh --host --sysroot-only
    python3 cross/guest/ssh_probe.py --fetch-only
}
phase_bg sysroots sysroots
phase_bg kernel sh cross/guest/build-kernel.sh
phase deps suite_packages

# Every file says under which license it stands.
phase reuse reuse lint
# The API document under Redocly's recommended rules.
phase openapi-lint sh tools/openapi-lint.sh
phase release with_ccache cmake --workflow --preset release
phase asan with_ccache cmake --workflow --preset asan
# The README's first command, with port 8460 held by another server.
phase demo sh tests/demo/port_taken_test.sh
# The Debian packages of the host tools: built, lintian-clean, and as root
# installed, run through one check and purged again.
phase package with_ccache sh tools/package.sh build/deb
if [ "$(id -u)" -eq 0 ]; then
    phase package-install sh tests/package/install_test.sh
    # The build before this release's packages, which the systemd test
    # installs first and upgrades from.
    phase package-previous with_ccache sh tools/previous-build.sh --packages build/deb-previous
    # The unit under a booted systemd, in a container of its own; it takes
    # port 8460, which nothing uses again until it is awaited.
    phase_bg package-systemd sh tests/package/systemd_test.sh
else
    echo "test.sh: not root: the packages were built and checked, not installed" >&2
fi
phase memcheck sh tools/memcheck.sh build/release
phase fuzz with_ccache sh tools/fuzz.sh
phase_wait sysroots

export KEYRESP_E2E_FROM="$PWD/build/release"
device() {
    sh cross/build-device.sh build/device
    ctest --test-dir build/device --output-on-failure --no-tests=error -j "$(nproc)"
}
device_24kc() {
    sh cross/build-device.sh --arch 24kc build/device-24kc
    ctest --test-dir build/device-24kc --output-on-failure --no-tests=error -j "$(nproc)"
}
device_host() {
    sh cross/build-device.sh --host build/device-host
    ctest --test-dir build/device-host --output-on-failure --no-tests=error -j "$(nproc)"
}
phase device device
phase device-24kc device_24kc
phase device-host device_host

# The same sources give the same device binary, debug file, bill of
# materials and release archive from another build folder.
reproducible() {
    unset KEYRESP_E2E_FROM
    sh cross/build-device.sh build/device-again >/dev/null
    for f in keyresp keyresp.debug keyresp.spdx.json; do
        cmp "build/device/$f" "build/device-again/$f"
    done
    a=$(sh cross/release.sh build/device build/release-archive/1)
    b=$(sh cross/release.sh build/device-again build/release-archive/2)
    cmp "$a" "$b"
    echo "device binary: $(wc -c <build/device/keyresp) bytes; it, its SBOM and $(basename "$a") are reproducible"
}
phase reproducible reproducible

# The corresponding source of that build, as a maker hands it over.
phase source-bundle sh cross/source-bundle.sh build/device build/source-bundle

# The same binaries in a booted MIPS Linux, whose kernel answers every
# system call.
phase_wait kernel
phase guest sh cross/guest/test.sh build/device build/device-24kc build/release

[ "$(id -u)" -ne 0 ] || phase_wait package-systemd
# Every command block of the README and docs/ is run, here or by a script
# above, or says why it cannot be.
phase doc-commands python3 tools/doc-commands.py
