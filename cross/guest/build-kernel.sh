#!/bin/sh
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Builds the guest's kernel: Linux from Debian's linux-source-6.1 for the
# qemu Malta board, MIPS32 release 1 (so that a 4Kc boots it as well as a
# 24Kc), little-endian, no modules, what the guest needs built in (initrd
# with gzip, devtmpfs, tmpfs, the 8250 serial console, PCnet32, loop,
# squashfs, seccomp filters). Debian's own Malta kernels are built for
# release 2 and hang on a 4Kc.
#
# The kernel is kept under the cache (KERNEL_CACHE, by default
# ~/.cache/keyresp/kernel-malta-r1-RECIPE) and reused while this recipe
# and the kernel source are unchanged; a build takes about a quarter of an
# hour on two cores. Prints the path of vmlinux.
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
kmake maltaup_defconfig
# Release 1, little-endian, one CPU; nothing loaded at run time.
scripts/config \
    -d CPU_MIPS32_R2 -e CPU_MIPS32_R1 -e CPU_LITTLE_ENDIAN -d CPU_BIG_ENDIAN \
    -d MODULES \
    -e BLK_DEV_INITRD -e RD_GZIP -d RD_BZIP2 -d RD_LZMA -d RD_XZ -d RD_LZO -d RD_LZ4 -d RD_ZSTD \
    -e DEVTMPFS -e DEVTMPFS_MOUNT -e TMPFS \
    -e SERIAL_8250 -e SERIAL_8250_CONSOLE \
    -e NET -e INET -e NETDEVICES -e ETHERNET -e NET_VENDOR_AMD -e PCNET32 \
    -e BLK_DEV_LOOP -e SQUASHFS -e SQUASHFS_ZLIB \
    -e SECCOMP -e SECCOMP_FILTER \
    -d DEBUG_INFO -d DEBUG_INFO_DWARF_TOOLCHAIN_DEFAULT -d DEBUG_INFO_DWARF4 -d DEBUG_INFO_DWARF5 \
    -e DEBUG_INFO_NONE -d FTRACE -d KPROBES
kmake olddefconfig
for option in CPU_MIPS32_R1 CPU_LITTLE_ENDIAN BLK_DEV_INITRD RD_GZIP DEVTMPFS TMPFS SERIAL_8250_CONSOLE \
              PCNET32 BLK_DEV_LOOP SQUASHFS SECCOMP_FILTER; do
    grep -qx "CONFIG_$option=y" .config || { echo "build-kernel: CONFIG_$option did not stay set" >&2; exit 1; }
done
grep -q '^CONFIG_MODULES=y' .config && { echo "build-kernel: modules stayed on" >&2; exit 1; }
echo "build-kernel: building vmlinux (about a quarter of an hour on two cores)" >&2
kmake -j"$(nproc 2>/dev/null || echo 2)" vmlinux
mipsel-linux-gnu-strip -o vmlinux.stripped vmlinux
mkdir -p "$out"
cp vmlinux.stripped "$out/vmlinux"
cp .config "$out/config"
cd /
rm -rf "$work"
echo "$out/vmlinux"
