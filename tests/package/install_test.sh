#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# The Debian packages as an administrator meets them: what they hold, an
# install with dpkg, the installed verifier started the way its unit starts
# it (the unit's command line and user, the installed configuration)
# answering one check, systemd-analyze accepting the unit, then removal and
# purge, which keep the fleet key and the store. The same unit under a
# booted systemd, sandbox and all, is systemd_test.sh's.
#
#   sh tests/package/install_test.sh
#
# Takes the packages from build/deb (tools/package.sh) and answers with
# build/release/keyresp. Installs into this machine, so it runs as root and
# refuses a machine that has the packages already. The administrator's
# commands are those of docs/operating.md, word for word.
set -eu
cd "$(dirname "$0")/../.."
[ $# -eq 0 ] || { echo "usage: $0" >&2; exit 2; }
keyresp=$PWD/build/release/keyresp
[ "$(id -u)" -eq 0 ] || { echo "$0: installs packages: run it as root" >&2; exit 2; }
for p in keyresp-admin keyresp-verifier; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        echo "$0: $p is installed already; this test would remove it" >&2
        exit 2
    fi
done
[ ! -e /etc/keyresp/fleet.key ] || { echo "$0: /etc/keyresp/fleet.key exists; this test would remove it" >&2; exit 2; }
sh tools/deps.sh curl adduser systemd nginx openssl nftables
[ ! -e /etc/nginx/sites-enabled/keyresp-verifier ] ||
    { echo "$0: /etc/nginx/sites-enabled/keyresp-verifier exists; this test would remove it" >&2; exit 2; }
admin_deb=$(ls build/deb/keyresp-admin_*.deb)
verifier_deb=$(ls build/deb/keyresp-verifier_*.deb)

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

work=$(mktemp -d)
pid=""
cleanup() {
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
    dpkg --purge keyresp-verifier keyresp-admin >/dev/null 2>&1 || true
    rm -rf "$work" /etc/keyresp /var/lib/keyresp-verifier
    rm -f /etc/nginx/sites-enabled/keyresp-verifier
    if getent passwd _keyresp >/dev/null; then deluser --quiet --system _keyresp >/dev/null 2>&1 || true; fi
    if getent group _keyresp >/dev/null; then delgroup --quiet --system _keyresp >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

step "what the packages hold"
dpkg-deb -c "$admin_deb" | awk '{print $6}' >"$work/admin.list"
dpkg-deb -c "$verifier_deb" | awk '{print $6}' >"$work/verifier.list"
for f in ./usr/bin/keyresp-admin ./usr/share/man/man1/keyresp-admin.1.gz \
         ./usr/share/keyresp/test-keys/test-only-signing-key.pem \
         ./usr/share/doc/keyresp-admin/copyright ./usr/share/doc/keyresp-admin/NOTICES.md.gz \
         ./usr/share/doc/keyresp-admin/commands.md.gz ./usr/share/bash-completion/completions/keyresp-admin; do
    grep -qx "$f" "$work/admin.list" || fail "keyresp-admin lacks $f"
done
for f in ./usr/bin/keyresp-verifier ./usr/share/man/man1/keyresp-verifier.1.gz \
         ./lib/systemd/system/keyresp-verifier.service ./etc/keyresp/verifier.conf \
         ./etc/keyresp/nginx-site.conf ./etc/keyresp/nftables.nft ./usr/share/doc/keyresp-verifier/copyright \
         ./usr/share/bash-completion/completions/keyresp-verifier \
         ./usr/share/doc/keyresp-verifier/examples/keyresp.rules.yml ./etc/keyresp/tls/; do
    grep -qx "$f" "$work/verifier.list" || fail "keyresp-verifier lacks $f"
done
# The device program ships in its release archive, never in these; no
# package carries a fleet key or a store.
for list in "$work/admin.list" "$work/verifier.list"; do
    ! grep -E '^\./usr/bin/keyresp$|fleet\.key|\.db$|^\./var/' "$list" || fail "a package holds what it must not"
done
for f in /etc/keyresp/verifier.conf /etc/keyresp/nginx-site.conf /etc/keyresp/nftables.nft; do
    dpkg-deb -I "$verifier_deb" conffiles | grep -qx "$f" || fail "$f is no conffile"
done

for f in ./usr/share/doc/keyresp-admin/NEWS.md.gz; do
    grep -qx "$f" "$work/admin.list" || fail "keyresp-admin lacks $f"
done
for f in ./usr/share/doc/keyresp-verifier/NEWS.md.gz ./usr/share/doc/keyresp-verifier/NEWS.Debian.gz; do
    grep -qx "$f" "$work/verifier.list" || fail "keyresp-verifier lacks $f"
done

step "install with dpkg"
dpkg -i build/deb/keyresp-admin_*.deb build/deb/keyresp-verifier_*.deb >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
# One version: the packages', the programs' (--version) and VERSION's; a
# build after the release names its commit in both.
for p in keyresp-admin keyresp-verifier; do
    package=$(dpkg-query -W -f='${Version}' "$p")
    said=$("$p" --version | head -n 1)
    release=${said#"$p "}
    release=${release%% *}
    [ "$release" = "$(cat VERSION)" ] || fail "$p --version says $release, VERSION $(cat VERSION)"
    case $package in
    "$release") ;;
    "$release"+git*) commit=${said##*commit }; commit=$(echo "${commit%)}" | tr -d -c '0-9a-z')
        [ "${package##*.}" = "$commit" ] || fail "package $package, but $p --version says $said" ;;
    *) fail "package $package, but $p --version says $said" ;;
    esac
done
getent passwd _keyresp >/dev/null || fail "no user _keyresp"
# The installed completion, as an interactive bash loads it.
bash -c '. /usr/share/bash-completion/completions/keyresp-admin && COMP_WORDS=(keyresp-admin fen) COMP_CWORD=1 &&
    _keyresp_admin && [ "${COMPREPLY[*]}" = fence ]' || fail "the installed bash completion does not complete fence"
unit=/lib/systemd/system/keyresp-verifier.service
systemd-analyze verify "$unit" || fail "systemd-analyze verify"
# The sandbox as systemd would apply it, scored offline: 1.4 today.
systemd-analyze security --offline=true --threshold=20 "$unit" >"$work/security.txt" 2>&1 ||
    { cat "$work/security.txt" >&2; fail "the unit's exposure is above 2.0"; }
tail -n 1 "$work/security.txt"
for setting in User=_keyresp ProtectSystem=strict StateDirectory=keyresp-verifier NoNewPrivileges=yes \
               SystemCallFilter=@system-service; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
conf=/etc/keyresp/verifier.conf
grep -qx 'listen = "127.0.0.1:8460"' "$conf" || fail "the installed configuration does not listen on loopback"

step "configure as docs/operating.md says"
keyresp-admin fleet-key /etc/keyresp/fleet.key
chgrp _keyresp /etc/keyresp/fleet.key
chmod 0640 /etc/keyresp/fleet.key
install -d -o _keyresp -g _keyresp -m 0750 /var/lib/keyresp-verifier
runuser -u _keyresp -- keyresp-admin provision --store sqlite:/var/lib/keyresp-verifier/fleet.db --fleet-key /etc/keyresp/fleet.key --serial SN-1 --count 1024 /var/lib/keyresp-verifier/SN-1.bin
token=$(runuser -u _keyresp -- keyresp-admin token --store sqlite:/var/lib/keyresp-verifier/fleet.db --name backend --role check)
# The upgrade's migration, as docs/operating.md gives it: on a store of
# this release's schema, nothing to do, said by both.
said=$(runuser -u _keyresp -- keyresp-admin migrate --store sqlite:/var/lib/keyresp-verifier/fleet.db --dry-run) ||
    fail "migrate --dry-run"
case $said in "schema "*": nothing to migrate") ;; *) fail "migrate --dry-run said: $said" ;; esac
said=$(runuser -u _keyresp -- keyresp-admin migrate --store sqlite:/var/lib/keyresp-verifier/fleet.db) || fail "migrate"
case $said in "schema "*": nothing to migrate") ;; *) fail "migrate said: $said" ;; esac
# The configuration must name what was just made.
key=/etc/keyresp/fleet.key
grep -qx 'store = "sqlite:/var/lib/keyresp-verifier/fleet.db"' "$conf" || fail "the configuration names another store"
grep -qx "fleet-key = \"$key\"" "$conf" || fail "the configuration names another fleet key"
listen=127.0.0.1:8460
user=$(sed -n 's/^User=//p' "$unit")

step "start the installed verifier as its unit does"
execstart=$(sed -n 's/^ExecStart=//p' "$unit")
# setpriv execs the command itself, so the signals below reach the verifier.
# shellcheck disable=SC2086
setpriv --reuid="$user" --regid="$user" --init-groups -- $execstart 2>"$work/verifier.log" &
pid=$!
up=no
for _ in $(seq 100); do
    if curl -fsS "http://$listen/healthz" >/dev/null 2>&1; then up=yes; break; fi
    sleep 0.1
done
[ "$up" = yes ] || { cat "$work/verifier.log" >&2; fail "the verifier did not come up on $listen"; }

step "one check through it"
auth="Authorization: Bearer $token"
challenge=$(curl -fsS -H "$auth" -d '{"unit": "SN-1"}' "http://$listen/v1/challenges")
field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
id=$(printf '%s' "$challenge" | field challenge_id)
c=$(printf '%s' "$challenge" | field challenge)
i=$(printf '%s' "$challenge" | field index)
answer=$("$keyresp" f1 /var/lib/keyresp-verifier/SN-1.bin "$c" "$i" | grep f1rsp:)
verdict=$(curl -fsS -H "$auth" -d "{\"challenge_id\": \"$id\", \"answer\": \"$answer\"}" "http://$listen/v1/checks" |
    field verdict)
[ "$verdict" = valid ] || fail "verdict $verdict"
echo "verdict: $verdict"
step "the nginx site, as docs/operating.md says"
# A certificate where the site looks for it, as an operator puts one there:
# the package made the folder.
[ -d /etc/keyresp/tls ] || fail "the package made no /etc/keyresp/tls"
(cd "$work" && openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.crt \
    -days 2 -subj /CN=localhost 2>/dev/null)
(cd "$work" &&
install -m 0644 server.crt /etc/keyresp/tls/server.crt &&
install -m 0600 server.key /etc/keyresp/tls/server.key) || fail "installing the certificate"
[ "$(stat -c '%U %a' /etc/keyresp/tls/server.key)" = "root 600" ] || fail "the key is not root's alone"
ln -s /etc/keyresp/nginx-site.conf /etc/nginx/sites-enabled/keyresp-verifier
nginx -t 2>"$work/nginx.log" || { cat "$work/nginx.log" >&2; fail "nginx -t refuses the shipped site"; }
rm /etc/nginx/sites-enabled/keyresp-verifier
# The firewall's rules as shipped, checked by nft without loading them
# (tests/e2e/verifier_tls_test.cpp loads them in a namespace of its own).
nft -c -f /etc/keyresp/nftables.nft || fail "nft refuses the shipped rules"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "the verifier ended with $status on SIGTERM"
! grep -q "$token" "$work/verifier.log" || fail "the log holds the token"

step "remove, then purge"
dpkg -r keyresp-verifier keyresp-admin >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
[ ! -e /usr/bin/keyresp-verifier ] && [ ! -e /usr/bin/keyresp-admin ] || fail "programs left after removal"
[ -e "$conf" ] || fail "removal took the configuration"
dpkg -P keyresp-verifier keyresp-admin >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -P"; }
[ ! -e "$conf" ] || fail "purge left the configuration"
[ -s "$key" ] || fail "purge took the fleet key"
[ -s /var/lib/keyresp-verifier/fleet.db ] || fail "purge took the store"
echo "package test passed"
