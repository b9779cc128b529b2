# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# wolfSSL's wolfCrypt, behind the one target keyresp_wolfcrypt.
#   KEYRESP_WOLFCRYPT=system   the system's libwolfssl through pkg-config
#                              (Debian: libwolfssl-dev; in a sysroot, set
#                              PKG_CONFIG_SYSROOT_DIR and PKG_CONFIG_LIBDIR)
#   KEYRESP_WOLFCRYPT=bundled  the static wolfCrypt that cross/build-sysroot.sh
#                              built into KEYRESP_SYSROOT with cross/wolfcrypt/user_settings.h
set(KEYRESP_WOLFCRYPT "system" CACHE STRING "Where wolfCrypt comes from: system or bundled")
set_property(CACHE KEYRESP_WOLFCRYPT PROPERTY STRINGS system bundled)

add_library(keyresp_wolfcrypt INTERFACE)
if(KEYRESP_WOLFCRYPT STREQUAL "bundled")
  find_library(KEYRESP_WOLFCRYPT_LIBRARY NAMES libwolfcrypt.a wolfcrypt REQUIRED)
  find_path(KEYRESP_WOLFCRYPT_INCLUDE_DIR NAMES user_settings.h REQUIRED)
  target_link_libraries(keyresp_wolfcrypt INTERFACE "${KEYRESP_WOLFCRYPT_LIBRARY}")
  target_include_directories(keyresp_wolfcrypt SYSTEM INTERFACE "${KEYRESP_WOLFCRYPT_INCLUDE_DIR}")
  target_compile_definitions(keyresp_wolfcrypt INTERFACE WOLFSSL_USER_SETTINGS)
elseif(KEYRESP_WOLFCRYPT STREQUAL "system")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(WOLFSSL REQUIRED IMPORTED_TARGET wolfssl)
  target_link_libraries(keyresp_wolfcrypt INTERFACE PkgConfig::WOLFSSL)
else()
  message(FATAL_ERROR "KEYRESP_WOLFCRYPT is '${KEYRESP_WOLFCRYPT}': system or bundled")
endif()
