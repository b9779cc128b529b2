#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds musl from its unpacked source package into SYSROOT: static only,
# soft float, -march=ARCH.
#
#   cross/sysroot/musl.sh SYSROOT ARCH MUSL_SOURCE
set -eu
[ $# -eq 3 ] || { echo "usage: $0 SYSROOT ARCH MUSL_SOURCE" >&2; exit 2; }
sysroot=$1
arch=$2
musl_src=$3
echo "musl: building for mipsel -march=$arch, soft float" >&2
build="$sysroot/build/musl"
rm -rf "$build"
mkdir -p "$build"
cd "$build"
"$musl_src/configure" --target=mipsel-linux-gnu --prefix="$sysroot" --disable-shared \
    CC=mipsel-linux-gnu-gcc \
    CFLAGS="-EL -march=$arch -msoft-float -fno-pie -Os -ffunction-sections -fdata-sections" >&2
make -j"$(nproc 2>/dev/null || echo 2)" >&2
make install >&2
