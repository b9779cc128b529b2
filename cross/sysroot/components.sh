#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Writes SYSROOT/components.tsv: what each file in lib/ is and where its
# source lies, for the bill of materials and the source bundle. One line a
# component:
#
#   files<TAB>name<TAB>version<TAB>license<TAB>source package<TAB>source version<TAB>source archives
#
# The source archives are "sha256:HEX:NAME" for the .dsc and every file it
# lists, or for the tarball that a binary package ships. The integer
# helpers come from Debian's cross libgcc, whose source package is fetched
# here (it is small) so that the bundle can hand it on.
#
#   cross/sysroot/components.sh SYSROOT
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/cross/lib.sh"
[ $# -eq 1 ] || { echo "usage: $0 SYSROOT" >&2; exit 2; }
sysroot=$1
src="$sysroot/src"
echo "components: writing the component manifest" >&2

dsc_files() {
    printf 'sha256:%s:%s' "$(sha256sum "$1" | cut -d' ' -f1)" "$(basename "$1")"
    sed -n '/^Checksums-Sha256:/,/^[A-Z]/p' "$1" | awk 'NF == 3 { printf " sha256:%s:%s", $1, $3 }'
}
dsc_version() { sed -n 's/^Version: //p' "$1" | head -n 1; }

libgcc_pkg=libgcc-12-dev-mipsel-cross
libgcc_src=$(dpkg-query -W -f='${source:Package}' "$libgcc_pkg")
libgcc_src_version=$(dpkg-query -W -f='${source:Version}' "$libgcc_pkg")
if [ ! -f "$src/${libgcc_src}_${libgcc_src_version}.dsc" ]; then
    (cd "$src" && apt-get source -q --download-only "$libgcc_src=$libgcc_src_version" >&2)
fi
gcc_tar=$(gcc_tarball)
gcc_tar_archive="sha256:$(sha256sum "$gcc_tar" | cut -d' ' -f1):$(basename "$gcc_tar")"
gcc_version=$(dpkg-query -W -f='${Version}' gcc-12-source)
musl_dsc=$(ls "$src"/musl_*.dsc | head -n 1)
wolfssl_dsc=$(ls "$src"/wolfssl_*.dsc | head -n 1)
libgcc_dsc="$src/${libgcc_src}_${libgcc_src_version}.dsc"

line() {
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@"
}
{
    line "lib/libc.a lib/crt1.o lib/crti.o lib/crtn.o" musl "$(dsc_version "$musl_dsc")" MIT \
        musl "$(dsc_version "$musl_dsc")" "$(dsc_files "$musl_dsc")"
    line lib/libwolfcrypt.a wolfcrypt "$(dsc_version "$wolfssl_dsc")" GPL-2.0-or-later \
        wolfssl "$(dsc_version "$wolfssl_dsc")" "$(dsc_files "$wolfssl_dsc")"
    line lib/libsoftfp.a gcc-soft-fp "$gcc_version" LGPL-2.1-or-later gcc-12 "$gcc_version" "$gcc_tar_archive"
    line lib/libgcc-int.a libgcc-integer-helpers "$(dpkg-query -W -f='${Version}' "$libgcc_pkg")" \
        "GPL-3.0-or-later WITH GCC-exception-3.1" "$libgcc_src" "$libgcc_src_version" \
        "$(dsc_files "$libgcc_dsc") $gcc_tar_archive"
} > "$sysroot/components.tsv"
