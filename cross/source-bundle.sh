#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Collects the corresponding source of a device build: what a maker who
# ships the binary hands over (the binary contains wolfCrypt, which is
# GPL-2.0-or-later). Into OUT (a folder, or a .tar.gz when OUT ends so):
#
#   debian/    the exact Debian source packages the sysroot was built from
#              (.dsc, original and Debian archives, as `apt-get source`
#              fetched them): musl, wolfssl, and the cross libgcc's
#              gcc-12-cross-mipsen; and the GCC sources of the helpers,
#              gcc-12-source's upstream tarball and its Debian patches
#   keyresp/   keyresp's own source at the commit built, with its settings
#              files and build scripts (git archive)
#   licenses/  the license texts
#   keyresp.spdx.json, BUNDLE.md   the bill of materials, and how to rebuild
#
#   cross/source-bundle.sh BUILD_DIR OUT
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
. "$here/lib.sh"
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT[.tar.gz]" >&2; exit 2; }
build=$(cd "$1" && pwd)
out=$2

sysroot=$(cache_value "$build" KEYRESP_SYSROOT)
arch=$(cache_value "$build" KEYRESP_MIPS_ARCH)
manifest="$sysroot/components.tsv"
[ -f "$manifest" ] || { echo "source-bundle.sh: no $manifest: is $build a mipsel device build?" >&2; exit 2; }
commit=$(git -C "$root" rev-parse HEAD)

case "$out" in
*.tar.gz) work=$(mktemp -d); dir="$work/keyresp-source-bundle" ;;
*) work=""; dir=$out ;;
esac
rm -rf "$dir"
mkdir -p "$dir/debian" "$dir/keyresp" "$dir/licenses"

# Every source archive that the manifest names, checked against its SHA-256.
gcc_tar=$(gcc_tarball)
cut -f7 "$manifest" | tr ' ' '\n' | sort -u | while IFS=: read -r algo sum name; do
    [ "$algo" = sha256 ] || continue
    if [ -f "$sysroot/src/$name" ]; then
        file="$sysroot/src/$name"
    elif [ "$name" = "$(basename "$gcc_tar")" ]; then
        file=$gcc_tar
    else
        echo "source-bundle.sh: $name is not at hand" >&2
        exit 1
    fi
    echo "$sum  $file" | sha256sum -c --quiet - || { echo "source-bundle.sh: $file changed" >&2; exit 1; }
    cp "$file" "$dir/debian/"
done
# Debian's patches to GCC, which the cross libgcc was built with.
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C /usr/src/gcc-12 -cJf \
    "$dir/debian/gcc-12-source_$(dpkg-query -W -f='${Version}' gcc-12-source)_debian.tar.xz" debian

git -C "$root" archive --format=tar.gz --prefix="keyresp-$commit/" -o "$dir/keyresp/keyresp-$commit.tar.gz" "$commit"
dirty=""
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
    dirty="The tree had changes that were not committed when this bundle was made; the archive holds the commit."
fi

cp "$root/LICENSE" "$dir/licenses/keyresp-LICENSE"
cp "$root/NOTICES.md" "$dir/licenses/"
musl_dir=$(ls -d "$sysroot"/src/musl-*/ | head -n 1)
wolfssl_dir=$(ls -d "$sysroot"/src/wolfssl-*/ | head -n 1)
cp "$musl_dir/COPYRIGHT" "$dir/licenses/musl-COPYRIGHT"
cp "$musl_dir/debian/copyright" "$dir/licenses/musl-debian-copyright"
cp "$wolfssl_dir/COPYING" "$dir/licenses/wolfssl-COPYING"
cp "$wolfssl_dir/debian/copyright" "$dir/licenses/wolfssl-debian-copyright"
tar -xf "$gcc_tar" -C "$dir/licenses" --strip-components=1 --wildcards --no-wildcards-match-slash \
    '*/COPYING3' '*/COPYING.RUNTIME' '*/COPYING.LIB'
for f in COPYING3 COPYING.RUNTIME COPYING.LIB; do mv "$dir/licenses/$f" "$dir/licenses/gcc-$f"; done
cp /usr/share/doc/gcc-12-source/copyright "$dir/licenses/gcc-12-debian-copyright"
cp "$build/keyresp.spdx.json" "$dir/"

cat > "$dir/BUNDLE.md" <<EOT
# Corresponding source of keyresp for mipsel (-march=$arch)

Binary: keyresp, SHA-256 $(sha256sum "$build/keyresp" | cut -d' ' -f1)
keyresp commit: $commit
$dirty

- \`keyresp.spdx.json\`: the bill of materials: every component linked
  into the binary, its version, license and source archives with SHA-256.
- \`debian/\`: the Debian source packages the components were built from,
  as \`apt-get source\` fetched them (\`dpkg-source -x NAME.dsc\` unpacks
  one), and GCC's upstream tarball with Debian's patches, from which the
  soft-float and integer helpers come.
- \`keyresp/\`: keyresp's own source at that commit, with the build
  scripts and settings (\`cross/\`, \`cmake/\`).
- \`licenses/\`: the license texts.

To rebuild on Debian 12: unpack keyresp, then
\`sh cross/build-device.sh --arch $arch build/device\`; the sysroot script
fetches and builds the same Debian source packages.
EOT

if [ -n "$work" ]; then
    tar --sort=name --mtime="@${SOURCE_DATE_EPOCH:-0}" --owner=0 --group=0 --numeric-owner -C "$work" \
        -cf - keyresp-source-bundle | gzip -n > "$out"
    rm -rf "$work"
fi
echo "$out"
