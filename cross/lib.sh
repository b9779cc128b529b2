#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Helpers that the scripts in cross/ share. Sourced, after `set -eu`, by a
# script that has set `root` to the source tree:
#
#   . "$root/cross/lib.sh"

# Reads the leading [--host | --arch ARCH] of a script's words: sets
# `target` (mipsel or host), `arch` (the -march, default mips32: MIPS32
# release 1) and `shifted`, the number of words it took, for the caller's
# `shift "$shifted"`.
parse_target() {
    target=mipsel
    arch=mips32
    shifted=0
    case "${1:-}" in
    --host) target=host; shifted=1 ;;
    --arch) [ $# -ge 2 ] || { echo "$0: --arch needs a value" >&2; exit 2; }
            arch=$2; shifted=2 ;;
    esac
}

# The MIPS32 release (1 or 2, as __mips_isa_rev says) that -march=ARCH
# stands for, as the compiler ${PREFIX}gcc sees it; empty when it knows no
# such -march.
isa_rev() {
    echo | "${2:-mipsel-linux-gnu-}gcc" -march="$1" -E -dM - 2>/dev/null | sed -n 's/^#define __mips_isa_rev //p'
}

# A value of a build folder's CMake cache: cache_value BUILD NAME.
cache_value() {
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" | head -n 1
}

# GCC's upstream tarball as Debian's gcc-12-source installs it.
gcc_tarball() {
    ls /usr/src/gcc-12/gcc-*.tar.* | head -n 1
}

# The time that builds and archives record: SOURCE_DATE_EPOCH, else the
# time of the commit built, so that the same sources give the same bytes.
source_date_epoch() {
    echo "${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)}"
}

# Runs a command as root: directly when we are, else through sudo.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}
