#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Checks a device keyresp: a statically linked 32-bit little-endian MIPS
# executable whose attributes say soft float, which holds no FPU
# (coprocessor 1) instruction at all, whose instruction set is the one it
# was built for, and whose link map (BINARY.map, which the build writes
# beside it) shows no allocator and no stdio formatter.
#
#   check-device-binary.sh [--arch ARCH] BINARY     ARCH: the -march it was
#                                                   built with (default mips32)
#   check-device-binary.sh --no-fpu OBJECT...       only the FPU check
#   check-device-binary.sh --release-1 OBJECT...    only the release 1 check
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/cross/lib.sh"
prefix=${KEYRESP_TOOL_PREFIX:-mipsel-linux-gnu-}
fail() { echo "check-device-binary: $bin: $*" >&2; exit 1; }

# Coprocessor 1 moves, loads, stores and branches, and every .s/.d/.w/.l/.ps
# arithmetic or conversion form.
fpu_instructions() {
    "${prefix}objdump" -d --no-show-raw-insn "$1" |
        grep -E '^ +[0-9a-f]+:' |
        awk '{print $2}' |
        grep -E '^(mtc1|mfc1|mthc1|mfhc1|ctc1|cfc1|lwc1|swc1|ldc1|sdc1|lwxc1|swxc1|ldxc1|sdxc1|luxc1|suxc1|bc1[ft]l?|bc1(eq|ne)z)$|^[a-z0-9]+(\.[a-z]+)*\.(s|d|w|l|ps)$' |
        sort | uniq -c || true
}

# Instructions that release 2 added, which a release 1 core does not have.
# The disassembler is told to read release 2, so that it names them instead
# of printing them as data. rdhwr stays allowed: kernels emulate it on
# release 1 cores for the thread pointer, and so does qemu's user mode.
release_2_instructions() {
    "${prefix}objdump" -d --no-show-raw-insn -m mips:isa32r2 "$1" |
        grep -E '^ +[0-9a-f]+:' |
        awk '{print $2}' |
        grep -E '^(seb|seh|wsbh|ext|ins|rotr|rotrv|ror|rorv|di|ei|ehb|synci|jalr\.hb|jr\.hb|mfhc1|mthc1|rdpgpr|wrpgpr|pause|mfhc2|mthc2)$' |
        sort | uniq -c || true
}

case "${1:-}" in
--no-fpu | --release-1)
    mode=$1
    shift
    for bin in "$@"; do
        if [ "$mode" = --no-fpu ]; then
            found=$(fpu_instructions "$bin")
            [ -z "$found" ] || fail "FPU instructions: $found"
        else
            found=$(release_2_instructions "$bin")
            [ -z "$found" ] || fail "release 2 instructions: $found"
        fi
    done
    exit 0 ;;
esac

arch=mips32
if [ "${1:-}" = "--arch" ]; then
    arch=$2
    shift 2
fi
bin=$1

# The release that -march=ARCH stands for, as the compiler sees it.
rev=$(isa_rev "$arch" "$prefix")
case "$rev" in
1) elf_arch=mips32; file_arch="MIPS32" ;;
2) elf_arch=mips32r2; file_arch="MIPS32 rel2" ;;
*) fail "-march=$arch is MIPS32 release ${rev:-unknown}: release 1 and 2 are supported" ;;
esac

desc=$(file -b "$bin")
case "$desc" in
*"ELF 32-bit LSB executable, MIPS, $file_arch version"*"statically linked"*) ;;
*) fail "not a static 32-bit LSB $file_arch executable: $desc" ;;
esac
flags=$("${prefix}readelf" -h "$bin" | sed -n 's/^ *Flags: *//p')
case ", $flags," in
*", $elf_arch,"*) ;;
*) fail "ELF flags say '$flags', not $elf_arch (built for -march=$arch)" ;;
esac
"${prefix}readelf" -A "$bin" | grep -q "FP ABI: Soft float" || fail "attributes do not say soft float"
"${prefix}readelf" -A "$bin" | grep -q "Tag_GNU_MIPS_ABI_FP: Soft float" || fail "GNU attribute is not soft float"
fpu=$(fpu_instructions "$bin")
[ -z "$fpu" ] || fail "FPU instructions: $fpu"
if [ "$rev" = 1 ]; then
    r2=$(release_2_instructions "$bin")
    [ -z "$r2" ] || fail "release 2 instructions in a release 1 build: $r2"
fi

# The map lists every symbol that the link placed. The program runs on fixed
# buffers: no heap, and output through its own writer.
map="$bin.map"
[ -f "$map" ] || fail "no link map $map"
linked=$(grep -oE '^ +0x[0-9a-f]+ +(malloc|calloc|realloc|free|aligned_alloc|posix_memalign|memalign|printf|vfprintf|fprintf|puts|fputs|fwrite|strerror)$' "$map" |
    awk '{print $2}' | sort -u | tr '\n' ' ' || true)
[ -z "$linked" ] || fail "linked: $linked"
echo "check-device-binary: $bin: static, $elf_arch, soft float, no FPU instruction, no allocator, no stdio"
