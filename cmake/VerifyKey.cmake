# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# The verification key is a build-time setting. A public key file, PEM or
# DER, in the SubjectPublicKeyInfo form, becomes its DER bytes in a
# generated header. Anything that is not an RSA key of 1024, 2048,
# 3072 or 4096 bits with exponent 65537 stops the configuration, so that a
# malformed key never reaches a device.

find_program(KEYRESP_OPENSSL openssl)

# Reads `key_file` and sets <prefix>_HEX (the DER bytes in hex, to compare
# keys by), <prefix>_DER_BYTES (the same as a C initialiser), <prefix>_DER_LEN,
# <prefix>_MODULUS_BYTES, and <prefix>_MODULUS_OFFSET and
# <prefix>_EXPONENT_OFFSET (where they lie in the DER bytes) in the caller's
# scope.
function(keyresp_read_verify_key key_file prefix)
  set(what "KEYRESP_VERIFY_KEY (${key_file})")
  if(NOT EXISTS "${key_file}" OR IS_DIRECTORY "${key_file}")
    message(FATAL_ERROR "${what}: no such file")
  endif()
  if(NOT KEYRESP_OPENSSL)
    message(FATAL_ERROR "${what}: the openssl command is needed to read the key (Debian package openssl)")
  endif()

  file(READ "${key_file}" file_hex HEX)
  string(HEX "-----BEGIN PUBLIC KEY-----" pem_public)
  string(HEX "PRIVATE KEY-----" pem_private)
  string(FIND "${file_hex}" "${pem_private}" at_private)
  string(FIND "${file_hex}" "${pem_public}" at_public)
  if(NOT at_private EQUAL -1)
    message(FATAL_ERROR "${what}: this is a private key; give the public half (openssl pkey -in KEY -pubout)")
  elseif(NOT at_public EQUAL -1)
    set(form PEM)
  else()
    set(form DER)
  endif()

  string(MD5 tag "${key_file}")
  set(der_file "${CMAKE_BINARY_DIR}/keyresp-verify-key-${tag}.der")
  execute_process(
    COMMAND "${KEYRESP_OPENSSL}" pkey -pubin -inform ${form} -in "${key_file}" -outform DER -out "${der_file}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what}: not a public key in the SubjectPublicKeyInfo form (${form}):\n${err}")
  endif()
  file(READ "${der_file}" der_hex HEX)
  string(TOLOWER "${der_hex}" der_hex)
  string(TOLOWER "${file_hex}" file_hex)
  # DER has one encoding for one key; anything else, a PKCS#1 RSAPublicKey
  # included, is some other form of file.
  if(form STREQUAL "DER" AND NOT der_hex STREQUAL file_hex)
    message(FATAL_ERROR "${what}: not a DER SubjectPublicKeyInfo")
  endif()

  # rsaEncryption with NULL parameters right behind the outer SEQUENCE's
  # header; RSA-PSS and other algorithms differ.
  string(FIND "${der_hex}" "300d06092a864886f70d0101010500" at_rsa)
  if(NOT (at_rsa EQUAL 4 OR at_rsa EQUAL 6 OR at_rsa EQUAL 8))
    message(FATAL_ERROR "${what}: not an RSA key (rsaEncryption)")
  endif()
  execute_process(
    COMMAND "${KEYRESP_OPENSSL}" pkey -pubin -inform DER -in "${der_file}" -noout -text
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT text MATCHES "Public-Key: \\(([0-9]+) bit\\)")
    message(FATAL_ERROR "${what}: cannot read the key's size:\n${err}")
  endif()
  set(bits ${CMAKE_MATCH_1})
  if(NOT bits MATCHES "^(1024|2048|3072|4096)$")
    message(FATAL_ERROR "${what}: an RSA key of ${bits} bits; 1024, 2048, 3072 or 4096 are supported")
  endif()
  if(NOT text MATCHES "Exponent: 65537 ")
    message(FATAL_ERROR "${what}: the public exponent must be 65537")
  endif()

  string(LENGTH "${der_hex}" hex_len)
  math(EXPR der_len "${hex_len} / 2")
  math(EXPR modulus_bytes "${bits} / 8")

  # f3 takes the modulus and the exponent straight from the DER bytes, so
  # the device carries no ASN.1 parser. The encoding ends with the modulus
  # INTEGER's value and then the exponent's element, 02 03 01 00 01; the
  # modulus that openssl reads must stand right there, whole.
  execute_process(
    COMMAND "${KEYRESP_OPENSSL}" rsa -pubin -inform DER -in "${der_file}" -noout -modulus
    RESULT_VARIABLE rc OUTPUT_VARIABLE modulus ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT modulus MATCHES "^Modulus=([0-9A-F]+)$")
    message(FATAL_ERROR "${what}: cannot read the key's modulus:\n${err}")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" modulus_hex)
  string(LENGTH "${modulus_hex}" modulus_hex_len)
  set(tail "${modulus_hex}0203010001")
  string(LENGTH "${tail}" tail_len)
  math(EXPR tail_at "${hex_len} - ${tail_len}")
  math(EXPR modulus_hex_expected "${modulus_bytes} * 2")
  if(NOT modulus_hex_len EQUAL modulus_hex_expected OR tail_at LESS 0)
    message(FATAL_ERROR "${what}: the modulus is not ${modulus_bytes} bytes long")
  endif()
  string(SUBSTRING "${der_hex}" ${tail_at} ${tail_len} der_tail)
  if(NOT der_tail STREQUAL tail)
    message(FATAL_ERROR "${what}: the DER bytes do not end with the modulus and the exponent")
  endif()
  math(EXPR modulus_offset "${der_len} - 5 - ${modulus_bytes}")
  math(EXPR exponent_offset "${der_len} - 3")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," der_bytes "${der_hex}")
  set(${prefix}_HEX "${der_hex}" PARENT_SCOPE)
  set(${prefix}_DER_BYTES "${der_bytes}" PARENT_SCOPE)
  set(${prefix}_DER_LEN ${der_len} PARENT_SCOPE)
  set(${prefix}_MODULUS_BYTES ${modulus_bytes} PARENT_SCOPE)
  set(${prefix}_MODULUS_OFFSET ${modulus_offset} PARENT_SCOPE)
  set(${prefix}_EXPONENT_OFFSET ${exponent_offset} PARENT_SCOPE)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key_file}")
  endif()
endfunction()

# A static library `name` of the signature checker built for the key in
# `key_file`: the built-in key and the f3 command.
function(keyresp_add_signature_library name key_file)
  keyresp_read_verify_key("${key_file}" KEY)
  set(dir "${CMAKE_BINARY_DIR}/generated/${name}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/verify_key_config.h.in"
                 "${dir}/signature/verify_key_config.h" @ONLY)
  add_library(${name} STATIC
    "${PROJECT_SOURCE_DIR}/src/signature/verify_key.cpp"
    "${PROJECT_SOURCE_DIR}/src/signature/f3.cpp")
  target_include_directories(${name} PUBLIC "${dir}" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC keyresp_codec keyresp_output keyresp_wolfcrypt PRIVATE keyresp_program_flags)
  set(${name}_KEY_HEX "${KEY_HEX}" PARENT_SCOPE)
endfunction()
