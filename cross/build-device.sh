#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds the device's keyresp: static, stripped, musl, soft float, for
# 32-bit little-endian MIPS. Prints the path of the binary as its last line.
#
#   cross/build-device.sh OUTDIR               for the device: MIPS32 release 1,
#                                              which every MIPS32 core runs
#   cross/build-device.sh --arch ARCH OUTDIR   tuned: -march=ARCH (24kc, 74kc,
#                                              1004kc, mips32r2, ...)
#   cross/build-device.sh --host OUTDIR        the same profile for this machine
#   cross/build-device.sh [--host | --arch ARCH] --sysroot-only
#                                              only the sysroot, ahead of
#                                              the build that needs it
#
# The sysroot (musl, wolfCrypt, soft-float and integer helpers) is built once
# into $KEYRESP_SYSROOT, by default ~/.cache/keyresp/sysroot-mipsel-ARCH (or
# sysroot-host), outside the source tree. Set KEYRESP_E2E_FROM to a host
# build folder to register its end-to-end tests against the device binary
# (run with ctest in OUTDIR); other -D options after OUTDIR go to CMake.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"
parse_target "$@"
shift "$shifted"
[ $# -ge 1 ] || { echo "usage: $0 [--host | --arch ARCH] OUTDIR|--sysroot-only [-DVAR=VALUE...]" >&2; exit 2; }
out=$1
shift

cache=${XDG_CACHE_HOME:-$HOME/.cache}/keyresp
if [ "$target" = mipsel ]; then
    sysroot=${KEYRESP_SYSROOT:-$cache/sysroot-mipsel-$arch}
    sh "$here/build-sysroot.sh" --arch "$arch" "$sysroot" >&2
    arch_setting=-DKEYRESP_MIPS_ARCH=$arch
else
    sysroot=${KEYRESP_SYSROOT:-$cache/sysroot-host}
    sh "$here/build-sysroot.sh" --host "$sysroot" >&2
    arch_setting=""
fi
[ "$out" != --sysroot-only ] || exit 0

if [ "$target" = mipsel ]; then
    preset=device
else
    preset=device-host
fi
# The build folder's path must not reach the binary: same bytes from any folder.
SOURCE_DATE_EPOCH=$(source_date_epoch)
export SOURCE_DATE_EPOCH
# --fresh: flags come from the toolchain file, which a cache from an earlier
# configuration would otherwise shadow.
# shellcheck disable=SC2086
cmake --preset "$preset" --fresh -S "$root" -B "$out" -DKEYRESP_SYSROOT="$sysroot" $arch_setting \
    ${KEYRESP_E2E_FROM:+-DKEYRESP_E2E_FROM="$KEYRESP_E2E_FROM"} "$@" >&2
cmake --build "$out" --target keyresp >&2
if [ "$target" = mipsel ]; then
    cmake --build "$out" --target keyresp_sbom >&2
fi

bin=$(cd "$out" && pwd)/keyresp
if [ "$target" = mipsel ]; then
    sh "$here/check-device-binary.sh" --arch "$arch" "$bin" >&2
fi
echo "$bin"
