// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Checking an f1 answer against the key-record file it was made from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes/bytes.h"

struct f1_check {
    std::vector<uint32_t> matches;  // records whose record_id is the answer's
    byte_string record_id;
    byte_string nonce;
    uint16_t received_crc = 0;
    uint16_t expected_crc = 0;  // for the one match, if there is one
    bool valid = false;         // exactly one match and the CRC holds
};

// `answer` is the 32-character word or a whole "f1rsp:..." line;
// `challenge` the word that was sent. input_error for an answer or a
// challenge that is no such word.
f1_check check_f1(const byte_string& key_file, const std::string& challenge, const std::string& answer);
