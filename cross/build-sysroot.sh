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
# A finished sysroot is kept and reused while the recipe, the -march
# included, is unchanged; each -march needs a sysroot of its own.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
target=mipsel
arch=mips32
if [ "${1:-}" = "--host" ]; then
    target=host
    shift
elif [ "${1:-}" = "--arch" ]; then
    arch=$2
    shift 2
fi
[ $# -eq 1 ] || { echo "usage: $0 [--host | --arch ARCH] SYSROOT" >&2; exit 2; }
mkdir -p "$1"
sysroot=$(cd "$1" && pwd)
case "$sysroot/" in
"$root"/*) echo "build-sysroot.sh: $sysroot is inside the source tree" >&2; exit 2 ;;
esac

log() { echo "build-sysroot: $*" >&2; }

# Everything that decides what lands in the sysroot.
recipe=$( (cat "$0" "$here/wolfcrypt/user_settings.h" "$here/support/CMakeLists.txt" \
              "$here/check-device-binary.sh" "$root"/cmake/toolchains/*; echo "arch=$arch") |
         sha256sum | cut -c1-16)
stamp="$sysroot/.recipe-$target-$recipe"
if [ -f "$stamp" ]; then
    log "$sysroot is up to date"
    exit 0
fi

if [ "$target" = mipsel ]; then
    sh "$root/tools/deps.sh" cmake ninja-build dpkg-dev xz-utils file python3 gcc-mipsel-linux-gnu \
        g++-mipsel-linux-gnu binutils-mipsel-linux-gnu qemu-user gcc-12-source
    toolchain="$root/cmake/toolchains/mipsel-linux-musl-sf.cmake"
    rev=$(echo | mipsel-linux-gnu-gcc -march="$arch" -E -dM - | sed -n 's/^#define __mips_isa_rev //p')
    case "$rev" in
    1|2) ;;
    *) echo "build-sysroot.sh: -march=$arch is MIPS32 release ${rev:-unknown}; release 1 and 2 are supported" >&2
       exit 2 ;;
    esac
else
    sh "$root/tools/deps.sh" cmake ninja-build dpkg-dev gcc g++ musl-tools musl-dev
    toolchain="$root/cmake/toolchains/x86_64-linux-musl.cmake"
fi

# apt-get source needs source entries. They are made from the machine's own
# entries for binary packages, so the sources come from the same archive
# and are checked against the same signed indexes.
if ! grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    log "adding source entries beside the machine's binary ones"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        sed -e 's/^Types: deb$/Types: deb-src/' "$f" |
            $SUDO tee "/etc/apt/sources.list.d/keyresp-src-$(basename "$f")" >/dev/null
    done
    if [ -f /etc/apt/sources.list ]; then
        sed -n -e 's/^deb /deb-src /p' /etc/apt/sources.list |
            $SUDO tee /etc/apt/sources.list.d/keyresp-src.list >/dev/null
    fi
    $SUDO apt-get update -q >&2
fi

src="$sysroot/src"
mkdir -p "$src"
fetch() {
    if ! ls -d "$src/$1"-*/ >/dev/null 2>&1; then
        log "fetching the source package $1"
        (cd "$src" && apt-get source -q "$1" >&2)
    fi
    ls -d "$src/$1"-*/ | head -n 1 | sed 's:/$::'
}
wolfssl_src=$(fetch wolfssl)

jobs=$(nproc 2>/dev/null || echo 2)
gcc_args=""
if [ "$target" = mipsel ]; then
    musl_src=$(fetch musl)
    log "building musl for mipsel, soft float"
    rm -rf "$sysroot/build/musl"
    mkdir -p "$sysroot/build/musl"
    (cd "$sysroot/build/musl" &&
        "$musl_src/configure" --target=mipsel-linux-gnu --prefix="$sysroot" --disable-shared \
            CC=mipsel-linux-gnu-gcc \
            CFLAGS="-EL -march=$arch -msoft-float -fno-pie -Os -ffunction-sections -fdata-sections" >&2 &&
        make -j"$jobs" >&2 && make install >&2)

    gcc_tar=$(ls /usr/src/gcc-12/gcc-*.tar.* | head -n 1)
    if [ ! -d "$src/gcc/libgcc/soft-fp" ]; then
        log "unpacking libgcc's soft-fp sources from $gcc_tar"
        mkdir -p "$src/gcc"
        tar -xf "$gcc_tar" -C "$src/gcc" --strip-components=1 --wildcards \
            '*/libgcc/soft-fp/*' '*/libgcc/config/mips/*' '*/include/longlong.h'
    fi
    gcc_args="-DGCC_SOURCE_DIR=$src/gcc"
fi

log "building wolfCrypt${gcc_args:+ and the soft-float helpers}"
rm -rf "$sysroot/build/support"
# shellcheck disable=SC2086
cmake -S "$here/support" -B "$sysroot/build/support" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKEYRESP_SYSROOT="$sysroot" -DKEYRESP_MIPS_ARCH="$arch" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX="$sysroot" \
    -DWOLFSSL_SOURCE_DIR="$wolfssl_src" $gcc_args >&2
cmake --build "$sysroot/build/support" >&2
cmake --install "$sysroot/build/support" >&2

if [ "$target" = mipsel ]; then
    # libgcc's integer helpers (64-bit division, shifts, bit counts) hold no
    # FPU instruction, but Debian's build tags them hard float, which the
    # linker refuses to mix quietly with soft float. The copies lose the tag,
    # after a check that they really hold no FPU instruction.
    #
    # Debian builds them for release 2. For a release 1 sysroot, a member is
    # taken only when its disassembly holds no release 2 instruction, and its
    # header then says release 1, which is what its code is; the others are
    # left out, so that a program needing one fails to link instead of
    # carrying an instruction that release 1 cores do not have.
    log "taking libgcc's integer helpers"
    int="$sysroot/build/libgcc-int"
    rm -rf "$int"
    mkdir -p "$int"
    members="_muldi3.o _negdi2.o _lshrdi3.o _ashldi3.o _ashrdi3.o _cmpdi2.o _ucmpdi2.o
             _clz.o _clzsi2.o _clzdi2.o _ctzsi2.o _ctzdi2.o _ffssi2.o _ffsdi2.o
             _popcount_tab.o _popcountsi2.o _popcountdi2.o _paritysi2.o _paritydi2.o
             _bswapsi2.o _bswapdi2.o _clrsbsi2.o _clrsbdi2.o
             _divdi3.o _moddi3.o _divmoddi4.o _udivdi3.o _umoddi3.o _udivmoddi4.o"
    libgcc=$(mipsel-linux-gnu-gcc -print-libgcc-file-name)
    # shellcheck disable=SC2086
    (cd "$int" && mipsel-linux-gnu-ar x "$libgcc" $members)
    for o in "$int"/*.o; do
        mipsel-linux-gnu-objcopy --remove-section=.gnu.attributes --remove-section=.MIPS.abiflags "$o"
        if [ "$rev" = 1 ]; then
            if ! sh "$here/check-device-binary.sh" --release-1 "$o" 2>/dev/null; then
                log "left out $(basename "$o"): it holds release 2 instructions"
                rm -f "$o"
                continue
            fi
            # e_flags is the little-endian word at byte 36; its top four
            # bits name the architecture: 0x5 MIPS32, 0x7 MIPS32 release 2.
            top=$(od -An -tu1 -j39 -N1 "$o" | tr -d ' ')
            printf "\\$(printf '%03o' $(( (top & 15) | 0x50 )))" |
                dd of="$o" bs=1 seek=39 count=1 conv=notrunc 2>/dev/null
        fi
    done
    sh "$here/check-device-binary.sh" --no-fpu "$int"/*.o
    rm -f "$sysroot/lib/libgcc-int.a"
    mipsel-linux-gnu-ar rcsD "$sysroot/lib/libgcc-int.a" "$int"/*.o
fi

if [ "$target" = mipsel ]; then
    # What each file in lib/ is and where its source lies, for the bill of
    # materials and the source bundle. One line a component:
    #   files<TAB>name<TAB>version<TAB>license<TAB>source package<TAB>source version<TAB>source archives
    # The source archives are "sha256:HEX:NAME" for the .dsc and every file
    # it lists, or for the tarball that a binary package ships.
    log "writing the component manifest"
    dsc_files() {
        printf 'sha256:%s:%s' "$(sha256sum "$1" | cut -d' ' -f1)" "$(basename "$1")"
        sed -n '/^Checksums-Sha256:/,/^[A-Z]/p' "$1" | awk 'NF == 3 { printf " sha256:%s:%s", $1, $3 }'
    }
    dsc_version() { sed -n 's/^Version: //p' "$1" | head -n 1; }
    # The integer helpers come from Debian's cross libgcc; its source
    # package is fetched (small) so that the bundle can hand it on.
    libgcc_pkg=libgcc-12-dev-mipsel-cross
    libgcc_src=$(dpkg-query -W -f='${source:Package}' "$libgcc_pkg")
    libgcc_src_version=$(dpkg-query -W -f='${source:Version}' "$libgcc_pkg")
    if [ ! -f "$src/${libgcc_src}_${libgcc_src_version}.dsc" ]; then
        (cd "$src" && apt-get source -q --download-only "$libgcc_src=$libgcc_src_version" >&2)
    fi
    gcc_version=$(dpkg-query -W -f='${Version}' gcc-12-source)
    musl_dsc=$(ls "$src"/musl_*.dsc | head -n 1)
    wolfssl_dsc=$(ls "$src"/wolfssl_*.dsc | head -n 1)
    tab=$(printf '\t')
    {
        echo "lib/libc.a lib/crt1.o lib/crti.o lib/crtn.o${tab}musl${tab}$(dsc_version "$musl_dsc")${tab}MIT${tab}musl${tab}$(dsc_version "$musl_dsc")${tab}$(dsc_files "$musl_dsc")"
        echo "lib/libwolfcrypt.a${tab}wolfcrypt${tab}$(dsc_version "$wolfssl_dsc")${tab}GPL-2.0-or-later${tab}wolfssl${tab}$(dsc_version "$wolfssl_dsc")${tab}$(dsc_files "$wolfssl_dsc")"
        echo "lib/libsoftfp.a${tab}gcc-soft-fp${tab}$gcc_version${tab}LGPL-2.1-or-later${tab}gcc-12${tab}$gcc_version${tab}sha256:$(sha256sum "$gcc_tar" | cut -d' ' -f1):$(basename "$gcc_tar")"
        echo "lib/libgcc-int.a${tab}libgcc-integer-helpers${tab}$(dpkg-query -W -f='${Version}' "$libgcc_pkg")${tab}GPL-3.0-or-later WITH GCC-exception-3.1${tab}$libgcc_src${tab}$libgcc_src_version${tab}$(dsc_files "$src/${libgcc_src}_${libgcc_src_version}.dsc") sha256:$(sha256sum "$gcc_tar" | cut -d' ' -f1):$(basename "$gcc_tar")"
    } > "$sysroot/components.tsv"
fi

rm -f "$sysroot"/.recipe-"$target"-*
touch "$stamp"
log "done: $sysroot"
