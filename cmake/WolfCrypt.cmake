# wolfSSL's wolfCrypt, behind the one target keyresp_wolfcrypt. By default it
# is the system's libwolfssl found through pkg-config (Debian: libwolfssl-dev);
# a build that compiles wolfCrypt itself names its own target instead.
set(KEYRESP_WOLFCRYPT_TARGET "" CACHE STRING
    "A CMake target that provides wolfCrypt; empty: the system's wolfssl through pkg-config")

add_library(keyresp_wolfcrypt INTERFACE)
if(KEYRESP_WOLFCRYPT_TARGET)
  target_link_libraries(keyresp_wolfcrypt INTERFACE ${KEYRESP_WOLFCRYPT_TARGET})
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(WOLFSSL REQUIRED IMPORTED_TARGET wolfssl)
  target_link_libraries(keyresp_wolfcrypt INTERFACE PkgConfig::WOLFSSL)
endif()
