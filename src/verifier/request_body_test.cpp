// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/request_body.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

const std::vector<std::string> CHECK_FIELDS{"challenge_id", "answer"};

TEST(RequestBody, TakesAnObjectOfTheNamedStringFields)
{
    const string_fields f = parse_string_fields(R"({"answer": "x", "challenge_id": "ab"})", CHECK_FIELDS);
    ASSERT_FALSE(f.refusal);
    EXPECT_EQ(f.at("challenge_id"), "ab");
    EXPECT_EQ(f.at("answer"), "x");
    // A field that is absent is no refusal: the list says what may be sent, not what must be, and
    // the caller asks has().
    const string_fields empty = parse_string_fields("{}", CHECK_FIELDS);
    ASSERT_FALSE(empty.refusal);
    EXPECT_FALSE(empty.has("answer"));
}

TEST(RequestBody, RefusesWhatIsNotSuchAnObject)
{
    const std::string long_key(63, 'a');
    const struct {
        std::string body;
        const char* code;
    } cases[] = {
        {"", "malformed_json"},
        {"[]", "malformed_json"},
        {"\"answer\"", "malformed_json"},
        {"{\"answer\": ", "malformed_json"},
        {"{\"answer\": \"\xff\"}", "malformed_json"},  // not UTF-8
        // A NUL is no JSON, wherever it stands: no part of a body is read
        // as if the body ended there.
        {std::string("{\"answer\": \"a\"}\0{\"x\": 1}", 25), "malformed_json"},
        {std::string("{\"answer\": \"a\"}\0", 17), "malformed_json"},
        {std::string("\0", 1), "malformed_json"},
        {R"({"answer": "a", "answer": "b"})", "duplicate_field"},
        {R"({"extra": {"k": 1, "k": 2}})", "duplicate_field"},
        {R"({"answer": "a", "extra": "b"})", "unknown_field"},
        {R"({"answer": 7})", "wrong_type"},
        {R"({"answer": null})", "wrong_type"},
        {R"({"answer": ["x"]})", "wrong_type"},
        // A key cut to fit the detail must not be cut inside a character.
        {"{\"" + long_key + "\xc3\xa9\": \"x\"}", "unknown_field"},
        {"{\"" + long_key + "\xc3\xa9\": \"x\", \"" + long_key + "\xc3\xa9\": \"y\"}", "duplicate_field"},
    };
    for (const auto& c : cases) {
        const string_fields f = parse_string_fields(c.body, CHECK_FIELDS);
        ASSERT_TRUE(f.refusal) << c.body;
        EXPECT_EQ(f.refusal->code, c.code) << c.body;
        // The detail goes into a JSON answer: it must dump.
        const nlohmann::json answer{{"detail", f.refusal->detail}};
        EXPECT_NO_THROW((void)answer.dump()) << c.body;
    }
}

TEST(RequestBody, QuotesOnlyAShortPrintableCut)
{
    EXPECT_EQ(quoted_cut("SN-1.a:b_c"), "SN-1.a:b_c");
    // Replacement goes byte by byte: the space, the newline and the quote give one '?' each, and
    // the two-byte character at the end gives two.
    EXPECT_EQ(quoted_cut("a b\n\"\xc3\xa9"), "a?b????");
    EXPECT_EQ(quoted_cut(std::string(100, 'x')).size(), 64u);
    EXPECT_EQ(quoted_cut("abcdef", 3), "abc");
}

}  // namespace
