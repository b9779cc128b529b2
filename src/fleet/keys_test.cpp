// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "fleet/keys.h"

#include <gtest/gtest.h>

#include <set>

#include "bytes/error.h"

namespace {

// RFC 5869, appendix A: test case 1 (salt and info) and test case 3 (both
// empty, where libcrypto must be given no salt at all).
TEST(FleetKeys, HkdfTestVectors)
{
    const byte_string ikm(22, 0x0b);
    byte_string okm(42);
    hkdf_sha256(ikm, *from_hex("000102030405060708090a0b0c"),
                std::string("\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9"), okm);
    EXPECT_EQ(to_hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    hkdf_sha256(ikm, {}, "", okm);
    EXPECT_EQ(to_hex(okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(FleetKeys, EveryPurposeHasAKeyOfItsOwn)
{
    const byte_string fleet_key(FLEET_KEY_SIZE, 0x42);
    const fleet_keys k = derive_fleet_keys(fleet_key);
    EXPECT_EQ(k.record_id_key.size(), 32u);
    EXPECT_EQ(k.crc_seed_key.size(), 32u);
    EXPECT_EQ(k.seal_key.size(), 32u);
    EXPECT_EQ(k.key_id.size(), 16u);
    const auto plain = [](const secret_bytes& s) { return byte_string(s.begin(), s.end()); };
    const std::set<byte_string> distinct{plain(k.record_id_key), plain(k.crc_seed_key), plain(k.seal_key), fleet_key};
    EXPECT_EQ(distinct.size(), 4u);
    // Another fleet key changes every one of them.
    const fleet_keys other = derive_fleet_keys(byte_string(FLEET_KEY_SIZE, 0x43));
    EXPECT_NE(other.record_id_key, k.record_id_key);
    EXPECT_NE(other.crc_seed_key, k.crc_seed_key);
    EXPECT_NE(other.seal_key, k.seal_key);
    EXPECT_NE(other.key_id, k.key_id);

    EXPECT_THROW(derive_fleet_keys(byte_string(31)), admin_error);
    EXPECT_THROW(derive_fleet_keys(byte_string(33)), admin_error);
}

}  // namespace
