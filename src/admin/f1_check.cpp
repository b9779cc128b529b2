// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/f1_check.h"

#include "admin/error.h"
#include "admin/records.h"
#include "codec/formats.h"
#include "fleet/answer.h"

// Parses both words, looks up the answer's record id in the file, and for a single match computes
// the CRC from that record's seed, the nonce and the challenge bytes to compare with the received
// one.
f1_check check_f1(const byte_string& key_file, const std::string& challenge, const std::string& answer)
{
    const auto fields = parse_f1_answer(answer);
    if (!fields) {
        input_error("the answer is not the base64 of a 22-byte f1 answer");
    }
    const auto challenge_bytes = f1_challenge_bytes(challenge);
    if (!challenge_bytes) {
        input_error("the challenge is not a base64 word of at most 63 characters");
    }

    f1_check c;
    c.record_id.resize(RECORD_ID_SIZE);
    store64_be(c.record_id.data(), fields->record_id);
    c.received_crc = fields->crc;
    c.nonce = fields->nonce;
    c.matches = records_with_id(key_file, c.record_id.data());
    // With no match or several there is no one seed to use: expected_crc stays 0, valid stays
    // false, and matches tells the two cases apart.
    if (c.matches.size() == 1) {
        const byte_string record = record_of(key_file, c.matches[0]);
        c.expected_crc = f1_expected_crc(load16_be(record.data() + CRC_SEED_OFFSET), c.nonce, *challenge_bytes);
        c.valid = c.expected_crc == c.received_crc;
    }
    return c;
}
