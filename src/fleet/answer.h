// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// An f1 answer as the checking side reads it, and the CRC it must carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bytes/bytes.h"

struct f1_answer_fields {
    uint64_t record_id = 0;
    uint16_t crc = 0;
    byte_string nonce;
};

// `answer` is the 32-character word or a whole "f1rsp:..." line (line ends
// and blanks around it are ignored). nullopt for anything that is not the
// base64 text of a 22-byte answer as keyresp writes it.
std::optional<f1_answer_fields> parse_f1_answer(const std::string& answer);

// The challenge's bytes as keyresp decodes them; nullopt for a word that
// keyresp would not take (not base64, longer than 63 characters).
std::optional<byte_string> f1_challenge_bytes(const std::string& challenge);

// The CRC that a record with `crc_seed` answers `challenge` with `nonce`.
uint16_t f1_expected_crc(uint16_t crc_seed, const byte_string& nonce, const byte_string& challenge);
