#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Unpacks, once, the parts of GCC's upstream tarball (Debian's
# gcc-12-source) that the soft-float helpers are built from, into SRC/gcc,
# and prints that folder.
#
#   cross/sysroot/gcc-sources.sh SRC
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/cross/lib.sh"
[ $# -eq 1 ] || { echo "usage: $0 SRC" >&2; exit 2; }
dir="$1/gcc"
if [ ! -d "$dir/libgcc/soft-fp" ]; then
    tar=$(gcc_tarball)
    echo "gcc-sources: unpacking libgcc's soft-fp sources from $tar" >&2
    mkdir -p "$dir"
    tar -xf "$tar" -C "$dir" --strip-components=1 --wildcards \
        '*/libgcc/soft-fp/*' '*/libgcc/config/mips/*' '*/include/longlong.h'
fi
echo "$dir"
