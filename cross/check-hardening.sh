#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Checks the hardening that the device build chose, on a built keyresp and
# the debug file beside it:
#   - stack protection: the code calls __stack_chk_fail (the debug file keeps
#     the symbols that the stripped binary no longer has);
#   - a stack that is not executable (GNU_STACK without X);
#   - symbols kept apart: a stripped binary whose .gnu_debuglink names
#     keyresp.debug, and that debug file beside it;
#   - a static executable at a fixed address (ET_EXEC): position
#     independence was measured and left out (see docs/device.md, Hardening).
#
#   check-hardening.sh BINARY [TOOL_PREFIX]
set -eu
bin=$1
prefix=${2:-${KEYRESP_TOOL_PREFIX:-}}
fail() { echo "check-hardening: $bin: $*" >&2; exit 1; }

debug="$bin.debug"
[ -f "$debug" ] || fail "no debug file $debug"
"${prefix}readelf" -sW "$debug" | grep -q ' __stack_chk_fail$' || fail "no stack protection (__stack_chk_fail)"
"${prefix}readelf" -sW "$debug" | grep -q ' __stack_chk_guard$' || fail "no stack protector guard"
"${prefix}readelf" -lW "$bin" | awk '$1 == "GNU_STACK" { print $7 }' | grep -qx 'RW' ||
    fail "the stack is executable or has no GNU_STACK header"
"${prefix}readelf" -SW "$bin" | grep -q ' .symtab ' && fail "the binary is not stripped"
link=$("${prefix}readelf" -p .gnu_debuglink "$bin" 2>/dev/null | sed -n 's/^ *\[ *0\] *//p')
[ "$link" = "$(basename "$debug")" ] || fail ".gnu_debuglink names '$link', not $(basename "$debug")"
"${prefix}readelf" -hW "$bin" | grep -q 'Type: *EXEC' || fail "not a fixed-address executable"
echo "check-hardening: $bin: stack protector, non-executable stack, symbols in $(basename "$debug"), static"
