#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# keyresp-verifier's unit under a real systemd: a Debian 12 root made with
# debootstrap is booted in a container (systemd-nspawn), the packages of
# the build before this release are installed in it, and a test inside it
# does what docs/operating.md says, enables and starts the service with
# systemctl and checks one answer through it; then installs this release's
# packages over it under checks (the service restarted, serving the older
# store, no record valid twice, none lost) and migrates the store. Then it looks at the running service from outside its
# sandbox: its user, no capabilities, no new privileges, a system call
# filter, the file system read-only but its state folder; and stops it.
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
trap 'rm -rf "$root"' EXIT

# What the packages link, installed with the root so that dpkg -i inside
# needs no network; the versions are the ones the mirror has, as apt would
# pick them.
libs=$(for d in "$admin_deb" "$verifier_deb"; do dpkg-deb -f "$d" Depends; done |
    tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' | sort -u | tr '\n' ',' | sed 's/,$//')
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
debootstrap --variant=minbase --include="systemd,systemd-sysv,dbus,curl,$libs" bookworm "$root/fs" \
    "${mirror:-http://deb.debian.org/debian}" >"$root/debootstrap.log" 2>&1 ||
    { tail -n 20 "$root/debootstrap.log" >&2; echo "$0: debootstrap failed" >&2; exit 1; }

mkdir -p "$root/fs/root/keyresp/previous"
cp "$admin_deb" "$verifier_deb" build/release/keyresp "$root/fs/root/keyresp/"
# The build before this release's packages (tools/previous-build.sh
# --packages), which the machine runs first and this release's upgrade.
cp build/deb-previous/deb/keyresp-admin_*.deb build/deb-previous/deb/keyresp-verifier_*.deb \
    "$root/fs/root/keyresp/previous/"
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
check() {
    challenge=$(curl -fsS -m 5 -H "$auth" -d '{"unit": "SN-1"}' http://127.0.0.1:8460/v1/challenges 2>/dev/null) ||
        { echo refused; return; }
    id=$(printf '%s' "$challenge" | field challenge_id)
    c=$(printf '%s' "$challenge" | field challenge)
    i=$(printf '%s' "$challenge" | field index)
    answer=$(./keyresp f1 /var/lib/keyresp-verifier/SN-1.bin "$c" "$i" | grep f1rsp:)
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

# A reload takes the configuration's new limits in the same process, and
# refuses what needs a restart, saying so.
echo "unit-challenges-per-minute = 7" >/etc/keyresp/verifier.conf.d/10-limits.conf
systemctl reload keyresp-verifier || { journalctl -u keyresp-verifier --no-pager; fail "systemctl reload"; }
[ "$(systemctl show -p MainPID --value keyresp-verifier)" = "$pid" ] || fail "the reload restarted it"
journalctl -u keyresp-verifier --no-pager | grep -q 'reloaded: unit-challenges-per-minute 6 -> 7' ||
    { journalctl -u keyresp-verifier --no-pager; fail "no reload line"; }
echo "threads = 3" >>/etc/keyresp/verifier.conf.d/10-limits.conf
systemctl reload keyresp-verifier || { journalctl -u keyresp-verifier --no-pager; fail "systemctl reload (refused)"; }
journalctl -u keyresp-verifier --no-pager | grep -q 'reload refused, nothing changed: --threads changes only with a restart' ||
    { journalctl -u keyresp-verifier --no-pager; fail "no refusal line"; }
systemctl is-active keyresp-verifier >/dev/null || fail "not running after the reloads"
curl -fs http://127.0.0.1:8460/healthz >/dev/null || fail "not answering after the reloads"
echo "reload: limits taken in the same process, a restart-only setting refused"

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
