// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What the fleet computes with its derived keys, wherever they are kept:
// AES-256 blocks for the record_id permutation, HMAC-SHA256 for crc_seeds,
// AES-256-GCM for the seal of imported seeds. The fleet asks for these and
// never for a key, so that keys held in a hardware token (custody/) and
// keys derived from a fleet key file in this process give the same records.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "bytes/bytes.h"
#include "bytes/error.h"

inline constexpr size_t AES_BLOCK_SIZE = 16;
inline constexpr size_t MAC_SIZE = 32;
inline constexpr size_t SEAL_TAG_SIZE = 16;

// The fleet's keys could not be used: the token that holds them failed,
// was removed, or refused a request. No verdict can be given; the caller
// may try again with a new keyring.
struct key_error : admin_error {};
[[noreturn]] inline void key_failure(const std::string& message)
{
    key_error e;
    e.message = message;
    throw e;
}

// AES under a key held elsewhere. One run (an FF1 evaluation) calls
// encrypt for each block and then end_run, so that a token may keep one
// operation, and the key ready in it, for the run and no longer.
class block_cipher {
public:
    virtual ~block_cipher() = default;
    virtual void encrypt(const uint8_t* in, uint8_t* out) = 0;  // one block each
    virtual void end_run() noexcept {}
};

// One object per thread, like the fleet that owns it.
class fleet_keyring {
public:
    virtual ~fleet_keyring() = default;
    // 16 bytes a store keeps to know its fleet key again; no secret.
    virtual const byte_string& key_id() const = 0;
    virtual block_cipher& record_id_cipher() = 0;
    virtual std::array<uint8_t, MAC_SIZE> crc_seed_mac(std::span<const uint8_t> message) = 0;
    // AES-256-GCM under the seal key: the ciphertext followed by its tag.
    virtual byte_string seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                             std::span<const uint8_t> plain) = 0;
    // nullopt when the tag does not match (changed, or another context).
    virtual std::optional<byte_string> open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                            std::span<const uint8_t> sealed) = 0;
};

// AES-ECB in libcrypto, one block at a time, with a key of 16, 24 or 32
// bytes (input_error for another length). AES's key schedule lives in
// libcrypto's cipher context, which wipes it when freed.
class aes_cipher : public block_cipher {
public:
    explicit aes_cipher(std::span<const uint8_t> key);
    ~aes_cipher() override;
    aes_cipher(const aes_cipher&) = delete;
    aes_cipher& operator=(const aes_cipher&) = delete;
    void encrypt(const uint8_t* in, uint8_t* out) override;

private:
    struct context;
    std::unique_ptr<context> ctx_;
};

// The keys derived from a fleet key (fleet/keys.h), kept in locked memory
// of this process. input_error for a key that is not FLEET_KEY_SIZE bytes.
std::unique_ptr<fleet_keyring> derived_keyring(std::span<const uint8_t> fleet_key);
