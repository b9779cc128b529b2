# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# The device profile for this machine: static musl (Debian's musl-tools) and
# the bundled wolfCrypt with the device's settings, so that the device's
# configuration can be tested and measured natively.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KEYRESP_TOOL_PREFIX "" CACHE STRING "Path and prefix of the compiler")
set(KEYRESP_ARCH_FLAGS "-Os")
set(KEYRESP_MUSL_INCLUDE_DIR "/usr/include/x86_64-linux-musl" CACHE PATH "musl's headers")
set(KEYRESP_MUSL_LIB_DIR "/usr/lib/x86_64-linux-musl" CACHE PATH "musl's crt files and libc.a")
include("${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake")
