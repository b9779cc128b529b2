#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds into SYSROOT what cross/support/CMakeLists.txt describes, with the
# toolchain file of TARGET (mipsel or host): wolfCrypt from its unpacked
# source package, and with GCC_SOURCE (from gcc-sources.sh) the soft-float
# helpers.
#
#   cross/sysroot/support.sh SYSROOT TARGET ARCH WOLFSSL_SOURCE [GCC_SOURCE]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 4 ] || [ $# -eq 5 ] || { echo "usage: $0 SYSROOT TARGET ARCH WOLFSSL_SOURCE [GCC_SOURCE]" >&2; exit 2; }
sysroot=$1
case "$2" in
mipsel) toolchain="$root/cmake/toolchains/mipsel-linux-musl-sf.cmake" ;;
host) toolchain="$root/cmake/toolchains/x86_64-linux-musl.cmake" ;;
*) echo "support.sh: TARGET is mipsel or host, not $2" >&2; exit 2 ;;
esac
arch=$3
wolfssl_src=$4
gcc_src=${5:-}
echo "support: building wolfCrypt${gcc_src:+ and the soft-float helpers}" >&2
build="$sysroot/build/support"
rm -rf "$build"
cmake -S "$root/cross/support" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKEYRESP_SYSROOT="$sysroot" -DKEYRESP_MIPS_ARCH="$arch" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX="$sysroot" \
    -DWOLFSSL_SOURCE_DIR="$wolfssl_src" ${gcc_src:+-DGCC_SOURCE_DIR="$gcc_src"} >&2
cmake --build "$build" >&2
cmake --install "$build" >&2
