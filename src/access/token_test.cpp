// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "access/token.h"

#include <gtest/gtest.h>

namespace {

TEST(AccessToken, MadeParsedAndHashed)
{
    const byte_string id{1, 2, 3, 4, 5, 6, 7, 0xff};
    const byte_string secret(32, 0xab);
    const std::string token = make_token(id, secret);
    EXPECT_EQ(token, "01020304050607ff." + to_hex(secret));
    const auto parts = parse_token(token);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->id, "01020304050607ff");
    EXPECT_EQ(parts->secret, to_hex(secret));
    EXPECT_EQ(bearer_token("Bearer " + token)->secret, parts->secret);
    // SHA-256 of "abc", FIPS 180-2's first example.
    EXPECT_EQ(secret_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Equal in constant time means equal as strings are, neither more nor less:
// plain == is the model. A stored hash shorter than the computed one must
// not match on the computed one's first bytes.
TEST(AccessToken, HashesMatchOnlyWhenEqual)
{
    const std::string x = secret_hash("x");
    const std::pair<std::string, std::string> pairs[] = {
        {x, x},
        {x, secret_hash("y")},
        {x, x.substr(1)},
        {x, x.substr(0, 63)},
        {x.substr(0, 63), x},
        {"", ""},
        {x, ""},
        {std::string("ab\0", 3), "ab"},
        {"ab", std::string("ab\0", 3)},
        // The same but for the last digit, or the first.
        {x, x.substr(0, 63) + (x.back() == '0' ? "1" : "0")},
        {x, (x.front() == '0' ? "1" : "0") + x.substr(1)},
    };
    for (const auto& [a, b] : pairs) {
        EXPECT_EQ(same_hash(a, b), a == b) << a.size() << " and " << b.size() << " bytes";
    }
}

TEST(AccessToken, OnlyTheOneFormIsAToken)
{
    const std::string good = std::string(16, '1') + "." + std::string(64, 'f');
    ASSERT_TRUE(parse_token(good));
    for (const std::string& bad :
         {std::string(), std::string(16, '1') + std::string(64, 'f'), std::string(15, '1') + "." + std::string(64, 'f'),
          std::string(16, '1') + "." + std::string(63, 'f'), std::string(16, '1') + "." + std::string(64, 'F'),
          std::string(16, 'g') + "." + std::string(64, 'f'), good + ".", good + "\n", " " + good,
          std::string(17, '1') + "." + std::string(64, 'f'), std::string(16, '1') + "." + std::string(65, 'f'),
          std::string(32, '1') + "." + std::string(128, 'f')}) {
        EXPECT_FALSE(parse_token(bad)) << bad;
    }
    // The scheme in any case, one or more spaces after it (RFC 9110).
    for (const std::string& header : {"Bearer " + good, "bearer " + good, "BEARER " + good, "Bearer  " + good}) {
        ASSERT_TRUE(bearer_token(header)) << header;
        EXPECT_EQ(bearer_token(header)->secret, std::string(64, 'f')) << header;
    }
    for (const std::string& header : {good, "Basic " + good, "Bearer" + good, "Bearer\t" + good, "Bearerx " + good,
                                      std::string("Bearer"), std::string("Bearer "), "Bearer " + good + " "}) {
        EXPECT_FALSE(bearer_token(header)) << header;
    }
    EXPECT_EQ(role_from_name("admin"), role::admin);
    EXPECT_EQ(role_from_name("check"), role::check);
    EXPECT_FALSE(role_from_name("Admin"));
}

// A token's serials: a list of serials and stems ending in '*', against a
// plain model (a prefix test per entry).
TEST(AccessToken, AScopeIsAListOfSerialsAndStems)
{
    struct one_case {
        std::string scope;
        std::string serial;
        bool in;
    };
    const std::vector<one_case> cases = {
        {"", "SN-1", true},           {"SN-1", "SN-1", true},        {"SN-1", "SN-10", false},
        {"SN-1*", "SN-10", true},     {"SN-1*", "SN-1", true},       {"SN-1*", "SN-", false},
        {"SN-1*", "XSN-1", false},    {"A,SN-1*", "SN-17", true},    {"A,B", "B", true},
        {"A,B", "AB", false},         {"*", "anything", true},       {"SN-*,LAB-7", "LAB-7", true},
        {"SN-*,LAB-7", "LAB-70", false},
    };
    for (const one_case& c : cases) {
        EXPECT_TRUE(valid_scope(c.scope) || c.scope.empty()) << c.scope;
        EXPECT_EQ(in_scope(c.scope, c.serial), c.in) << c.scope << " " << c.serial;
    }
    const std::vector<std::string> bad_scopes = {",", "A,", ",A", "A B", "A**", "**", "A*B", std::string(65, 'A'),
                                                 "SN-\n1"};
    for (const std::string& bad : bad_scopes) {
        EXPECT_FALSE(valid_scope(bad)) << bad;
    }
    EXPECT_TRUE(valid_scope(std::string(64, 'A') + "*"));
}

}  // namespace
