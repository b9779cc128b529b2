#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds, into SYSROOT (a folder outside the source tree), what a device
# build of keyresp links besides its own code, from Debian packages only:
#
#   cross/build-sysroot.sh [--arch ARCH] SYSROOT   32-bit little-endian MIPS,
#       soft float, every part built with -march=ARCH (default mips32,
#       release 1): musl (source package musl), wolfCrypt (source package
#       wolfssl) with cross/wolfcrypt/user_settings.h, the soft-float helpers
#       from GCC's libgcc/soft-fp (package gcc-12-source), and libgcc's
#       integer helpers
#   cross/build-sysroot.sh --host SYSROOT   the same profile for this machine:
#       wolfCrypt only; musl comes from Debian's musl-tools
#
# Each step is a script of its own in cross/sysroot/. A finished sysroot is
# kept and reused while the recipe, the -march included, is unchanged; each
# -march needs a sysroot of its own.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"
parse_target "$@"
shift "$shifted"
[ $# -eq 1 ] || { echo "usage: $0 [--host | --arch ARCH] SYSROOT" >&2; exit 2; }
mkdir -p "$1"
sysroot=$(cd "$1" && pwd)
case "$sysroot/" in
"$root"/*) echo "build-sysroot.sh: $sysroot is inside the source tree" >&2; exit 2 ;;
esac
log() { echo "build-sysroot: $*" >&2; }

# Everything that decides what lands in the sysroot.
recipe=$( (cat "$here/build-sysroot.sh" "$here/lib.sh" "$here"/sysroot/*.sh "$here/wolfcrypt/user_settings.h" \
              "$here/support/CMakeLists.txt" "$here/check-device-binary.sh" "$root"/cmake/toolchains/*
           echo "arch=$arch") |
         sha256sum | cut -c1-16)
stamp="$sysroot/.recipe-$target-$recipe"
if [ -f "$stamp" ]; then
    log "$sysroot is up to date"
    exit 0
fi

steps="$here/sysroot"
if [ "$target" = mipsel ]; then
    sh "$root/tools/deps.sh" cmake ninja-build dpkg-dev xz-utils file python3 gcc-mipsel-linux-gnu \
        g++-mipsel-linux-gnu binutils-mipsel-linux-gnu qemu-user gcc-12-source
    rev=$(isa_rev "$arch")
    case "$rev" in
    1|2) ;;
    *) echo "build-sysroot.sh: -march=$arch is MIPS32 release ${rev:-unknown}; release 1 and 2 are supported" >&2
       exit 2 ;;
    esac
else
    sh "$root/tools/deps.sh" cmake ninja-build dpkg-dev gcc g++ musl-tools musl-dev
fi
sh "$steps/apt-sources.sh"
src="$sysroot/src"
mkdir -p "$src"
wolfssl_src=$(sh "$steps/fetch.sh" "$src" wolfssl)
if [ "$target" = mipsel ]; then
    sh "$steps/musl.sh" "$sysroot" "$arch" "$(sh "$steps/fetch.sh" "$src" musl)"
    sh "$steps/support.sh" "$sysroot" mipsel "$arch" "$wolfssl_src" "$(sh "$steps/gcc-sources.sh" "$src")"
    sh "$steps/libgcc-int.sh" "$sysroot" "$rev"
    sh "$steps/components.sh" "$sysroot"
else
    sh "$steps/support.sh" "$sysroot" host "$arch" "$wolfssl_src"
fi

rm -f "$sysroot"/.recipe-"$target"-*
touch "$stamp"
log "done: $sysroot"
