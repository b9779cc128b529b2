// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "signature/verify_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run_program.h"

namespace {

// openssl, sharing nothing with the build's own conversion, gives the DER
// bytes that the built-in text must spell.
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

TEST(VerifyKey, BuiltInTextSpellsTheConfiguredKey)
{
    const std::string hex = VERIFY_KEY_HEX;
    EXPECT_EQ(hex.size(), 2 * VERIFY_KEY_DER_LEN);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

    const uint8_t* der = load_verify_key();
    EXPECT_EQ(bytes(der, der + VERIFY_KEY_DER_LEN), der_of_configured_key());
    for (uint32_t i = VERIFY_KEY_DER_LEN; i < VERIFY_KEY_DER_MAX; i++) {
        ASSERT_EQ(der[i], 0) << "byte " << i;
    }
    // Converting again gives the same bytes at the same place.
    const bytes first(der, der + VERIFY_KEY_DER_MAX);
    EXPECT_EQ(load_verify_key(), der);
    EXPECT_EQ(bytes(der, der + VERIFY_KEY_DER_MAX), first);
}

TEST(VerifyKey, NibbleRules)
{
    const struct {
        std::string text;
        bytes out;  // the bytes written; the rest stays 0xEE
    } cases[] = {
        {"AB", {0xAB}},
        {"Ab", {0xAB}},
        {"aB", {0xAB}},
        {"ab", {0xAB}},
        {"09afAF", {0x09, 0xAF, 0xAF}},
        {"G7", {0x07}},
        {"7G", {0x70}},
        {"zz", {0x00}},
        {"\x80" "5", {0x05}},
        {"\xff\xff", {0x00}},
        {"g:/@`G", {0x00, 0x00, 0x00}},
        {"abc", {0xAB}},
        {"a", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> der(VERIFY_KEY_DER_MAX, 0xEE);
        hex_to_key_bytes(c.text.c_str(), der.data());
        std::vector<uint8_t> expected(VERIFY_KEY_DER_MAX, 0xEE);
        std::copy(c.out.begin(), c.out.end(), expected.begin());
        EXPECT_EQ(der, expected) << c.text;
    }
}

TEST(VerifyKey, LongTextStopsAtTheBuffersEnd)
{
    const std::string text(2 * VERIFY_KEY_DER_MAX + 101, '1');
    std::vector<uint8_t> der(VERIFY_KEY_DER_MAX + 64, 0xEE);
    hex_to_key_bytes(text.c_str(), der.data());
    for (size_t i = 0; i < der.size(); i++) {
        ASSERT_EQ(der[i], i < VERIFY_KEY_DER_MAX ? 0x11 : 0xEE) << i;
    }
}

}  // namespace
