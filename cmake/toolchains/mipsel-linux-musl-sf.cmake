# keyresp for the device: 32-bit little-endian MIPS, musl, soft float.
#
# With Debian's cross compiler (the default) KEYRESP_SYSROOT is what
# cross/build-sysroot.sh made. With a vendor SDK, set
# KEYRESP_TOOL_PREFIX=/path/to/bin/mipsel-openwrt-linux-musl- (say) and
# KEYRESP_SYSROOT to the SDK's sysroot.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(KEYRESP_TOOL_PREFIX "mipsel-linux-gnu-" CACHE STRING "Path and prefix of the cross compiler")
set(KEYRESP_ARCH_FLAGS "-EL -msoft-float -fno-pie -Os")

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
