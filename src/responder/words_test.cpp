// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "responder/words.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ParseIndex, ReadsNumbersTheWayAtoiDoes)
{
    const char* in_range[] = {
        "0",  "7",   "  +7", "\t\n\v\f\r-3", "12abc", "abc", "",    "-",          "+",
        "- 5", "+-5", "-0",   "1e5",         "0x10",  "007", "0000000000000000000042",
        "2147483647", "-2147483648", " 1 2",
    };
    for (const char* w : in_range) {
        int32_t index = 12345;
        ASSERT_EQ(parse_index(w, &index), 0) << '"' << w << '"';
        EXPECT_EQ(index, std::atoi(w)) << '"' << w << '"';
    }
}

TEST(ParseIndex, OutOfRangeIsRefusedAndLeavesTheIndexAlone)
{
    const char* out_of_range[] = {
        "2147483648", "-2147483649", "99999999999999999999", "  +4294967296",
        "-99999999999999999999999999999999999999999", "2147483648abc",
    };
    for (const char* w : out_of_range) {
        int32_t index = 12345;
        EXPECT_EQ(parse_index(w, &index), -1) << w;
        EXPECT_EQ(index, 12345) << w;
    }
    int32_t index = 0;
    ASSERT_EQ(parse_index("-2147483648", &index), 0);
    EXPECT_EQ(index, INT32_MIN);
}

// Every length around the buffer's size and the four-byte steps: the word
// fits with its NUL, or is refused, and nothing past the buffer is touched.
TEST(CopyWord, FitsWithItsNulOrIsRefusedWithinTheBuffer)
{
    for (uint32_t cap : {1u, 3u, 4u, 5u, 8u, 9u, 64u}) {
        for (uint32_t len = 0; len <= cap + 2; len++) {
            const std::string word(len, 'w');
            std::string buf(cap + 4, '#');
            const int32_t result = copy_word(buf.data(), cap, word.c_str());
            if (len < cap) {
                EXPECT_EQ(result, static_cast<int32_t>(len)) << cap << " " << len;
                EXPECT_EQ(std::string(buf.c_str()), word);
            } else {
                EXPECT_EQ(result, -1) << cap << " " << len;
            }
            EXPECT_EQ(buf.substr(cap), "####") << cap << " " << len;
        }
    }
}

// A word is read no further than the buffer it must fit: the bytes behind
// the limit may not even be there.
// Every length around the limit and the four-byte steps, each word in a
// block of exactly the bytes it has: a word too long for the limit has no
// NUL within it, so a read past the limit leaves the block.
TEST(WordLength, MeasuresWithinTheLimitOrRefuses)
{
    for (uint32_t cap : {1u, 3u, 4u, 5u, 8u, 9u, 256u}) {
        for (uint32_t len = 0; len <= cap + 2; len++) {
            std::vector<char> word(len, 'w');
            if (len < cap) {
                word.push_back('\0');
            } else {
                word.resize(cap);
            }
            const int32_t expected = len < cap ? static_cast<int32_t>(len) : -1;
            EXPECT_EQ(word_length(word.data(), cap), expected) << cap << " " << len;
        }
    }
}

TEST(WordLength, ReadsNoFurtherThanTheLimit)
{
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(word_length(unterminated, 4), -1);
    EXPECT_EQ(word_length("abc", 4), 3);
    EXPECT_EQ(word_length("abcd", 4), -1);
    EXPECT_EQ(word_length("", 1), 0);
    EXPECT_EQ(word_length("", 0), -1);
}

}  // namespace
