#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds keyresp-admin and keyresp-verifier of the build before this
# release (the commit tests/upgrade/previous names) into OUT (default
# build/previous), from git's own copy of that commit: the older release
# that the rolling upgrade test replaces. Their paths are the last lines
# printed.
#
#   sh tools/previous-build.sh [OUT]
set -eu
cd "$(dirname "$0")/.."
out=${1:-build/previous}
commit=$(sed -n '/^[0-9a-f]\{40\}$/p' tests/upgrade/previous)
git cat-file -e "$commit^{commit}" 2>/dev/null || {
    echo "previous-build.sh: this clone lacks commit $commit (a shallow clone?): fetch the history" >&2
    exit 1
}
rm -rf "$out/src"
mkdir -p "$out/src"
git archive "$commit" | tar -x -C "$out/src"
# The commit its programs name, which a tree without history cannot tell.
echo "$commit" | cut -c1-12 >"$out/src/.commit"
# Not this clone's git: the copy is a tree of its own, inside this one.
export GIT_DIR=/nonexistent
cmake -S "$out/src" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEYRESP_TESTS=OFF \
    >"$out/configure.log" 2>&1 || { tail -n 20 "$out/configure.log" >&2; exit 1; }
cmake --build "$out/build" --target keyresp-admin keyresp-verifier >"$out/build.log" 2>&1 ||
    { tail -n 40 "$out/build.log" >&2; exit 1; }
ls "$out/build/keyresp-admin" "$out/build/keyresp-verifier"
