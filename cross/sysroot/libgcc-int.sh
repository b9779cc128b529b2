#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Takes libgcc's integer helpers (64-bit division, shifts, bit counts) from
# Debian's cross libgcc into SYSROOT/lib/libgcc-int.a, for a sysroot of
# MIPS32 release REV.
#
# They hold no FPU instruction, but Debian's build tags them hard float,
# which the linker refuses to mix quietly with soft float: the copies lose
# the tag, after a check that they really hold no FPU instruction.
#
# Debian builds them for release 2. For a release 1 sysroot, a member is
# taken only when its disassembly holds no release 2 instruction, and its
# header then says release 1, which is what its code is; the others are left
# out, so that a program needing one fails to link instead of carrying an
# instruction that release 1 cores do not have.
#
#   cross/sysroot/libgcc-int.sh SYSROOT REV
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || { echo "usage: $0 SYSROOT REV" >&2; exit 2; }
sysroot=$1
rev=$2
echo "libgcc-int: taking libgcc's integer helpers" >&2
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

# e_flags is the little-endian word at byte 36; its top four bits name the
# architecture: 0x5 MIPS32, 0x7 MIPS32 release 2.
mark_release_1() {
    top=$(od -An -tu1 -j39 -N1 "$1" | tr -d ' ')
    printf "\\$(printf '%03o' $(( (top & 15) | 0x50 )))" |
        dd of="$1" bs=1 seek=39 count=1 conv=notrunc 2>/dev/null
}

for o in "$int"/*.o; do
    mipsel-linux-gnu-objcopy --remove-section=.gnu.attributes --remove-section=.MIPS.abiflags "$o"
    [ "$rev" = 1 ] || continue
    if ! sh "$here/check-device-binary.sh" --release-1 "$o" 2>/dev/null; then
        echo "libgcc-int: left out $(basename "$o"): it holds release 2 instructions" >&2
        rm -f "$o"
        continue
    fi
    mark_release_1 "$o"
done
sh "$here/check-device-binary.sh" --no-fpu "$int"/*.o
rm -f "$sysroot/lib/libgcc-int.a"
mipsel-linux-gnu-ar rcsD "$sysroot/lib/libgcc-int.a" "$int"/*.o
