#!/bin/sh
# Checks a device keyresp: a statically linked 32-bit little-endian MIPS
# executable whose attributes say soft float, which holds no FPU
# (coprocessor 1) instruction at all, and whose link map (BINARY.map, which
# the build writes beside it) shows no allocator and no stdio formatter.
#
#   check-device-binary.sh BINARY
#   check-device-binary.sh --no-fpu OBJECT...   only the instruction check
set -eu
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

if [ "${1:-}" = "--no-fpu" ]; then
    shift
    for bin in "$@"; do
        fpu=$(fpu_instructions "$bin")
        [ -z "$fpu" ] || fail "FPU instructions: $fpu"
    done
    exit 0
fi
bin=$1

desc=$(file -b "$bin")
case "$desc" in
*"ELF 32-bit LSB executable, MIPS"*"statically linked"*) ;;
*) fail "not a static 32-bit LSB MIPS executable: $desc" ;;
esac
"${prefix}readelf" -A "$bin" | grep -q "FP ABI: Soft float" || fail "attributes do not say soft float"
"${prefix}readelf" -A "$bin" | grep -q "Tag_GNU_MIPS_ABI_FP: Soft float" || fail "GNU attribute is not soft float"
fpu=$(fpu_instructions "$bin")
[ -z "$fpu" ] || fail "FPU instructions: $fpu"

# The map lists every symbol that the link placed. The program runs on fixed
# buffers: no heap, and output through its own writer.
map="$bin.map"
[ -f "$map" ] || fail "no link map $map"
linked=$(grep -oE '^ +0x[0-9a-f]+ +(malloc|calloc|realloc|free|aligned_alloc|posix_memalign|memalign|printf|vfprintf|fprintf|puts|fputs|fwrite|strerror)$' "$map" |
    awk '{print $2}' | sort -u | tr '\n' ' ' || true)
[ -z "$linked" ] || fail "linked: $linked"
echo "check-device-binary: $bin: static, soft float, no FPU instruction, no allocator, no stdio"
