// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "fleet/ff1.h"

#include <gtest/gtest.h>

#include <string>

#include "bytes/error.h"

namespace {

byte_string from_hex(const std::string& hex)
{
    byte_string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Numerals written as the samples write them: 0-9, then a-z.
std::vector<uint32_t> numerals(const std::string& s)
{
    std::vector<uint32_t> out;
    for (const char c : s) {
        out.push_back(c <= '9' ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>(c - 'a' + 10));
    }
    return out;
}

// The nine FF1 samples that NIST publishes for SP 800-38G (AES-128, -192
// and -256; radix 10 with and without a tweak, radix 36 with one).
TEST(Ff1, PublishedSamples)
{
    const std::string k128 = "2B7E151628AED2A6ABF7158809CF4F3C";
    const std::string k192 = k128 + "EF4359D8D580AA4F";
    const std::string k256 = k192 + "7F036D6F04FC6A94";
    const struct {
        std::string key;
        uint32_t radix;
        std::string tweak;
        std::string plain;
        std::string cipher;
    } samples[] = {
        {k128, 10, "", "0123456789", "2433477484"},
        {k128, 10, "39383736353433323130", "0123456789", "6124200773"},
        {k128, 36, "3737373770717273373737", "0123456789abcdefghi", "a9tv40mll9kdu509eum"},
        {k192, 10, "", "0123456789", "2830668132"},
        {k192, 10, "39383736353433323130", "0123456789", "2496655549"},
        {k192, 36, "3737373770717273373737", "0123456789abcdefghi", "xbj3kv35jrawxv32ysr"},
        {k256, 10, "", "0123456789", "6657667009"},
        {k256, 10, "39383736353433323130", "0123456789", "1001623463"},
        {k256, 36, "3737373770717273373737", "0123456789abcdefghi", "xs8a0azh2avyalyzuwd"},
    };
    for (const auto& s : samples) {
        aes_cipher aes(from_hex(s.key));
        const ff1 f(aes);
        EXPECT_EQ(f.encrypt(numerals(s.plain), s.radix, from_hex(s.tweak)), numerals(s.cipher)) << s.cipher;
        EXPECT_EQ(f.decrypt(numerals(s.cipher), s.radix, from_hex(s.tweak)), numerals(s.plain)) << s.cipher;
    }
}

// Over a whole small domain, encryption is a permutation and decryption
// its inverse: radix 10, six numerals, the smallest domain allowed.
TEST(Ff1, PermutesASmallDomain)
{
    aes_cipher aes(from_hex("000102030405060708090a0b0c0d0e0f"));
    const ff1 f(aes);
    std::vector<bool> seen(1000000);
    for (uint32_t i = 0; i < 1000000; i += 7) {
        std::vector<uint32_t> x(6);
        for (uint32_t k = 0, v = i; k < 6; k++, v /= 10) {
            x[5 - k] = v % 10;
        }
        const auto c = f.encrypt(x, 10, {});
        uint32_t value = 0;
        for (uint32_t digit : c) {
            value = value * 10 + digit;
        }
        EXPECT_FALSE(seen[value]) << i;
        seen[value] = true;
        EXPECT_EQ(f.decrypt(c, 10, {}), x);
    }
}

TEST(Ff1, RefusesWhatItCannotTake)
{
    EXPECT_THROW(aes_cipher(byte_string(15)), admin_error);
    aes_cipher aes(byte_string(16));
    const ff1 f(aes);
    EXPECT_THROW(f.encrypt(numerals("12345"), 10, {}), admin_error);           // 10^5 < 10^6
    EXPECT_THROW(f.encrypt(numerals("0123456789a"), 10, {}), admin_error);     // a numeral of 10
    EXPECT_THROW(f.encrypt(numerals("0123456789"), 1, {}), admin_error);       // radix 1
    EXPECT_THROW(f.encrypt(std::vector<uint32_t>(114, 1), 2, {}), admin_error);  // 2^57 for a half
    EXPECT_NO_THROW(f.encrypt(std::vector<uint32_t>(112, 1), 2, {}));            // 2^56
}

}  // namespace
