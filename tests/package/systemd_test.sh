#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# keyresp-verifier's unit under a real systemd: a Debian 12 root made with
# debootstrap is booted in a container (systemd-nspawn), the packages of
# the build before this release are installed in it, and a test inside it
# does what docs/operating.md says, enables and starts the service with
# systemctl and checks one answer through it; then installs this release's
# packages over it under checks (the service restarted, serving the older
# store, no record valid twice, none lost) and migrates the store. Then it
# looks at the running service from outside its sandbox: its user, no
# capabilities, no new privileges, a system call filter, the file system
# read-only but its state folder. Then the docs' configuration as an
# operator changes it: reloads taken and refused (systemctl reload failing
# then), configurations that --check-config, a reload and a start all
# refuse, a store that stops answering in the journal's warnings, a
# PostgreSQL store logged in by systemd's credential (a server on this
# machine's loopback), the fleet's keys in a SoftHSM2 token, a rotation of
# the fleet key; and stops it.
#
#   sh tests/package/systemd_test.sh
#
# Takes the packages from build/deb and the build before's from
# build/deb-previous/deb (tools/previous-build.sh --packages), and answers
# with build/release/keyresp.
# Runs as root; the container shares this machine's network, so port 8460
# on loopback must be free.
set -eu
cd "$(dirname "$0")/../.."
[ "$(id -u)" -eq 0 ] || { echo "$0: boots a container: run it as root" >&2; exit 2; }
sh tools/deps.sh debootstrap systemd-container
admin_deb=$(ls build/deb/keyresp-admin_*.deb)
verifier_deb=$(ls build/deb/keyresp-verifier_*.deb)

root=$(mktemp -d /tmp/keyresp-nspawn-XXXXXX)
# A PostgreSQL server on this machine's loopback, which the container
# shares, that takes password logins only: the docs' password file and
# unit drop-in must log the service in.
pg=$(mktemp -d /tmp/keyresp-nspawn-pg-XXXXXX)
pgbin=$(ls -d /usr/lib/postgresql/*/bin | tail -n 1)
pgport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
pgpassword=$(openssl rand -hex 16)
stop_pg() { runuser -u postgres -- "$pgbin/pg_ctl" -D "$pg/data" -m immediate stop >/dev/null 2>&1 || true; }
trap 'stop_pg; rm -rf "$root" "$pg"' EXIT
chown postgres "$pg"
(cd "$pg" && runuser -u postgres -- "$pgbin/initdb" -D "$pg/data" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 >"$pg/initdb.log" 2>&1) || { cat "$pg/initdb.log" >&2; exit 1; }
runuser -u postgres -- "$pgbin/pg_ctl" -D "$pg/data" -w -l "$pg/server.log" \
    -o "-p $pgport -k $pg -c listen_addresses=127.0.0.1" start >/dev/null || { cat "$pg/server.log" >&2; exit 1; }
runuser -u postgres -- "$pgbin/psql" -h "$pg" -p "$pgport" -U postgres -q \
    -c "CREATE ROLE keyresp LOGIN PASSWORD '$pgpassword'" -c "CREATE DATABASE fleet OWNER keyresp" ||
    { echo "$0: cannot make the test's PostgreSQL role" >&2; exit 1; }

# What the packages link, installed with the root so that dpkg -i inside
# needs no network; the versions are the ones the mirror has, as apt would
# pick them.
libs=$(for d in "$admin_deb" "$verifier_deb"; do dpkg-deb -f "$d" Depends; done |
    tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' | sort -u | tr '\n' ',' | sed 's/,$//')
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
debootstrap --variant=minbase --include="systemd,systemd-sysv,dbus,curl,softhsm2,$libs" bookworm "$root/fs" \
    "${mirror:-http://deb.debian.org/debian}" >"$root/debootstrap.log" 2>&1 ||
    { tail -n 20 "$root/debootstrap.log" >&2; echo "$0: debootstrap failed" >&2; exit 1; }

mkdir -p "$root/fs/root/keyresp/previous"
cp "$admin_deb" "$verifier_deb" build/release/keyresp "$root/fs/root/keyresp/"
# The build before this release's packages (tools/previous-build.sh
# --packages), which the machine runs first and this release's upgrade.
cp build/deb-previous/deb/keyresp-admin_*.deb build/deb-previous/deb/keyresp-verifier_*.deb \
    "$root/fs/root/keyresp/previous/"
# The docs' blocks that the test inside writes as files, as they stand.
doc_block() {
    awk -v name="$1" '
        index($0, "<!-- tested: " name " ") == 1 { found = 1; next }
        found && !inside && /^```/ { inside = 1; next }
        inside && /^```/ { exit }
        inside { print }' docs/operating.md
}
mkdir -p "$root/fs/root/keyresp/blocks"
for block in two-generations service-pgpass service-token-config service-token-unit; do
    doc_block "$block" >"$root/fs/root/keyresp/blocks/$block"
    [ -s "$root/fs/root/keyresp/blocks/$block" ] || { echo "$0: docs/operating.md has no block $block" >&2; exit 1; }
done
printf 'pgport=%s\npgpassword=%s\n' "$pgport" "$pgpassword" >"$root/fs/root/keyresp/pg.env"
cat >"$root/fs/root/keyresp/inside.sh" <<'INSIDE'
#!/bin/sh
# Runs inside the booted container; its last line says PASS or FAIL.
set -u
fail() { echo "FAIL: $*"; exit 1; }
cd /root/keyresp
# The build before this release, installed and set up as the docs say;
# this release's packages go over it below.
dpkg -i previous/keyresp-admin_*.deb previous/keyresp-verifier_*.deb >dpkg.log 2>&1 || { cat dpkg.log; fail "dpkg -i"; }
systemctl is-enabled keyresp-verifier >/dev/null 2>&1 && fail "enabled on installing"
systemctl is-active keyresp-verifier >/dev/null 2>&1 && fail "started on installing"

# docs/operating.md, word for word.
keyresp-admin fleet-key /etc/keyresp/fleet.key || fail "fleet-key"
chgrp _keyresp /etc/keyresp/fleet.key
chmod 0640 /etc/keyresp/fleet.key
install -d -o _keyresp -g _keyresp -m 0750 /var/lib/keyresp-verifier
runuser -u _keyresp -- keyresp-admin provision --store sqlite:/var/lib/keyresp-verifier/fleet.db --fleet-key /etc/keyresp/fleet.key --serial SN-1 --count 1024 /var/lib/keyresp-verifier/SN-1.bin ||
    fail "provision"
token=$(runuser -u _keyresp -- keyresp-admin token --store sqlite:/var/lib/keyresp-verifier/fleet.db --name backend --role check) ||
    fail "token"
# A check every 50 ms across the upgrade asks more challenges of SN-1 than
# its limit allows: raised for the upgrade by the unit's words (a systemd
# drop-in, not the conffile, which the build before's packages would have
# dpkg ask about), and taken away again after it.
mkdir -p /etc/systemd/system/keyresp-verifier.service.d
printf '[Service]\nExecStart=\nExecStart=/usr/bin/keyresp-verifier --config /etc/keyresp/verifier.conf --unit-challenges-per-minute 100000\n' \
    >/etc/systemd/system/keyresp-verifier.service.d/test-limits.conf
systemctl enable --now keyresp-verifier || { journalctl -u keyresp-verifier --no-pager; fail "systemctl enable --now"; }

# Type=notify: started means listening, so it answers at once.
[ "$(systemctl show -p Type --value keyresp-verifier)" = notify ] || fail "the unit is not Type=notify"
curl -fs http://127.0.0.1:8460/healthz >/dev/null 2>&1 ||
    { journalctl -u keyresp-verifier --no-pager; fail "started, but not answering on 127.0.0.1:8460"; }

field() { sed -n "s/.*\"$1\": *\"\\{0,1\\}\\([^\",}]*\\).*/\\1/p"; }
auth="Authorization: Bearer $token"
# One check of SN-1, answered by the device program: VERDICT INDEX ID
# ANSWER on one line ("refused" for a request the service did not answer).
# check UNIT FILE: another unit than SN-1.
check() {
    unit=${1:-SN-1} file=${2:-/var/lib/keyresp-verifier/SN-1.bin}
    challenge=$(curl -fsS -m 5 -H "$auth" -d "{\"unit\": \"$unit\"}" http://127.0.0.1:8460/v1/challenges 2>/dev/null) ||
        { echo refused; return; }
    id=$(printf '%s' "$challenge" | field challenge_id)
    c=$(printf '%s' "$challenge" | field challenge)
    i=$(printf '%s' "$challenge" | field index)
    answer=$(./keyresp f1 "$file" "$c" "$i" | grep f1rsp:)
    v=$(curl -fsS -m 5 -H "$auth" -d "{\"challenge_id\": \"$id\", \"answer\": \"$answer\"}" \
        http://127.0.0.1:8460/v1/checks 2>/dev/null | field verdict)
    echo "${v:-refused} $i $id $answer"
}
set -- $(check) "" "" "" ""
verdict=$1 answer=$4
[ "$verdict" = valid ] || fail "verdict '$verdict' from the build before"

# This release's packages over the build before's running service, under
# checks: restarted once its files are in, serving the older store as it
# is, no record valid twice and none lost; then the migration, as
# docs/operating.md gives it.
(while :; do check; sleep 0.05; done) >checks.txt &
checking=$!
sleep 1
dpkg -i keyresp-admin_*.deb keyresp-verifier_*.deb </dev/null >upgrade.log 2>&1 || { cat upgrade.log; fail "dpkg -i over the build before"; }
sleep 2
kill "$checking"
wait "$checking" 2>/dev/null
systemctl is-active keyresp-verifier >/dev/null || { cat upgrade.log; fail "the upgrade left the service stopped"; }
keyresp-verifier --version | head -n 1 | grep -q "$(dpkg-query -W -f='${Version}' keyresp-verifier | sed 's/+git.*//')" ||
    fail "the service's program is not this release's"
[ -z "$(awk '$1 == "valid" {print $2}' checks.txt | sort | uniq -d)" ] || fail "a record valid twice across the upgrade"
# A check every 50 ms and more. The build before's own packaging stops its
# service when dpkg unpacks the new one (this release's restarts it
# instead), so the gap is the unpacking's and the restart's: at most 10 s
# (200 refused); afterwards it serves again by itself.
refused=$(grep -c '^refused' checks.txt || true)
[ "$refused" -le 200 ] || { cat upgrade.log; fail "$refused checks refused across the upgrade"; }
awk '$1 == "valid" {print $3, $4}' checks.txt | while read -r id answer; do
    again=$(curl -fsS -H "$auth" -d "{\"challenge_id\": \"$id\", \"answer\": \"$answer\"}" \
        http://127.0.0.1:8460/v1/checks | field verdict)
    [ "$again" = challenge_used ] || { echo "lost: $id $again"; exit 1; }
done || fail "a valid answer was lost across the upgrade"
echo "upgrade from the build before: $(grep -c '^valid' checks.txt) checks valid, $refused refused"
runuser -u _keyresp -- keyresp-admin migrate --store sqlite:/var/lib/keyresp-verifier/fleet.db --dry-run || fail "migrate --dry-run"
runuser -u _keyresp -- keyresp-admin migrate --store sqlite:/var/lib/keyresp-verifier/fleet.db || fail "migrate"
set -- $(check) "" "" "" ""
verdict=$1 answer=$4
[ "$verdict" = valid ] || { journalctl -u keyresp-verifier --no-pager | tail -n 5; fail "verdict '$verdict' after the migration"; }
echo "verdict through the systemd service: $verdict"
rm /etc/systemd/system/keyresp-verifier.service.d/test-limits.conf
systemctl daemon-reload
systemctl restart keyresp-verifier || fail "systemctl restart"

# The sandbox, read off the running process.
pid=$(systemctl show -p MainPID --value keyresp-verifier)
[ "$pid" -gt 0 ] || fail "no main process"
status=/proc/$pid/status
[ "$(awk '/^Uid:/ {print $2}' "$status")" = "$(id -u _keyresp)" ] || fail "not running as _keyresp"
[ "$(awk '/^NoNewPrivs:/ {print $2}' "$status")" = 1 ] || fail "NoNewPrivs is off"
[ "$(awk '/^Seccomp:/ {print $2}' "$status")" = 2 ] || fail "no system call filter"
[ "$(awk '/^CapEff:/ {print $2}' "$status")" = 0000000000000000 ] || fail "it holds capabilities"
[ "$(awk '/^CapBnd:/ {print $2}' "$status")" = 0000000000000000 ] || fail "its bounding set is not empty"
# ProtectSystem=strict: / read-only, the state folder writable.
awk '$5 == "/" {print $6}' "/proc/$pid/mountinfo" | grep -q '^ro' || fail "/ is writable to it"
awk '$5 == "/var/lib/keyresp-verifier" {print $6}' "/proc/$pid/mountinfo" | grep -q '^rw' ||
    fail "its state folder is not writable to it"
echo "sandbox: user _keyresp, NoNewPrivs, seccomp filter, no capabilities, / read-only, state folder writable"

# docs/operating.md, word for word: the dry run, as the service's user.
runuser -u _keyresp -- keyresp-verifier --config /etc/keyresp/verifier.conf --check-config >check.txt 2>&1 ||
    { cat check.txt; fail "--check-config refuses the installed configuration"; }
grep -q "the configuration is good" check.txt || { cat check.txt; fail "--check-config said no more"; }
metric() { curl -fsS http://127.0.0.1:8460/metrics | awk -v n="$1" '$1 == n {print $2}'; }

# A reload takes the configuration's new limits in the same process, and
# refuses what needs a restart, saying so, and failing.
echo "unit-challenges-per-minute = 7" >/etc/keyresp/verifier.conf.d/10-limits.conf
systemctl reload keyresp-verifier || { journalctl -u keyresp-verifier --no-pager; fail "systemctl reload"; }
[ "$(systemctl show -p MainPID --value keyresp-verifier)" = "$pid" ] || fail "the reload restarted it"
journalctl -u keyresp-verifier --no-pager | grep -q 'reloaded: unit-challenges-per-minute 6 -> 7' ||
    { journalctl -u keyresp-verifier --no-pager; fail "no reload line"; }
[ "$(metric keyresp_config_last_reload_successful)" = 1 ] || fail "the reload's gauge does not say it was taken"
echo "threads = 3" >>/etc/keyresp/verifier.conf.d/10-limits.conf
runuser -u _keyresp -- keyresp-verifier --config /etc/keyresp/verifier.conf --check-config >check.txt 2>&1 ||
    { cat check.txt; fail "--check-config refuses threads = 3, which a restart takes"; }
if systemctl reload keyresp-verifier 2>reload.txt; then fail "a refused reload reported as done"; fi
journalctl -u keyresp-verifier --no-pager | grep -q 'reload refused, nothing changed: --threads changes only with a restart' ||
    { journalctl -u keyresp-verifier --no-pager; fail "no refusal line"; }
[ "$(metric keyresp_config_last_reload_successful)" = 0 ] || fail "the reload's gauge does not say it was refused"
systemctl is-active keyresp-verifier >/dev/null || fail "not running after the reloads"
curl -fs http://127.0.0.1:8460/healthz >/dev/null || fail "not answering after the reloads"
echo "reload: limits taken in the same process, a restart-only setting refused and systemctl reload failed"

# Configurations a start must refuse, each in a drop-in: --check-config
# (as the service's user), systemctl reload and a start all refuse it and
# say why, the refused reload leaving the service serving; mended, it
# starts again.
keyresp-admin fleet-key /etc/keyresp/root-only.key || fail "fleet-key root-only.key"
refused_everywhere() {  # WHAT CONTENT SAYS
    what=$1
    printf "$2" >/etc/keyresp/verifier.conf.d/15-case.conf
    if runuser -u _keyresp -- keyresp-verifier --config /etc/keyresp/verifier.conf --check-config >check.txt 2>&1; then
        fail "$what: --check-config took it"
    fi
    grep -qF -- "$3" check.txt || { cat check.txt; fail "$what: --check-config did not say '$3'"; }
    if systemctl reload keyresp-verifier 2>/dev/null; then fail "$what: systemctl reload took it"; fi
    journalctl -u keyresp-verifier --no-pager -n 20 | grep -qF -- "$3" || fail "$what: the refused reload does not say why"
    [ "$(systemctl show -p MainPID --value keyresp-verifier)" = "$pid" ] || fail "$what: the refused reload restarted it"
    curl -fs http://127.0.0.1:8460/healthz >/dev/null || fail "$what: not serving after the refused reload"
    if systemctl restart keyresp-verifier 2>/dev/null; then fail "$what: it started with it"; fi
    journalctl -u keyresp-verifier --no-pager -n 40 | grep -qF -- "$3" || fail "$what: the refused start does not say why"
    rm /etc/keyresp/verifier.conf.d/15-case.conf
    systemctl reset-failed keyresp-verifier
    systemctl restart keyresp-verifier || fail "$what: no start once mended"
    pid=$(systemctl show -p MainPID --value keyresp-verifier)
    echo "refused everywhere: $what"
}
refused_everywhere "a typo" 'max-failures = 5\nthreds = 3\n' "15-case.conf:2: threds is not an option"
refused_everywhere "a setting twice in one file" 'ttl = 30\nmax-failures = 4\nttl = 20\n' \
    "15-case.conf:3: ttl is set again (first on line 1)"
refused_everywhere "a missing key file appended" 'ttl = 60\nfleet-key = /etc/keyresp/missing.key\n' \
    "/etc/keyresp/missing.key"
refused_everywhere "a key file the service may not read" 'fleet-key = /etc/keyresp/root-only.key\n' \
    "/etc/keyresp/root-only.key"
if keyresp-verifier --config /etc/keyresp/verifier.conf --ttl 5 --ttl 6 --check-config 2>check.txt; then
    fail "a setting twice on the command line taken"
fi
grep -q -- "--ttl" check.txt || { cat check.txt; fail "a setting twice on the command line not named"; }

# The store stops answering (another process holds SQLite's write lock,
# as a hung writer would): the request is a 503, and the journal's
# warnings show it, as docs/operating.md says, the requests answered not.
perl -e 'use Fcntl; open(F, "+<", $ARGV[0]) or die "open: $!";
    fcntl(F, F_SETLK, pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 120, 1, 0)) or die "lock: $!"; sleep 8' \
    /var/lib/keyresp-verifier/fleet.db-shm &
locker=$!
sleep 1
status=$(curl -s -o /dev/null -w '%{http_code}' -m 15 -H "$auth" -d '{}' http://127.0.0.1:8460/v1/challenges)
wait "$locker" || fail "the lock on the store could not be taken"
[ "$status" = 503 ] || fail "a store that does not answer gave $status"
journalctl -u keyresp-verifier -p warning >warnings.txt
grep -q 'POST /v1/challenges 503 store_unavailable: ' warnings.txt || { cat warnings.txt; fail "journalctl -p warning does not show the store's failure"; }
grep -q ' 20[01] ' warnings.txt && fail "requests answered show among the warnings"
grep -q ' request_id=[0-9a-f]* token=backend ms=' warnings.txt || fail "the request line names no request id, token or time"
echo "journal: the store's failure at warning, with its request id, token and time"

# A PostgreSQL store, its password given as docs/operating.md says: the
# file root's, handed to the service by systemd.
. ./pg.env
install -m 0600 /dev/null /etc/keyresp/pgpass
mkdir -p /etc/systemd/system/keyresp-verifier.service.d
echo "127.0.0.1:$pgport:fleet:keyresp:$pgpassword" >/etc/keyresp/pgpass
cp blocks/service-pgpass /etc/systemd/system/keyresp-verifier.service.d/pgpass.conf
systemctl daemon-reload
store="postgresql://keyresp@127.0.0.1:$pgport/fleet"
PGPASSFILE=/etc/keyresp/pgpass keyresp-admin provision --store "$store" --fleet-key /etc/keyresp/fleet.key --serial PG-1 \
    --count 1024 /root/keyresp/PG-1.bin || fail "provision on PostgreSQL"
pgtoken=$(PGPASSFILE=/etc/keyresp/pgpass keyresp-admin token --store "$store" --name backend --role check) || fail "token on PostgreSQL"
if keyresp-verifier --config /etc/keyresp/verifier.conf --store "postgresql://keyresp:$pgpassword@127.0.0.1:$pgport/fleet" \
    --check-config 2>check.txt; then fail "a store URL with a password taken"; fi
grep -q "password file" check.txt || { cat check.txt; fail "a store URL with a password refused without saying where it goes"; }
grep -q "$pgpassword" check.txt && fail "the refusal shows the password"
printf 'store = "%s"\n' "$store" >/etc/keyresp/verifier.conf.d/30-store.conf
systemctl restart keyresp-verifier || { journalctl -u keyresp-verifier --no-pager | tail -n 20; fail "no start on PostgreSQL"; }
sqlite_auth=$auth
auth="Authorization: Bearer $pgtoken"
set -- $(check PG-1 /root/keyresp/PG-1.bin) "" "" "" ""
[ "$1" = valid ] || { journalctl -u keyresp-verifier --no-pager | tail -n 20; fail "verdict '$1' on PostgreSQL"; }
auth=$sqlite_auth
rm /etc/keyresp/verifier.conf.d/30-store.conf /etc/systemd/system/keyresp-verifier.service.d/pgpass.conf
systemctl daemon-reload
echo "PostgreSQL: logged in by the credential, a URL with a password refused"

# The fleet's keys in a SoftHSM2 token, as docs/operating.md says.
runuser -u _keyresp -g _keyresp -G softhsm -- softhsm2-util --init-token --free --label keyresp --so-pin practise-so --pin practise-user
install -m 0640 -g _keyresp /dev/null /etc/keyresp/token.pin
printf 'practise-user\n' >/etc/keyresp/token.pin
runuser -u _keyresp -g _keyresp -G softhsm -- keyresp-admin fleet-key --pkcs11 "pkcs11:token=keyresp;object=fleet?module-path=/usr/lib/softhsm/libsofthsm2.so&pin-source=file:/etc/keyresp/token.pin" /etc/keyresp/fleet.key ||
    fail "the key ceremony into the token"
cp blocks/service-token-config /etc/keyresp/verifier.conf.d/20-token.conf
# Without the unit's drop-in the sandbox keeps the token out, and the
# start says whom it runs as.
if systemctl restart keyresp-verifier 2>/dev/null; then fail "started on the token without the unit's drop-in"; fi
journalctl -u keyresp-verifier --no-pager -n 20 | grep -q "did not start: .*, as _keyresp (groups _keyresp" ||
    { journalctl -u keyresp-verifier --no-pager -n 20; fail "the token's failure does not say whom it runs as"; }
cp blocks/service-token-unit /etc/systemd/system/keyresp-verifier.service.d/softhsm.conf
systemctl daemon-reload
systemctl reset-failed keyresp-verifier
systemctl restart keyresp-verifier || { journalctl -u keyresp-verifier --no-pager | tail -n 20; fail "no start on the token"; }
set -- $(check) "" "" "" ""
[ "$1" = valid ] || { journalctl -u keyresp-verifier --no-pager | tail -n 20; fail "verdict '$1' on the token"; }
[ "$(metric keyresp_token_calls_total)" -gt 0 ] || fail "the verifier did not use the token"
rm /etc/keyresp/verifier.conf.d/20-token.conf /etc/systemd/system/keyresp-verifier.service.d/softhsm.conf
systemctl daemon-reload
echo "token: the service judged through SoftHSM2 with the docs' drop-ins"

# The rotation, as docs/operating.md gives it for this machine: a unit of
# the new generation and one of the old both valid, none locked.
cp blocks/two-generations /etc/keyresp/verifier.conf.d/20-keys.conf
keyresp-admin fleet-key /etc/keyresp/fleet-2.key
chgrp _keyresp /etc/keyresp/fleet-2.key
chmod 0640 /etc/keyresp/fleet-2.key
runuser -u _keyresp -- keyresp-admin fleet-key --store sqlite:/var/lib/keyresp-verifier/fleet.db --rotate /etc/keyresp/fleet-2.key ||
    fail "fleet-key --rotate"
runuser -u _keyresp -- keyresp-verifier --config /etc/keyresp/verifier.conf --check-config || fail "--check-config after the rotation"
systemctl restart keyresp-verifier || { journalctl -u keyresp-verifier --no-pager | tail -n 20; fail "no start after the rotation"; }
runuser -u _keyresp -- keyresp-admin provision --store sqlite:/var/lib/keyresp-verifier/fleet.db --fleet-key /etc/keyresp/fleet-2.key \
    --serial SN-2 --count 1024 /var/lib/keyresp-verifier/SN-2.bin || fail "provision under generation 2"
for unit in SN-2 SN-2 SN-2 SN-1; do
    set -- $(check "$unit" "/var/lib/keyresp-verifier/$unit.bin") "" "" "" ""
    [ "$1" = valid ] || fail "$unit after the rotation: $1"
done
runuser -u _keyresp -- keyresp-admin units --store sqlite:/var/lib/keyresp-verifier/fleet.db --json >units.txt
grep -q '"locked":true' units.txt && { cat units.txt; fail "a unit locked after the rotation"; }
echo "rotation: generation 2 and generation 1 valid, no unit locked"

# An upgrade, as dpkg makes one (the same package again, over the running
# service and the drop-in written above): the service restarted once the
# new files are in, never left stopped, no conffile prompt (no terminal to
# answer one), the drop-in kept, a reload working afterwards (systemd has
# the unit anew).
pid=$(systemctl show -p MainPID --value keyresp-verifier)
(while :; do
    if curl -fs -m 2 http://127.0.0.1:8460/healthz >/dev/null 2>&1; then echo answered; else echo refused; fi
    sleep 0.05
done) >probes.txt &
probes=$!
dpkg -i keyresp-verifier_*.deb </dev/null >upgrade.log 2>&1 || { cat upgrade.log; fail "dpkg -i over the running service"; }
sleep 2
kill "$probes"
systemctl is-active keyresp-verifier >/dev/null || { cat upgrade.log; fail "the upgrade left the service stopped"; }
[ "$(systemctl show -p MainPID --value keyresp-verifier)" != "$pid" ] || fail "the upgrade did not restart it"
refused=$(grep -c refused probes.txt || true)
[ "$refused" -le 40 ] || fail "$refused probes refused across the upgrade (at most 2 s of a restart's)"
grep -qx "threads = 3" /etc/keyresp/verifier.conf.d/10-limits.conf || fail "the upgrade lost the drop-in"
systemctl reload keyresp-verifier || { journalctl -u keyresp-verifier --no-pager; fail "systemctl reload after the upgrade"; }
echo "upgrade: restarted, $refused of $(wc -l <probes.txt) probes refused"

systemctl stop keyresp-verifier
[ "$(systemctl show -p ExecMainStatus --value keyresp-verifier)" = 0 ] || fail "it did not exit 0 on stop"
journalctl -u keyresp-verifier --no-pager >journal.txt
grep -q "$token" journal.txt && fail "the journal holds the token"
grep -q "$answer" journal.txt && fail "the journal holds the answer"

# Removing the package stops a running service: none runs from a deleted
# program.
systemctl start keyresp-verifier || fail "systemctl start"
dpkg -r keyresp-verifier >remove.log 2>&1 || { cat remove.log; fail "dpkg -r"; }
systemctl is-active keyresp-verifier >/dev/null 2>&1 && fail "running after the package was removed"
grep -qx keyresp-verifier /proc/[0-9]*/comm 2>/dev/null && fail "a keyresp-verifier process outlived its package"
echo "remove: the service stopped"
echo PASS
INSIDE
cat >"$root/fs/etc/systemd/system/keyresp-package-test.service" <<'UNIT'
[Unit]
Description=keyresp package test, then power off
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'sh /root/keyresp/inside.sh >/root/keyresp/result.txt 2>&1; systemctl poweroff'
[Install]
WantedBy=multi-user.target
UNIT
mkdir -p "$root/fs/etc/systemd/system/multi-user.target.wants"
ln -s /etc/systemd/system/keyresp-package-test.service \
    "$root/fs/etc/systemd/system/multi-user.target.wants/keyresp-package-test.service"

# Not registered with a machine manager, in this process's own cgroup:
# this machine's init need not be systemd.
status=0
timeout 600 systemd-nspawn --quiet --register=no --keep-unit --directory="$root/fs" --boot \
    --console=pipe >"$root/boot.log" 2>&1 || status=$?
result=$root/fs/root/keyresp/result.txt
[ -f "$result" ] || { tail -n 40 "$root/boot.log" >&2; echo "FAIL: the container did not run the test (status $status)" >&2; exit 1; }
cat "$result"
[ "$(tail -n 1 "$result")" = PASS ] || exit 1
echo "systemd test passed"
