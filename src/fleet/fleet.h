// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A fleet's records, derived from its fleet key so that the checking side
// keeps nothing per record:
//   record_id = FF1 over AES-256 (radix 2, 64 numerals) of the unit number
//               (45 bits) followed by the record index (19 bits);
//   crc_seed  = the first two bytes of HMAC-SHA256 over the record_id.
// The record_id is a permutation of (unit, index): unique across the fleet
// by construction, and without the key it tells nobody which unit or
// record answered. Decrypting it gives unit and index back.
//
// Records of files made elsewhere (imported) keep their random record_ids;
// their crc_seeds are stored sealed with AES-256-GCM, bound to the record.
//
// The keys themselves are the keyring's (fleet/keyring.h): derived from a
// fleet key file here, or kept in a token. One object per thread: the
// ciphers keep state between blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "bytes/bytes.h"
#include "fleet/ff1.h"
#include "fleet/keyring.h"
#include "fleet/keys.h"

inline constexpr unsigned RECORD_INDEX_BITS = 19;
inline constexpr unsigned UNIT_NUMBER_BITS = 64 - RECORD_INDEX_BITS;
inline constexpr uint32_t RECORD_INDEX_LIMIT = uint32_t{1} << RECORD_INDEX_BITS;
inline constexpr uint64_t UNIT_NUMBER_LIMIT = uint64_t{1} << UNIT_NUMBER_BITS;

inline constexpr size_t SEAL_NONCE_SIZE = 12;
inline constexpr size_t SEALED_SEED_SIZE = SEAL_NONCE_SIZE + 2 + 16;  // nonce, seed, tag

struct record_place {
    uint64_t unit = 0;
    uint32_t index = 0;
    bool operator==(const record_place&) const = default;
};

class fleet {
public:
    // input_error for a key that is not FLEET_KEY_SIZE bytes.
    explicit fleet(std::span<const uint8_t> fleet_key);
    explicit fleet(std::unique_ptr<fleet_keyring> keys);

    // Every operation below may also throw key_error: the keyring's token
    // failed, and nothing can be said about the record.
    const byte_string& key_id() const { return keys_->key_id(); }

    // input_error for a unit or an index past its limit.
    uint64_t record_id(record_place place) const;
    // Every 64-bit value decrypts to some place; whether the fleet has a
    // unit there with that many records is the store's to say.
    record_place locate(uint64_t record_id) const;
    uint16_t crc_seed(uint64_t record_id) const;

    // The unit's key-record file, `count` records, as keyresp reads it:
    // laid out so that the device asked for index `index_base` + i
    // (modulo the count, as it reads an index) answers from record i.
    byte_string key_file(uint64_t unit, uint32_t count, int64_t index_base = 0) const;

    // A crc_seed sealed for the store; `nonce` is SEAL_NONCE_SIZE fresh
    // random bytes. Opening fails (nullopt) for a sealed seed that was
    // changed or belongs to another record.
    byte_string seal_seed(uint64_t record_id, record_place place, uint16_t seed, const byte_string& nonce) const;
    std::optional<uint16_t> open_seed(uint64_t record_id, record_place place, const byte_string& sealed) const;

private:
    std::unique_ptr<fleet_keyring> keys_;
    ff1 ids_;
};
