#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds the Debian packages of the host tools (keyresp-admin,
# keyresp-verifier) from this tree and checks them with lintian, which must
# report no error and no warning. The packages land in OUT (default
# build/deb); their paths are the last lines printed.
#
#   sh tools/package.sh [--release] [OUT]
#
# The version is VERSION's, which debian/changelog's newest entry must
# name. Built from the last commit that changed either, the packages are
# that release; from any later commit (or a tree with changes), VERSION+gitN.COMMIT,
# N the commits since, which dpkg orders after the release and before the
# next, so that no two builds share a version. --release refuses to build
# anything but the release itself.
set -eu
cd "$(dirname "$0")/.."
release=no
[ "${1:-}" = --release ] && { release=yes; shift; }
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

version=$(cat VERSION)
logged=$(dpkg-parsechangelog -S Version)
[ "$logged" = "$version" ] || {
    echo "package.sh: VERSION says $version, debian/changelog's newest entry $logged" >&2
    exit 1
}
# The release's commit: the last that changed VERSION or the changelog
# (a release's entry is finished with it); none where the tree has no
# history.
set_at=$(git log -1 --format=%H -- VERSION debian/changelog 2>/dev/null || true)
if [ -n "$set_at" ]; then
    since=$(git rev-list --count "$set_at"..HEAD)
    if [ "$since" -gt 0 ] || [ "${commit%-modified}" != "$commit" ]; then
        [ "$release" = no ] || {
            echo "package.sh: $version is the release of commit $(git rev-parse --short=12 "$set_at"); this is $commit: give a new version in VERSION and debian/changelog" >&2
            exit 1
        }
        version=$version+git$since.$(echo "$commit" | tr -d -c '0-9a-z')
        # Dated by its commit, and after the release's entry in any case.
        logged_at=$(date -d "$(dpkg-parsechangelog -S Date)" +%s)
        at=$(git log -1 --format=%ct HEAD)
        [ "$at" -gt "$logged_at" ] || at=$((logged_at + 1))
        {
            printf 'keyresp (%s) unstable; urgency=medium\n\n  * A build of commit %s, after %s.\n\n' \
                "$version" "$commit" "$(cat VERSION)"
            printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -S Maintainer)" "$(date -u -R -d "@$at")"
            cat debian/changelog
        } >"$out/src/debian/changelog"
    fi
fi
(cd "$out/src" && dpkg-buildpackage -us -uc -b -jauto) >"$out/build.log" 2>&1 || {
    tail -n 40 "$out/build.log" >&2
    echo "package.sh: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
}
changes=$(ls "$out"/keyresp_*.changes)
# Errors and warnings fail; informational tags are printed.
lintian --fail-on error,warning --display-info "$changes"
ls "$out"/*.deb
