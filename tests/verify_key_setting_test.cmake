# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# The KEYRESP_VERIFY_KEY setting: RSA public keys of the supported sizes are
# read into the same DER bytes whether given as PEM or DER; every other file
# stops the configuration with a message that names the setting.
#
# Run as: cmake -DPROJECT_SOURCE_DIR=... -DWORK_DIR=... -P this file.
# With -DKEY=FILE it reads that one key and prints what it found.

include("${PROJECT_SOURCE_DIR}/cmake/VerifyKey.cmake")

if(DEFINED KEY)
  keyresp_read_verify_key("${KEY}" K)
  message("der_len=${K_DER_LEN} modulus=${K_MODULUS_BYTES} hex=${K_HEX}")
  return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(keys "${PROJECT_SOURCE_DIR}/tests/keys")

function(openssl)
  execute_process(COMMAND "${KEYRESP_OPENSSL}" ${ARGN} WORKING_DIRECTORY "${WORK_DIR}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN}: ${err}")
  endif()
endfunction()

function(read_key file out_rc out_text)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DPROJECT_SOURCE_DIR=${PROJECT_SOURCE_DIR} -DKEY=${file}
            -P "${CMAKE_CURRENT_LIST_FILE}"
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps its messages; fold them back into one line.
  string(REGEX REPLACE "[ \n]+" " " text "${out}${err}")
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

set(failures 0)
macro(expect_key file der_len modulus)
  read_key("${file}" rc text)
  if(NOT rc EQUAL 0 OR NOT text MATCHES "der_len=${der_len} modulus=${modulus} hex=([0-9a-f]+)")
    message(SEND_ERROR "${file}: expected a key of ${modulus} bytes, got: ${text}")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()
macro(expect_refused file reason)
  read_key("${file}" rc text)
  if(rc EQUAL 0 OR NOT text MATCHES "KEYRESP_VERIFY_KEY" OR NOT text MATCHES "${reason}")
    message(SEND_ERROR "${file}: expected refusal (${reason}), got: ${text}")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

# Usable keys.
openssl(pkey -pubin -in "${keys}/test-only-verify-key.pem" -outform DER -out test.der)
expect_key("${keys}/test-only-verify-key.pem" 162 128)
set(pem_hex "${CMAKE_MATCH_1}")
expect_key("${WORK_DIR}/test.der" 162 128)
if(NOT CMAKE_MATCH_1 STREQUAL pem_hex)
  message(SEND_ERROR "PEM and DER of one key give different bytes")
  math(EXPR failures "${failures} + 1")
endif()
string(SUBSTRING "${pem_hex}" 0 56 head)
if(NOT head STREQUAL "30819f300d06092a864886f70d010101050003818d00308189028181")
  message(SEND_ERROR "the 1024-bit key's DER does not start as a SubjectPublicKeyInfo: ${head}")
  math(EXPR failures "${failures} + 1")
endif()
expect_key("${keys}/test-only-2048-verify-key.pem" 294 256)
foreach(bits 3072 4096)
  openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:${bits} -out rsa${bits}.pem)
  openssl(pkey -in rsa${bits}.pem -pubout -out rsa${bits}.pub.pem)
endforeach()
expect_key("${WORK_DIR}/rsa3072.pub.pem" 422 384)
expect_key("${WORK_DIR}/rsa4096.pub.pem" 550 512)

# Files that are no usable key.
file(WRITE "${WORK_DIR}/garbage.pem" "not a key at all\n")
file(WRITE "${WORK_DIR}/empty.pem" "")
openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem)
openssl(pkey -in ec.pem -pubout -out ec.pub.pem)
openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out rsa512.pem)
openssl(pkey -in rsa512.pem -pubout -out rsa512.pub.pem)
openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1536 -out rsa1536.pem)
openssl(pkey -in rsa1536.pem -pubout -out rsa1536.pub.pem)
openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:3 -out e3.pem)
openssl(pkey -in e3.pem -pubout -out e3.pub.pem)
openssl(genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 -out pss.pem)
openssl(pkey -in pss.pem -pubout -out pss.pub.pem)
openssl(rsa -pubin -in "${keys}/test-only-verify-key.pem" -RSAPublicKey_out -outform DER -out pkcs1.der)
openssl(rsa -pubin -in "${keys}/test-only-verify-key.pem" -RSAPublicKey_out -out pkcs1.pem)

expect_refused("${WORK_DIR}/missing.pem" "no such file")
expect_refused("${WORK_DIR}" "no such file")
expect_refused("${WORK_DIR}/empty.pem" "not a public key")
expect_refused("${WORK_DIR}/garbage.pem" "not a public key")
expect_refused("${keys}/test-only-signing-key.pem" "private key")
expect_refused("${WORK_DIR}/ec.pub.pem" "not an RSA key")
expect_refused("${WORK_DIR}/pss.pub.pem" "not an RSA key")
expect_refused("${WORK_DIR}/rsa512.pub.pem" "512 bits")
expect_refused("${WORK_DIR}/rsa1536.pub.pem" "1536 bits")
expect_refused("${WORK_DIR}/e3.pub.pem" "exponent must be 65537")
expect_refused("${WORK_DIR}/pkcs1.der" "SubjectPublicKeyInfo")
expect_refused("${WORK_DIR}/pkcs1.pem" "SubjectPublicKeyInfo")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} key setting checks failed")
endif()
message("all key setting checks passed")
