// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "fleet/answer.h"

#include "codec/crc16.h"
#include "codec/formats.h"

namespace {

// The answer's base64 word, from the word itself or the line around it.
std::string answer_word(const std::string& answer)
{
    static const std::string tag = "f1rsp:";
    std::string word = answer;
    // The tag may stand anywhere, so whatever precedes it is dropped too: "\nf1rsp:abc\n" becomes
    // "abc" once the end is trimmed.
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

std::optional<f1_answer_fields> parse_f1_answer(const std::string& answer)
{
    const auto decoded = decode_strict(answer_word(answer));
    // The exact size is checked before the fixed offsets below are read, which keeps those reads
    // inside the buffer.
    if (!decoded || decoded->size() != F1_ANSWER_SIZE) {
        return std::nullopt;
    }
    const uint8_t* a = decoded->data();
    return f1_answer_fields{load64_be(a + F1_ANSWER_ID_OFFSET), load16_be(a + F1_ANSWER_CRC_OFFSET),
                            byte_string(a + F1_ANSWER_NONCE_OFFSET, a + F1_ANSWER_NONCE_OFFSET + NONCE_SIZE)};
}

std::optional<byte_string> f1_challenge_bytes(const std::string& challenge)
{
    // The length is checked on the text, before decoding: 63 characters go on to the decoder, 64
    // do not.
    return challenge.size() > F1_WORD_MAX ? std::nullopt : decode_as_keyresp(challenge);
}

uint16_t f1_expected_crc(uint16_t crc_seed, const byte_string& nonce, const byte_string& challenge)
{
    // The nonce goes first and the seed is passed as the CRC's starting value; another order gives
    // another CRC. A 12-byte nonce and a 4-byte challenge make 16 bytes of input.
    byte_string crc_in = nonce;
    crc_in.insert(crc_in.end(), challenge.begin(), challenge.end());
    return crc16_update(crc_in.data(), static_cast<uint32_t>(crc_in.size()), crc_seed);
}
