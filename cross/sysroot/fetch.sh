#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Fetches and unpacks a Debian source package into SRC, once, and prints
# the folder it unpacked to.
#
#   cross/sysroot/fetch.sh SRC PACKAGE
set -eu
[ $# -eq 2 ] || { echo "usage: $0 SRC PACKAGE" >&2; exit 2; }
src=$1
package=$2
if ! ls -d "$src/$package"-*/ >/dev/null 2>&1; then
    echo "fetch: the source package $package" >&2
    (cd "$src" && apt-get source -q "$package" >&2)
fi
ls -d "$src/$package"-*/ | head -n 1 | sed 's:/$::'
