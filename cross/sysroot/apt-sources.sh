#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Gives apt the source entries that `apt-get source` needs, once: made from
# the machine's own entries for binary packages, so that the sources come
# from the same archive and are checked against the same signed indexes.
#
#   cross/sysroot/apt-sources.sh
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/cross/lib.sh"

if grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    exit 0
fi
echo "apt-sources: adding source entries beside the machine's binary ones" >&2
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -e 's/^Types: deb$/Types: deb-src/' "$f" |
        as_root tee "/etc/apt/sources.list.d/keyresp-src-$(basename "$f")" >/dev/null
done
if [ -f /etc/apt/sources.list ]; then
    sed -n -e 's/^deb /deb-src /p' /etc/apt/sources.list | as_root tee /etc/apt/sources.list.d/keyresp-src.list >/dev/null
fi
as_root apt-get update -q >&2
