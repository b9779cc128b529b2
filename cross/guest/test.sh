#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# The device suite inside a booted MIPS Linux (qemu's Malta board, the
# project's release 1 kernel): the MIPS32 release 1 binary on the 4Kc and
# the 24Kc, the build tuned for the 24Kc on the 24Kc, and smoke runs (-v,
# f1, f2, f3) on the 34Kf, 74Kf and M14Kc, each also with every system call
# newer than Linux 3.2 refused; then keyresp-admin probe over ssh into a
# 24Kc guest. Any failure, or a piece that is missing, fails the run.
#
#   cross/guest/test.sh DEVICE_BUILD TUNED_BUILD HOST_BUILD
#
# DEVICE_BUILD and TUNED_BUILD are what cross/build-device.sh made without
# and with --arch 24kc; HOST_BUILD a release build with keyresp-admin.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -eq 3 ] || { echo "usage: $0 DEVICE_BUILD TUNED_BUILD HOST_BUILD" >&2; exit 2; }
device=$(cd "$1" && pwd)
tuned=$(cd "$2" && pwd)
admin=$(cd "$3" && pwd)/keyresp-admin
[ -x "$admin" ] || { echo "guest: no keyresp-admin in $3" >&2; exit 2; }
sh "$root/tools/deps.sh" qemu-system-mips qemu-user python3 openssl

kernel=$(sh "$here/build-kernel.sh")
cmake --build "$device" --target keyresp_guest_init >&2
init="$device/keyresp_guest_init"
sh "$root/cross/check-device-binary.sh" --release-1 "$init" >&2

# A guest keeps one core busy: as many boot at once as there are cores.
cores=$(nproc 2>/dev/null || echo 2)
pids=""
running=0
failed=0
guest() {
    python3 "$here/guest.py" --kernel "$kernel" --admin "$admin" --init "$init" "$@" &
    pids="$pids $!"
    running=$((running + 1))
    [ "$running" -lt "$cores" ] || settle
}
settle() {
    for pid in $pids; do
        wait "$pid" || failed=1
    done
    pids=""
    running=0
}
guest --build "$device" --cpu 4Kc
guest --build "$device" --cpu 24Kc
guest --build "$tuned" --cpu 24Kc
for cpu in 34Kf 74Kf M14Kc; do
    guest --build "$device" --cpu "$cpu" --smoke
done
settle
[ "$failed" -eq 0 ] || { echo "guest: a boot failed" >&2; exit 1; }

# keyresp-admin probe through ssh into a 24Kc guest that runs dropbear: a
# build with a key of its own passes, the default build fails with the
# published-key alarm.
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
"$admin" keygen --bits 2048 --private "$keys/signing.pem" --public "$keys/verify.pem"
sh "$root/tools/deps.sh" openssh-client
sh "$root/cross/build-device.sh" "$device-own-key" -DKEYRESP_VERIFY_KEY="$keys/verify.pem" >/dev/null
python3 "$here/ssh_probe.py" --own-key-build "$device-own-key" --own-signing-key "$keys/signing.pem" \
    --default-build "$device" --admin "$admin" --kernel "$kernel" --init "$init"
