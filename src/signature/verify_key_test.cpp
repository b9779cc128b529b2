// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "signature/verify_key.h"

#include <gtest/gtest.h>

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

TEST(VerifyKey, BuiltInBytesAreTheConfiguredKey)
{
    const uint8_t* der = load_verify_key();
    EXPECT_EQ(bytes(der, der + VERIFY_KEY_DER_LEN), der_of_configured_key());
    EXPECT_EQ(load_verify_key(), der);
}

}  // namespace
