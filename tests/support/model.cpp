// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/model.h"

#include <algorithm>

#include "codec/formats.h"

namespace {
// Predicts what the program should answer, using plain bit-by-bit loops. The base64 pair shares
// this alphabet, where a character's position is its 6-bit value, and moves bits through a small
// accumulator. The f1 answer is put together from record fields, the nonce and the CRC model.
// Nothing is kept between calls.
const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Empty data returns the start value, and a result passed back in as the start continues the sum.
// From 0, the single byte 0x01 gives 0xC0C1.
uint16_t model_crc16(const std::vector<uint8_t>& data, uint16_t crc)
{
    for (uint8_t b : data) {
        crc = static_cast<uint16_t>(crc ^ b);
        for (int k = 0; k < 8; k++) {
            const bool low = (crc & 1) != 0;
            crc = static_cast<uint16_t>(crc >> 1);
            if (low) {
                crc = static_cast<uint16_t>(crc ^ 0xA001);
            }
        }
    }
    return crc;
}

std::string model_base64_encode(const std::vector<uint8_t>& data)
{
    std::string out;
    uint32_t bits = 0;
    int nbits = 0;
    for (uint8_t b : data) {
        bits = (bits << 8) | b;
        nbits += 8;
        while (nbits >= 6) {
            nbits -= 6;
            out += ALPHABET[(bits >> nbits) & 0x3F];
        }
    }
    // One or two bytes are left over as 2 or 4 bits, filled up with zeros on the right. The byte
    // 0x4D gives 19 (T), then 01 becomes 010000, 16 (Q): "TQ==".
    if (nbits > 0) {
        out += ALPHABET[(bits << (6 - nbits)) & 0x3F];
    }
    while (out.size() % 4 != 0) {
        out += '=';
    }
    return out;
}

std::optional<std::vector<uint8_t>> model_base64_decode(const std::string& text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int nbits = 0;
    size_t pad = 0;
    for (char c : text) {
        if (c == '=') {
            pad++;
            continue;
        }
        const size_t v = ALPHABET.find(c);
        // A character after "=" is refused, so padding can stand only at the end.
        if (v == std::string::npos || pad > 0) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<uint32_t>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out.push_back(static_cast<uint8_t>(bits >> nbits));
        }
    }
    if (pad > 2) {
        return std::nullopt;
    }
    return out;
}

std::vector<uint8_t> model_f1_answer(const std::vector<uint8_t>& record, const std::vector<uint8_t>& nonce,
                                     const std::vector<uint8_t>& challenge)
{
    // The CRC runs over the nonce first, then the challenge; swapping them changes the answer.
    std::vector<uint8_t> crc_in = nonce;
    crc_in.insert(crc_in.end(), challenge.begin(), challenge.end());
    const uint16_t crc = model_crc16(crc_in, load16_be(record.data() + CRC_SEED_OFFSET));
    std::vector<uint8_t> answer(F1_ANSWER_SIZE);
    std::copy_n(record.begin() + RECORD_ID_OFFSET, RECORD_ID_SIZE, answer.begin() + F1_ANSWER_ID_OFFSET);
    store16_be(answer.data() + F1_ANSWER_CRC_OFFSET, crc);
    std::copy_n(nonce.begin(), NONCE_SIZE, answer.begin() + F1_ANSWER_NONCE_OFFSET);
    return answer;
}
