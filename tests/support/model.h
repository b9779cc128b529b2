// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Plain models of the codec and the CRC, written the obvious way and
// sharing no code with the program, for predicting its answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Bit at a time: shift right, XOR 0xA001 in when a 1 falls out.
uint16_t model_crc16(const std::vector<uint8_t>& data, uint16_t start);

// RFC 4648 base64 with "=" padding.
std::string model_base64_encode(const std::vector<uint8_t>& data);

// Strict RFC 4648 decoding of padded text; nullopt for anything else.
std::optional<std::vector<uint8_t>> model_base64_decode(const std::string& text);

// The f1 answer for a record, a nonce and the decoded challenge: the
// record's record_id, the CRC over nonce and challenge from its crc_seed
// (high byte first), the nonce.
std::vector<uint8_t> model_f1_answer(const std::vector<uint8_t>& record, const std::vector<uint8_t>& nonce,
                                     const std::vector<uint8_t>& challenge);
