#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Checks that a built keyresp keeps all its writable data, data and bss
# alike, on one page. Every request writes to that page; each further page
# costs the device a page fault and a zeroed page on every request (about
# 7,000 instructions of a 4Kc's kernel, measured by bench/guest_cost.py).
#
#   check-writable-page.sh BINARY [TOOL_PREFIX]
set -eu
bin=$1
prefix=${2:-${KEYRESP_TOOL_PREFIX:-}}
fail() { echo "check-writable-page: $bin: $*" >&2; exit 1; }

segments=$("${prefix}readelf" -lW "$bin" | awk '$1 == "LOAD" && $7 ~ /W/ { print $3, $6 }')
[ -n "$segments" ] || fail "no writable segment"
[ "$(echo "$segments" | wc -l)" -eq 1 ] || fail "more than one writable segment"
# shellcheck disable=SC2086  # the address and the size, as two words
set -- $segments
first=$(($1 / 4096))
last=$((($1 + $2 - 1) / 4096))
[ "$first" -eq "$last" ] || fail "writable data spans $((last - first + 1)) pages ($(($2)) bytes from $1)"
echo "check-writable-page: $bin: $(($2)) bytes of writable data on one page"
