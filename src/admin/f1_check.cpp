// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/f1_check.h"

#include "admin/error.h"
#include "admin/records.h"
#include "codec/crc16.h"
#include "codec/formats.h"

namespace {

// The answer's base64 word, from the word itself or the line around it.
std::string answer_word(const std::string& answer)
{
    static const std::string tag = "f1rsp:";
    std::string word = answer;
    const size_t at = word.find(tag);
    if (at != std::string::npos) {
        word = word.substr(at + tag.size());
    }
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) {
        word.pop_back();
    }
    return word;
}

}  // namespace

f1_check check_f1(const byte_string& key_file, const std::string& challenge, const std::string& answer)
{
    const auto decoded = decode_strict(answer_word(answer));
    if (!decoded || decoded->size() != F1_ANSWER_SIZE) {
        input_error("the answer is not the base64 of a 22-byte f1 answer");
    }
    // The challenge decodes as keyresp decodes it: the complete bytes.
    const auto challenge_bytes =
        challenge.size() > F1_WORD_MAX ? std::nullopt : decode_as_keyresp(challenge);
    if (!challenge_bytes) {
        input_error("the challenge is not a base64 word of at most 63 characters");
    }

    const uint8_t* a = decoded->data();
    f1_check c;
    c.record_id.assign(a + F1_ANSWER_ID_OFFSET, a + F1_ANSWER_ID_OFFSET + RECORD_ID_SIZE);
    c.received_crc = load16_be(a + F1_ANSWER_CRC_OFFSET);
    c.nonce.assign(a + F1_ANSWER_NONCE_OFFSET, a + F1_ANSWER_NONCE_OFFSET + NONCE_SIZE);
    c.matches = records_with_id(key_file, c.record_id.data());
    if (c.matches.size() == 1) {
        const byte_string record = record_of(key_file, c.matches[0]);
        byte_string crc_in = c.nonce;
        crc_in.insert(crc_in.end(), challenge_bytes->begin(), challenge_bytes->end());
        c.expected_crc = crc16_update(crc_in.data(), static_cast<uint32_t>(crc_in.size()),
                                      load16_be(record.data() + CRC_SEED_OFFSET));
        c.valid = c.expected_crc == c.received_crc;
    }
    return c;
}
