#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds the guest's kernel: Linux from Debian's linux-source-6.1 for the
# qemu Malta board, MIPS32 release 1 (so that a 4Kc boots it as well as a
# 24Kc), little-endian, no modules. Debian's own Malta kernels are built for
# release 2 and hang on a 4Kc.
#
# The configuration starts from nothing (allnoconfig) and turns on what the
# guest uses, listed below with why; the guest suite is what checks that
# the list is enough. A full Malta configuration took about 18 minutes on
# two cores, this one a few.
#
# The kernel is kept under the cache (KERNEL_CACHE, by default
# ~/.cache/keyresp/kernel-malta-r1-RECIPE) and reused while this recipe
# and the kernel source are unchanged. Prints the path of vmlinux.
#
#   cross/guest/build-kernel.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sh "$root/tools/deps.sh" linux-source-6.1 flex bison bc make gcc xz-utils gcc-mipsel-linux-gnu \
    binutils-mipsel-linux-gnu

tarball=$(ls /usr/src/linux-source-6.1.tar.* | head -n 1)
recipe=$( (cat "$0"; dpkg-query -W -f='${Version}' linux-source-6.1) | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/keyresp
out=${KERNEL_CACHE:-$cache/kernel-malta-r1-$recipe}
if [ -f "$out/vmlinux" ]; then
    echo "$out/vmlinux"
    exit 0
fi

work="$out.build"
rm -rf "$work"
mkdir -p "$work"
echo "build-kernel: unpacking $tarball" >&2
tar -xf "$tarball" -C "$work" --strip-components=1
cd "$work"
kmake() {
    make -s ARCH=mips CROSS_COMPILE=mipsel-linux-gnu- "$@" >&2
}
# What the guest uses, and nothing else: allnoconfig turns off whatever
# this list leaves out (printk, sysfs, futexes, the FPU emulator that
# Debian's hard-float dropbear needs on a 24Kc, and the other basics that
# only an expert configuration can remove, stay on).
cat >keyresp.config <<'CONFIG'
# The board and the CPU: Malta, release 1, little-endian, one CPU.
CONFIG_MIPS_MALTA=y
CONFIG_CPU_MIPS32_R1=y
CONFIG_CPU_LITTLE_ENDIAN=y
CONFIG_HZ_100=y
# The 32-bit time system calls, which every kernel before 5.1 has: glibc
# (dropbear's) calls futex by its old number, and musl falls back to them
# where a unit's older kernel lacks the 64-bit ones.
CONFIG_COMPAT_32BIT_TIME=y
# Init and dropbear are ELF programs; the guest's files come in an initrd
# (gzip); init mounts devtmpfs, proc and tmpfs, one of them read-only.
CONFIG_BINFMT_ELF=y
CONFIG_BLK_DEV_INITRD=y
CONFIG_RD_GZIP=y
CONFIG_DEVTMPFS=y
CONFIG_DEVTMPFS_MOUNT=y
CONFIG_PROC_FS=y
CONFIG_TMPFS=y
# The console: the board's 16550 UART.
CONFIG_TTY=y
CONFIG_SERIAL_8250=y
CONFIG_SERIAL_8250_CONSOLE=y
# The ssh guest's network: IPv4 over the board's PCnet32 on PCI.
CONFIG_PCI=y
CONFIG_NET=y
CONFIG_UNIX=y
CONFIG_INET=y
CONFIG_NETDEVICES=y
CONFIG_ETHERNET=y
CONFIG_NET_VENDOR_AMD=y
CONFIG_PCNET32=y
# Loop devices and squashfs, the read-only image a unit's firmware mounts:
# built in since the first guest kernel and checked below, though the plan
# today makes its read-only mount from a tmpfs.
CONFIG_BLK_DEV=y
CONFIG_BLK_DEV_LOOP=y
CONFIG_MISC_FILESYSTEMS=y
CONFIG_SQUASHFS=y
CONFIG_SQUASHFS_ZLIB=y
# The suite's filter that refuses the newer system calls.
CONFIG_SECCOMP=y
CONFIG_SECCOMP_FILTER=y
# Power-off at the end of the plan, and a reset on panic (panic=-1).
CONFIG_POWER_RESET=y
CONFIG_POWER_RESET_PIIX4_POWEROFF=y
CONFIG_POWER_RESET_SYSCON=y
CONFIG
kmake KCONFIG_ALLCONFIG=keyresp.config allnoconfig
sed -n 's/^\(CONFIG_[A-Z0-9_]*=y\)$/\1/p' keyresp.config | while read -r line; do
    grep -qx "$line" .config || { echo "build-kernel: $line did not stay set" >&2; exit 1; }
done
for option in CPU_MIPS32_R1 CPU_LITTLE_ENDIAN BLK_DEV_INITRD RD_GZIP DEVTMPFS TMPFS SERIAL_8250_CONSOLE \
              PCNET32 BLK_DEV_LOOP SQUASHFS SECCOMP_FILTER; do
    grep -qx "CONFIG_$option=y" .config || { echo "build-kernel: CONFIG_$option did not stay set" >&2; exit 1; }
done
grep -q '^CONFIG_MODULES=y' .config && { echo "build-kernel: modules stayed on" >&2; exit 1; }
echo "build-kernel: building vmlinux" >&2
kmake -j"$(nproc 2>/dev/null || echo 2)" vmlinux
mipsel-linux-gnu-strip -o vmlinux.stripped vmlinux
mkdir -p "$out"
cp vmlinux.stripped "$out/vmlinux"
cp .config "$out/config"
cd /
rm -rf "$work"
echo "$out/vmlinux"
