// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "fleet/fleet.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <memory>

#include "bytes/error.h"
#include "codec/formats.h"

namespace {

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

using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

fleet::fleet(std::span<const uint8_t> fleet_key) : keys_(derive_fleet_keys(fleet_key)), ids_(keys_.record_id_key) {}

uint64_t fleet::record_id(record_place place) const
{
    if (place.unit >= UNIT_NUMBER_LIMIT || place.index >= RECORD_INDEX_LIMIT) {
        input_error("unit " + std::to_string(place.unit) + " record " + std::to_string(place.index) +
                    " is past the fleet's limits (units below 2^45, records below 2^19)");
    }
    return value_of(ids_.encrypt(bits_of(place.unit << RECORD_INDEX_BITS | place.index), 2, {}));
}

record_place fleet::locate(uint64_t record_id) const
{
    const uint64_t v = value_of(ids_.decrypt(bits_of(record_id), 2, {}));
    return {v >> RECORD_INDEX_BITS, static_cast<uint32_t>(v & (RECORD_INDEX_LIMIT - 1))};
}

uint16_t fleet::crc_seed(uint64_t record_id) const
{
    uint8_t id[8];
    store64_be(id, record_id);
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha256(), keys_.crc_seed_key.data(), static_cast<int>(keys_.crc_seed_key.size()), id, sizeof id, mac,
             &mac_len) == nullptr) {
        input_error("HMAC-SHA256 failed");
    }
    return load16_be(mac);
}

byte_string fleet::key_file(uint64_t unit, uint32_t count) const
{
    if (count < KEY_RECORD_MIN_COUNT || count > KEY_RECORD_MAX_COUNT) {
        input_error("a unit has 1,024 to 419,430 records, not " + std::to_string(count));
    }
    byte_string file(static_cast<size_t>(count) * KEY_RECORD_SIZE);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t* record = file.data() + static_cast<size_t>(i) * KEY_RECORD_SIZE;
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
    const auto aad = seal_context(record_id, place);
    uint8_t plain[2];
    store16_be(plain, seed);
    byte_string sealed(SEALED_SEED_SIZE);
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    cipher_ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, keys_.seal_key.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), sealed.data() + SEAL_NONCE_SIZE, &len, plain, 2) == 1 && len == 2 &&
        EVP_EncryptFinal_ex(ctx.get(), sealed.data() + SEAL_NONCE_SIZE + 2, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + SEAL_NONCE_SIZE + 2) == 1;
    if (!ok) {
        input_error("AES-256-GCM failed");
    }
    return sealed;
}

std::optional<uint16_t> fleet::open_seed(uint64_t record_id, record_place place, const byte_string& sealed) const
{
    if (sealed.size() != SEALED_SEED_SIZE) {
        return std::nullopt;
    }
    const auto aad = seal_context(record_id, place);
    byte_string tag(sealed.begin() + SEAL_NONCE_SIZE + 2, sealed.end());
    uint8_t plain[16];  // GCM's final step writes nothing, but may be given room
    cipher_ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, keys_.seal_key.data(), sealed.data()) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain, &len, sealed.data() + SEAL_NONCE_SIZE, 2) == 1 && len == 2 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain + 2, &len) == 1;
    if (!ok) {
        return std::nullopt;
    }
    return load16_be(plain);
}
