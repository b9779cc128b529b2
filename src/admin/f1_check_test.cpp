// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/f1_check.h"

#include <gtest/gtest.h>

#include "admin/error.h"
#include "admin/records.h"
#include "support/model.h"

namespace {

// Checks check_f1 with answers that the model_ functions build from chosen records of a new key
// file, covering accepted spellings, a changed challenge, a repeated id and malformed words.
std::string model_answer(const byte_string& record, const byte_string& nonce, const byte_string& challenge)
{
    return model_base64_encode(model_f1_answer(record, nonce, challenge));
}

TEST(AdminF1Check, AnAnswerIsFoundByItsRecordAndItsCrcChecked)
{
    const byte_string file = make_records(1024);
    const byte_string nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::string challenge = "Y2hhbGxlbmdl";  // "challenge"
    const std::string word = model_answer(record_of(file, 77), nonce, *model_base64_decode(challenge));
    for (const std::string& answer : {word, "f1rsp:" + word, "\nf1rsp:" + word + "\n", word + "\r\n"}) {
        const f1_check c = check_f1(file, challenge, answer);
        EXPECT_TRUE(c.valid) << answer;
        EXPECT_EQ(c.matches, std::vector<uint32_t>{77});
        EXPECT_EQ(c.nonce, nonce);
        EXPECT_EQ(c.expected_crc, c.received_crc);
        // Records are 10 bytes long and begin with their 8-byte id, so record 77 starts at byte
        // 770.
        EXPECT_EQ(c.record_id, byte_string(file.begin() + 770, file.begin() + 778));
    }
    // keyresp reads an unpadded challenge too: the same bytes check alike.
    const std::string fooba = model_answer(record_of(file, 5), nonce, {'f', 'o', 'o', 'b', 'a'});
    EXPECT_TRUE(check_f1(file, "Zm9vYmE=", fooba).valid);
    EXPECT_TRUE(check_f1(file, "Zm9vYmE", fooba).valid);
    // The last letter differs, so this decodes to "challengf". The id still finds record 77 and
    // only the CRC fails.
    const f1_check other = check_f1(file, "Y2hhbGxlbmdm", word);
    EXPECT_FALSE(other.valid);
    EXPECT_NE(other.expected_crc, other.received_crc);
}

TEST(AdminF1Check, AnIdInSeveralRecordsIsReportedNotGuessed)
{
    byte_string file = make_records(1024);
    // Gives record 1, which starts at byte 10, the id of record 77.
    std::copy(file.begin() + 770, file.begin() + 778, file.begin() + 10);
    // "AAAA" decodes to the three zero bytes the answer was made with, so the answer is right for
    // record 77 and fails only because the id is not unique.
    const f1_check c = check_f1(file, "AAAA", model_answer(record_of(file, 77), byte_string(12, 0), {0, 0, 0}));
    EXPECT_EQ(c.matches, (std::vector<uint32_t>{1, 77}));
    EXPECT_FALSE(c.valid);
}

TEST(AdminF1Check, WordsThatAreNoAnswerOrChallenge)
{
    const byte_string file = make_records(1024);
    const std::string word = model_answer(record_of(file, 3), byte_string(12, 0), {});
    const struct {
        std::string challenge;
        std::string answer;
    } cases[] = {
        {"", word.substr(0, 28)},                    // 21 bytes
        {"", word + "AAAA"},                         // 25 bytes
        {"", word.substr(0, 31) + "*"},
        {std::string(64, 'A'), word},                // longer than keyresp takes
        {"AA*A", word},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(check_f1(file, c.challenge, c.answer), admin_error) << c.challenge << " " << c.answer;
    }
    // 63 characters is the longest length taken, one less than the case above. The answer was made
    // for an empty challenge, so the test asks only that the words are accepted, not that they
    // match.
    EXPECT_NO_THROW(check_f1(file, std::string(63, 'A'), word));
}

}  // namespace
