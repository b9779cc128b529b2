// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "fleet/answer.h"

#include <gtest/gtest.h>

#include "support/model.h"

namespace {

// Checks the answer parser and the expected CRC against answers built by the support model, then
// feeds in words that must be refused. The first test runs one answer through four spellings, bare
// or tagged and with different line ends, and expects the same fields from each.
TEST(FleetAnswer, ReadsTheWordOrTheLine)
{
    // Eight bytes of record id, then the CRC seed 0xabcd, both big-endian.
    const byte_string record{1, 2, 3, 4, 5, 6, 7, 8, 0xab, 0xcd};
    const byte_string nonce{11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
    const byte_string challenge{'c', 'h', 'a', 'l'};
    const std::string word = model_base64_encode(model_f1_answer(record, nonce, challenge));
    for (const std::string& answer : {word, "f1rsp:" + word, "\nf1rsp:" + word + "\n", word + "\r\n"}) {
        const auto a = parse_f1_answer(answer);
        ASSERT_TRUE(a) << answer;
        EXPECT_EQ(a->record_id, 0x0102030405060708u);
        EXPECT_EQ(a->nonce, nonce);
        EXPECT_EQ(a->crc, model_crc16([&] {
                      byte_string in = nonce;
                      in.insert(in.end(), challenge.begin(), challenge.end());
                      return in;
                  }(),
                                      0xabcd));
        EXPECT_EQ(f1_expected_crc(0xabcd, nonce, challenge), a->crc);
    }
}

TEST(FleetAnswer, RefusesWhatKeyrespNeverWrites)
{
    // 22 bytes encode to 32 characters ending in "==", so cutting at 30 removes just the padding.
    // 23 bytes also give 32 characters, so that case is told apart by its decoded size.
    const std::string word = model_base64_encode(byte_string(22, 7));
    for (const std::string& bad :
         {std::string(), std::string("f1rsp:faild"), word.substr(0, 30), word.substr(0, 31) + "A",  // padding gone
          model_base64_encode(byte_string(21, 7)), model_base64_encode(byte_string(23, 7)), "*" + word.substr(1)}) {
        EXPECT_EQ(parse_f1_answer(bad), std::nullopt) << bad;
    }
    EXPECT_TRUE(f1_challenge_bytes(std::string(63, 'A')));
    EXPECT_FALSE(f1_challenge_bytes(std::string(64, 'A')));
    EXPECT_FALSE(f1_challenge_bytes("a*b"));
}

}  // namespace
