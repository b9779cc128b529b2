// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "bytes/bytes.h"

#include <gtest/gtest.h>

#include <set>

namespace {

byte_string of(const std::string& s)
{
    return byte_string(s.begin(), s.end());
}

// Strict decoding takes only what the encoder writes; keyresp's own reading
// takes unpadded text and stops at the first "=".
TEST(AdminBytes, StrictAndKeyrespDecoding)
{
    const struct {
        std::string text;
        std::optional<byte_string> strict;
        std::optional<byte_string> keyresp;
    } cases[] = {
        {"", of(""), of("")},
        {"Zm9vYmE=", of("fooba"), of("fooba")},
        {"Zm9vYmE", std::nullopt, of("fooba")},           // unpadded
        {"Zm9vYmF=", std::nullopt, of("fooba")},          // bits set behind the last byte
        {"Zg==Zm9v", std::nullopt, of("f")},              // text behind the padding
        {"Zm9v\n", std::nullopt, std::nullopt},           // a line end
        {"Zm9*", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_strict(c.text), c.strict) << c.text;
        EXPECT_EQ(decode_as_keyresp(c.text), c.keyresp) << c.text;
    }
    EXPECT_EQ(to_base64(of("fooba")), "Zm9vYmE=");
}

TEST(AdminBytes, HexAndRandom)
{
    const byte_string b{0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(b.data(), b.size()), "000fa5ff");
    EXPECT_EQ(from_hex("000fa5ff"), b);
    EXPECT_EQ(from_hex(""), byte_string{});
    for (const char* bad : {"0", "000fa5f", "0G", "0F", " 00", "0x"}) {
        EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(random_bytes(0).size(), 0u);
    std::set<byte_string> seen;
    for (int i = 0; i < 20; i++) {
        seen.insert(random_bytes(16));
        EXPECT_LT(random_below(7), 7u);
    }
    EXPECT_EQ(seen.size(), 20u);
    // More than the random source gives in one call, as the largest
    // key-record file needs: every 64 KiB block differs.
    const byte_string many = random_bytes(4194300);
    ASSERT_EQ(many.size(), 4194300u);
    std::set<byte_string> blocks;
    for (size_t at = 0; at + 65536 <= many.size(); at += 65536) {
        blocks.insert(byte_string(many.begin() + static_cast<std::ptrdiff_t>(at),
                                  many.begin() + static_cast<std::ptrdiff_t>(at + 65536)));
    }
    EXPECT_EQ(blocks.size(), many.size() / 65536);
}

}  // namespace

namespace {

TEST(EscapedLine, KeepsWhatReadsAndEscapesWhatCouldEndALineOrReachATerminal)
{
    const std::pair<std::string, std::string> rows[] = {
        {"/var/lib/keyresp-verifier/fleet.db: attempt to write a readonly database",
         "/var/lib/keyresp-verifier/fleet.db: attempt to write a readonly database"},
        {"quotes \"and\" <angles>", "quotes \"and\" <angles>"},
        {"two\nlines\r", "two\\x0alines\\x0d"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"back\\slash", "back\\x5cslash"},  // so that \x0a above cannot be forged
        {"caf\xc3\xa9\x7f", "caf\\xc3\\xa9\\x7f"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
    };
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(escaped_line(in), out);
    }
    EXPECT_EQ(escaped_line("abcdef", 3), "abc");
}

}  // namespace
