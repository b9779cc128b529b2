#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds the Debian packages of the host tools (keyresp-admin,
# keyresp-verifier) from this tree and checks them with lintian, which must
# report no error and no warning. The packages land in OUT (default
# build/deb); their paths are the last lines printed.
set -eu
cd "$(dirname "$0")/.."
out=${1:-build/deb}

sh tools/deps.sh dpkg-dev debhelper lintian fakeroot rsync
# What debian/control asks to build with.
sh tools/deps.sh $(sed -n '/^Build-Depends:/,/^[A-Z]/p' debian/control |
    sed -e 's/^Build-Depends://' -e '/^[A-Z]/d' -e 's/([^)]*)//g' -e 's/,/ /g')

rm -rf "$out"
mkdir -p "$out/src"
# The tree as it stands, without build output or history.
rsync -a --exclude=/build --exclude=/.git ./ "$out/src/"
# The commit the programs name (cmake/BuildCommit.cmake), which the tree
# without its history cannot tell.
commit=$(git rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
[ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] || commit=$commit-modified
printf '%s\n' "$commit" >"$out/src/.commit"
(cd "$out/src" && dpkg-buildpackage -us -uc -b -jauto) >"$out/build.log" 2>&1 || {
    tail -n 40 "$out/build.log" >&2
    echo "package.sh: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
}
changes=$(ls "$out"/keyresp_*.changes)
# Errors and warnings fail; informational tags are printed.
lintian --fail-on error,warning --display-info "$changes"
ls "$out"/*.deb
