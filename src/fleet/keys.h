// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The fleet key and what is derived from it. The fleet key is 32 random
// bytes that only the checking side holds; every other key is derived from
// it with HKDF-SHA256 under a label of its own, so that no key serves two
// purposes and the fleet key itself never touches a record.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "bytes/bytes.h"
#include "bytes/secret.h"

inline constexpr size_t FLEET_KEY_SIZE = 32;

struct fleet_keys {
    secret_bytes record_id_key;  // AES-256 key of the FF1 permutation that makes record_ids
    secret_bytes crc_seed_key;   // HMAC-SHA256 key that makes a record's crc_seed
    secret_bytes seal_key;       // AES-256-GCM key that seals imported crc_seeds
    byte_string key_id;          // 16 bytes a store keeps to know its fleet key again; no secret
};

// input_error unless `fleet_key` has FLEET_KEY_SIZE bytes.
fleet_keys derive_fleet_keys(std::span<const uint8_t> fleet_key);

// HKDF (RFC 5869) with SHA-256, through OpenSSL: fills `out`.
void hkdf_sha256(std::span<const uint8_t> key, std::span<const uint8_t> salt, const std::string& info,
                 std::span<uint8_t> out);
