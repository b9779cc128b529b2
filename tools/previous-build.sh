#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds the build before this release (the commit tests/upgrade/previous
# names) from git's own copy of that commit, into OUT: its keyresp-admin
# and keyresp-verifier (OUT/build, what the rolling upgrade test replaces),
# or with --packages its Debian packages by its own tools/package.sh
# (OUT/deb, what the systemd test upgrades from). Their paths are the last
# lines printed.
#
#   sh tools/previous-build.sh [--packages] [OUT]
set -eu
cd "$(dirname "$0")/.."
packages=no
[ "${1:-}" = --packages ] && { packages=yes; shift; }
out=${1:-build/previous}
commit=$(sed -n '/^[0-9a-f]\{40\}$/p' tests/upgrade/previous)
git cat-file -e "$commit^{commit}" 2>/dev/null || {
    echo "previous-build.sh: this clone lacks commit $commit (a shallow clone?): fetch the history" >&2
    exit 1
}
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out/src"
mkdir -p "$out/src"
git archive "$commit" | tar -x -C "$out/src"
# The commit its programs name, which a tree without history cannot tell.
echo "$commit" | cut -c1-12 >"$out/src/.commit"
# Not this clone's git: the copy is a tree of its own, inside this one.
export GIT_DIR=/nonexistent
if [ "$packages" = yes ]; then
    sh "$out/src/tools/package.sh" "$out/deb" >"$out/package.log" 2>&1 || { tail -n 40 "$out/package.log" >&2; exit 1; }
    ls "$out"/deb/keyresp-admin_*.deb "$out"/deb/keyresp-verifier_*.deb
    exit 0
fi
cmake -S "$out/src" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEYRESP_TESTS=OFF \
    >"$out/configure.log" 2>&1 || { tail -n 20 "$out/configure.log" >&2; exit 1; }
cmake --build "$out/build" --target keyresp-admin keyresp-verifier >"$out/build.log" 2>&1 ||
    { tail -n 40 "$out/build.log" >&2; exit 1; }
ls "$out/build/keyresp-admin" "$out/build/keyresp-verifier"
