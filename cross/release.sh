#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Packs a device build into its release archive,
# keyresp-VERSION-mipsel-ARCH.tar.gz: the binary and keyresp(1) as
# `cmake --install` lays them out, with LICENSE, NOTICES.md and the bill of
# materials in share/doc/keyresp. The same build gives the same bytes: file
# order, times (SOURCE_DATE_EPOCH), owners and the gzip header are fixed.
# Prints the archive's path.
#
#   cross/release.sh BUILD_DIR [OUT_DIR]     (OUT_DIR defaults to BUILD_DIR)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [OUT_DIR]" >&2; exit 2; }
build=$(cd "$1" && pwd)
out=$(mkdir -p "${2:-$build}" && cd "${2:-$build}" && pwd)

version=$(cache_value "$build" KEYRESP_DEVICE_VERSION)
arch=$(cache_value "$build" KEYRESP_MIPS_ARCH)
[ -n "$arch" ] || { echo "release.sh: $build is no mipsel device build" >&2; exit 2; }
[ -f "$build/keyresp.spdx.json" ] || { echo "release.sh: $build has no keyresp.spdx.json" >&2; exit 2; }
name="keyresp-$version-mipsel-$arch"
epoch=$(source_date_epoch)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/$name" >/dev/null
doc="$stage/$name/share/doc/keyresp"
mkdir -p "$doc"
cp "$root/LICENSE" "$root/NOTICES.md" "$build/keyresp.spdx.json" "$doc/"
chmod -R u+rwX,go+rX,go-w "$stage/$name"
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --format=gnu \
    -C "$stage" -cf - "$name" | gzip -n -9 > "$out/$name.tar.gz"
echo "$out/$name.tar.gz"
