// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-admin: the checking side of keyresp. Provisions key-record files,
// makes challenges, checks f1 answers, and makes and checks the signatures
// that f3 takes. A host tool: it may use the whole standard library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Exit codes.
inline constexpr int ADMIN_OK = 0;
inline constexpr int ADMIN_CHECK_FAILED = 1;
inline constexpr int ADMIN_INPUT_ERROR = 2;

// A failure to report: the message names the file and the reason.
struct admin_error {
    int code;
    std::string message;
};

using byte_string = std::vector<uint8_t>;

// Cryptographic random bytes (wolfCrypt's RNG).
byte_string random_bytes(size_t n);

// Base64 through keyresp's own codec. decode_strict accepts only text that
// decodes, complete, to exactly what it reports.
std::string to_base64(const byte_string& bytes);
std::optional<byte_string> decode_strict(const std::string& text);
std::string to_hex(const uint8_t* bytes, size_t n);

// Key-record files.
byte_string read_key_file(const std::string& path);  // checks the size as keyresp does
void write_new_file(const std::string& path, const byte_string& content, bool force);
byte_string make_records(uint32_t count);             // distinct record_ids

struct f1_check {
    std::vector<uint32_t> matches;  // records whose record_id is the answer's
    byte_string record_id;
    byte_string nonce;
    uint16_t received_crc = 0;
    uint16_t expected_crc = 0;       // for the one match, if there is one
    bool valid = false;              // exactly one match and the CRC holds
};
// `answer` is the 32-character word or a whole "f1rsp:..." line.
f1_check check_f1(const byte_string& key_file, const std::string& challenge, const std::string& answer);

// RSA keys and signatures (PKCS#1 v1.5 type 1 over the bare SHA-256 digest).
void keygen(int bits, const std::string& private_path, const std::string& public_path, bool force);
std::string sign(const std::string& private_path, const std::string& message);
bool verify(const std::string& public_path, const std::string& signature, const std::string& message);
