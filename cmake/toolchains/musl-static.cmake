# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Shared by the device toolchain files: a static keyresp on musl.
#
# Before including this, a toolchain file sets KEYRESP_TOOL_PREFIX (for
# example "mipsel-linux-gnu-", or "" for the host compiler) and
# KEYRESP_ARCH_FLAGS. Cache variables:
#   KEYRESP_SYSROOT           what cross/build-sysroot.sh made: musl in include/
#                             and lib/, the bundled wolfCrypt, the soft-float helpers
#   KEYRESP_MUSL_INCLUDE_DIR  musl's headers (default: KEYRESP_SYSROOT/include)
#   KEYRESP_MUSL_LIB_DIR      musl's crt files and libc.a (default: KEYRESP_SYSROOT/lib)
#
# A compiler built for musl (a vendor SDK's mipsel-*-linux-musl-g++) is used
# as it is, with --sysroot. Debian's compilers are built for glibc: with them
# the program is compiled against musl's headers and libstdc++'s header-only
# parts, and linked by hand against musl, without libstdc++ or glibc's start
# files. That works because keyresp uses no exceptions, no RTTI and nothing
# of libstdc++ that needs its library.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER "${KEYRESP_TOOL_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${KEYRESP_TOOL_PREFIX}g++")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
    KEYRESP_SYSROOT KEYRESP_MUSL_INCLUDE_DIR KEYRESP_MUSL_LIB_DIR KEYRESP_STATIC KEYRESP_MIPS_ARCH)

set(KEYRESP_SYSROOT "$ENV{KEYRESP_SYSROOT}" CACHE PATH "Sysroot made by cross/build-sysroot.sh")
if(NOT KEYRESP_SYSROOT)
  message(FATAL_ERROR "Set KEYRESP_SYSROOT to the folder that cross/build-sysroot.sh made")
endif()
set(KEYRESP_MUSL_INCLUDE_DIR "${KEYRESP_SYSROOT}/include" CACHE PATH "musl's headers")
set(KEYRESP_MUSL_LIB_DIR "${KEYRESP_SYSROOT}/lib" CACHE PATH "musl's crt files and libc.a")

set(CMAKE_FIND_ROOT_PATH "${KEYRESP_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Small, and the same bytes from every source and build folder. Stack
# protection as firmware build systems apply it by default (musl sets the
# canary from the kernel's AT_RANDOM bytes at start-up).
get_filename_component(source_root "${CMAKE_CURRENT_LIST_DIR}/../.." REALPATH)
set(common "${KEYRESP_ARCH_FLAGS} -fstack-protector-strong -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables -ffile-prefix-map=${source_root}=.")
# A vendor SDK's shared libwolfssl (KEYRESP_WOLFCRYPT=system) needs a
# dynamic link: KEYRESP_STATIC=OFF.
option(KEYRESP_STATIC "Link keyresp statically" ON)
# Not stripped here: the build keeps the symbols in a debug file of their
# own and strips the binary after the link (see CMakeLists.txt). The stack
# is not executable (GNU_STACK without X, which musl's code keeps).
set(link "-Wl,--gc-sections -Wl,--build-id=none -Wl,-z,noexecstack")
if(KEYRESP_STATIC)
  string(PREPEND link "-static ")
endif()

execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -dumpmachine
                OUTPUT_VARIABLE machine OUTPUT_STRIP_TRAILING_WHITESPACE)
if(machine MATCHES "musl")
  set(CMAKE_SYSROOT "${KEYRESP_SYSROOT}")
  set(CMAKE_C_FLAGS_INIT "${common}")
  set(CMAKE_CXX_FLAGS_INIT "${common} -fno-exceptions -fno-rtti")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${link}")
  return()
endif()

# The glibc-built compiler: its own header folders, found by asking it.
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -E -x c++ - -v
                INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE search)
string(REGEX MATCH "#include <...> search starts here:\n(.*)End of search list" _ "${search}")
string(REGEX REPLACE "\n" ";" dirs "${CMAKE_MATCH_1}")
set(cxx_includes "")
foreach(d IN LISTS dirs)
  string(STRIP "${d}" d)
  if(d MATCHES "/c\\+\\+/")
    string(APPEND cxx_includes " -isystem ${d}")
  endif()
endforeach()
execute_process(COMMAND "${CMAKE_C_COMPILER}" -print-file-name=include
                OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND "${CMAKE_C_COMPILER}" ${KEYRESP_ARCH_FLAGS} -print-libgcc-file-name
                OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)

set(c_includes "-nostdinc -isystem ${gcc_include} -isystem ${KEYRESP_MUSL_INCLUDE_DIR}")
set(CMAKE_C_FLAGS_INIT "${common} ${c_includes}")
set(CMAKE_CXX_FLAGS_INIT
    "${common} -fno-exceptions -fno-rtti -nostdinc ${cxx_includes} -isystem ${gcc_include} -isystem ${KEYRESP_MUSL_INCLUDE_DIR} -include ${CMAKE_CURRENT_LIST_DIR}/musl-glibc-compat.h")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link}")

# musl's start files and libc, and the compiler's runtime: libgcc, unless
# the toolchain file names archives to take its place.
if(NOT KEYRESP_COMPILER_RUNTIME)
  set(KEYRESP_COMPILER_RUNTIME "${libgcc}")
endif()
set(m "${KEYRESP_MUSL_LIB_DIR}")
set(runtime "-Wl,--start-group ${m}/libc.a ${KEYRESP_COMPILER_RUNTIME} -Wl,--end-group")
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
      "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> -nostdlib ${m}/crt1.o ${m}/crti.o <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${runtime} ${m}/crtn.o")
endforeach()
