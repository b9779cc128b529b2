// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "fleet/fleet.h"

#include <array>
#include <memory>

#include "bytes/error.h"
#include "codec/formats.h"

namespace {

// Turns a unit and record index into an opaque record_id and back, derives or seals the crc_seed
// that goes with it, and lays out a unit's key file from both. Numbers pass through FF1 as 64
// binary numerals, most significant first, so bits_of and value_of must keep the same order. The
// secret computations are done by the keyring, which the object owns and its FF1 cipher borrows
// from.
std::vector<uint32_t> bits_of(uint64_t v)
{
    std::vector<uint32_t> bits(64);
    for (size_t i = 0; i < 64; i++) {
        bits[i] = static_cast<uint32_t>(v >> (63 - i)) & 1;
    }
    return bits;
}

uint64_t value_of(const std::vector<uint32_t>& bits)
{
    uint64_t v = 0;
    for (const uint32_t b : bits) {
        v = v << 1 | b;
    }
    return v;
}

// What a sealed seed is bound to: the record_id, the unit and the index.
std::array<uint8_t, 20> seal_context(uint64_t record_id, record_place place)
{
    std::array<uint8_t, 20> aad{};
    store64_be(aad.data(), record_id);
    store64_be(aad.data() + 8, place.unit);
    store32_be(aad.data() + 16, place.index);
    return aad;
}

}  // namespace

fleet::fleet(std::span<const uint8_t> fleet_key) : fleet(derived_keyring(fleet_key)) {}

// Members are initialised in the order they are declared, so keys_ is set before ids_ takes its
// cipher. It must come from keys_, as the parameter is empty after the move.
fleet::fleet(std::unique_ptr<fleet_keyring> keys) : keys_(std::move(keys)), ids_(keys_->record_id_cipher()) {}

uint64_t fleet::record_id(record_place place) const
{
    // The limits keep the two fields apart: a larger index would spill into the unit's bits, and a
    // larger unit would lose its top bits in the shift.
    if (place.unit >= UNIT_NUMBER_LIMIT || place.index >= RECORD_INDEX_LIMIT) {
        input_error("unit " + std::to_string(place.unit) + " record " + std::to_string(place.index) +
                    " is past the fleet's limits (units below 2^45, records below 2^19)");
    }
    return value_of(ids_.encrypt(bits_of(place.unit << RECORD_INDEX_BITS | place.index), 2, {}));
}

record_place fleet::locate(uint64_t record_id) const
{
    // Undoes the packing in record_id: unit 2, index 3 was packed as 2 * 524288 + 3 = 1048579, and
    // the shift and mask give 2 and 3 again.
    const uint64_t v = value_of(ids_.decrypt(bits_of(record_id), 2, {}));
    return {v >> RECORD_INDEX_BITS, static_cast<uint32_t>(v & (RECORD_INDEX_LIMIT - 1))};
}

uint16_t fleet::crc_seed(uint64_t record_id) const
{
    uint8_t id[8];
    store64_be(id, record_id);
    return load16_be(keys_->crc_seed_mac(id).data());
}

byte_string fleet::key_file(uint64_t unit, uint32_t count, int64_t index_base) const
{
    // Also keeps a count of zero away from the modulo below.
    if (count < KEY_RECORD_MIN_COUNT || count > KEY_RECORD_MAX_COUNT) {
        input_error("a unit has 1,024 to 419,430 records, not " + std::to_string(count));
    }
    byte_string file(static_cast<size_t>(count) * KEY_RECORD_SIZE);
    if (index_base < 0) {
        input_error("a file is laid out from an index of 0 or more");
    }
    // Record i stands where the device reads index index_base + i: modulo
    // the count.
    const auto shift = static_cast<uint32_t>(index_base % count);
    for (uint32_t i = 0; i < count; i++) {
        // With 1024 records and a base of 1030 the shift is 6: record 0 lands in slot 6 and record
        // 1018 wraps to slot 0.
        const uint32_t at = (shift + i) % count;
        uint8_t* record = file.data() + static_cast<size_t>(at) * KEY_RECORD_SIZE;
        const uint64_t id = record_id({unit, i});
        store64_be(record + RECORD_ID_OFFSET, id);
        store16_be(record + CRC_SEED_OFFSET, crc_seed(id));
    }
    return file;
}

byte_string fleet::seal_seed(uint64_t record_id, record_place place, uint16_t seed, const byte_string& nonce) const
{
    if (nonce.size() != SEAL_NONCE_SIZE) {
        input_error("a seal nonce is 12 bytes");
    }
    uint8_t plain[2];
    store16_be(plain, seed);
    // The nonce travels in clear at the front, where open_seed finds it: 12 + 2 + 16 = 30 bytes in
    // all.
    byte_string sealed = nonce;
    const byte_string body = keys_->seal(nonce, seal_context(record_id, place), plain);
    sealed.insert(sealed.end(), body.begin(), body.end());
    return sealed;
}

std::optional<uint16_t> fleet::open_seed(uint64_t record_id, record_place place, const byte_string& sealed) const
{
    // Must precede the slicing below, since first and subspan are undefined on a span that is too
    // short.
    if (sealed.size() != SEALED_SEED_SIZE) {
        return std::nullopt;
    }
    const std::span<const uint8_t> all(sealed);
    const auto plain = keys_->open(all.first(SEAL_NONCE_SIZE), seal_context(record_id, place),
                                   all.subspan(SEAL_NONCE_SIZE));
    if (!plain || plain->size() != 2) {
        return std::nullopt;
    }
    return load16_be(plain->data());
}
