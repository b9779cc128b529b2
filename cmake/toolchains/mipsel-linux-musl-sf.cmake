# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# keyresp for the device: 32-bit little-endian MIPS, musl, soft float.
#
# With Debian's cross compiler (the default) KEYRESP_SYSROOT is what
# cross/build-sysroot.sh made. With a vendor SDK, set
# KEYRESP_TOOL_PREFIX=/path/to/bin/mipsel-openwrt-linux-musl- (say) and
# KEYRESP_SYSROOT to the SDK's sysroot.
#
# KEYRESP_MIPS_ARCH is the -march of everything built: mips32 (release 1,
# the default) runs on every MIPS32 core of release 1 to 5; a core name such
# as 24kc, 74kc or 1004kc, or mips32r2, gives a build tuned for release 2
# cores that release 1 cores cannot run. Release 6 is not binary compatible
# with the others and is not supported.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(KEYRESP_TOOL_PREFIX "mipsel-linux-gnu-" CACHE STRING "Path and prefix of the cross compiler")
set(KEYRESP_MIPS_ARCH "mips32" CACHE STRING "-march for the device: mips32 (release 1), or a release 2 core such as 24kc")
# -mplt: calls in this non-PIC code go straight to their target, without
# the PIC call sequence and $gp reloads that abicalls code keeps otherwise.
set(KEYRESP_ARCH_FLAGS "-EL -march=${KEYRESP_MIPS_ARCH} -msoft-float -fno-pie -mplt -Os")

# Debian's mipsel libgcc.a is hard float: its floating-point helpers (which
# musl's printf reaches) would use the FPU and the hard-float argument
# registers, and compute garbage in a soft-float program. It is not linked.
# In its place: libsoftfp.a, GCC's own soft-fp sources built with
# -msoft-float, and libgcc-int.a, libgcc's integer helpers (64-bit division
# and shifts), which hold no FPU instruction and lose only their hard-float
# tag. cross/build-sysroot.sh makes both; a vendor SDK's musl compiler has a
# soft-float libgcc of its own and needs neither.
set(sysroot_lib "$ENV{KEYRESP_SYSROOT}/lib")
if(KEYRESP_SYSROOT)
  set(sysroot_lib "${KEYRESP_SYSROOT}/lib")
endif()
set(KEYRESP_COMPILER_RUNTIME "${sysroot_lib}/libsoftfp.a ${sysroot_lib}/libgcc-int.a")

find_program(KEYRESP_QEMU qemu-mipsel)
if(KEYRESP_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KEYRESP_QEMU}")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake")
