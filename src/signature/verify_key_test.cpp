// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "signature/verify_key.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>

#include "support/fixtures.h"
#include "support/run_program.h"

namespace {

// openssl, sharing nothing with the build's own reading of the key file,
// gives the DER bytes that the built-in key must be.
bytes der_of_configured_key()
{
    temp_dir dir;
    const program_result r = run_program(
        "/usr/bin/openssl", {"openssl", "pkey", "-pubin", "-in", KEYRESP_CONFIGURED_KEY, "-inform",
                             std::string(KEYRESP_CONFIGURED_KEY).ends_with(".der") ? "DER" : "PEM",
                             "-outform", "DER", "-out", dir.file("key.der")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_file(dir.file("key.der"));
}

// The modulus as openssl prints it, in hex.
std::string modulus_of_configured_key()
{
    const program_result r = run_program(
        "/usr/bin/openssl", {"openssl", "rsa", "-pubin", "-in", KEYRESP_CONFIGURED_KEY, "-inform",
                             std::string(KEYRESP_CONFIGURED_KEY).ends_with(".der") ? "DER" : "PEM", "-noout",
                             "-modulus"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string prefix = "Modulus=";
    EXPECT_TRUE(r.out.starts_with(prefix)) << r.out;
    return r.out.substr(prefix.size(), r.out.find('\n') - prefix.size());
}

// Upper-case hex, as openssl prints it.
std::string hex_of(const uint8_t* p, size_t n)
{
    std::ostringstream text;
    text << std::hex << std::uppercase << std::setfill('0');
    for (size_t i = 0; i < n; i++) {
        text << std::setw(2) << static_cast<unsigned>(p[i]);
    }
    return text.str();
}

TEST(VerifyKey, BuiltInBytesAreTheConfiguredKey)
{
    const uint8_t* der = load_verify_key();
    EXPECT_EQ(bytes(der, der + VERIFY_KEY_DER_LEN), der_of_configured_key());
    EXPECT_EQ(load_verify_key(), der);
}

// f3 takes the modulus and the exponent at the offsets that the build
// found: they must be the key's, whole.
TEST(VerifyKey, ModulusAndExponentLieWhereTheBuildSays)
{
    const uint8_t* der = load_verify_key();
    ASSERT_LE(VERIFY_KEY_MODULUS_OFFSET + SIGNATURE_SIZE, VERIFY_KEY_DER_LEN);
    ASSERT_EQ(VERIFY_KEY_EXPONENT_OFFSET + VERIFY_KEY_EXPONENT_SIZE, VERIFY_KEY_DER_LEN);
    EXPECT_EQ(hex_of(der + VERIFY_KEY_MODULUS_OFFSET, SIGNATURE_SIZE), modulus_of_configured_key());
    EXPECT_EQ(hex_of(der + VERIFY_KEY_EXPONENT_OFFSET, VERIFY_KEY_EXPONENT_SIZE), "010001");
}

}  // namespace
