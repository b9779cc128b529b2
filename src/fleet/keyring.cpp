// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "fleet/keyring.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "fleet/keys.h"

// Carries out the fleet's cryptography with libcrypto, under keys held in this process. A keyring
// derives its keys once, when it is built, and lends out its AES cipher by reference, so that
// reference is good only while the keyring lives. The AES context is set up once and reused for
// block after block, while each seal or open makes a context of its own. Callers get the keyring
// through derived_keyring and see only the fleet_keyring interface.
struct aes_cipher::context {
    EVP_CIPHER_CTX* ctx = nullptr;
};

aes_cipher::aes_cipher(std::span<const uint8_t> key) : ctx_(std::make_unique<context>())
{
    // The key's length alone picks the AES variant; any other length leaves null and is refused
    // before a context is made.
    const EVP_CIPHER* kind = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                             : key.size() == 32 ? EVP_aes_256_ecb()
                                                : nullptr;
    if (kind == nullptr) {
        input_error("an AES key is 16, 24 or 32 bytes, not " + std::to_string(key.size()));
    }
    ctx_->ctx = EVP_CIPHER_CTX_new();
    // Key and mode are set once here, so encrypt only has to feed blocks. Padding is off because
    // the input is always whole blocks.
    if (ctx_->ctx == nullptr || EVP_EncryptInit_ex(ctx_->ctx, kind, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_->ctx, 0) != 1) {
        // A constructor that throws gets no destructor call, so the context must be freed here.
        // Freeing null does nothing, which covers a failed allocation.
        EVP_CIPHER_CTX_free(ctx_->ctx);
        input_error("AES cannot be set up");
    }
}

aes_cipher::~aes_cipher()
{
    EVP_CIPHER_CTX_free(ctx_->ctx);
}

void aes_cipher::encrypt(const uint8_t* in, uint8_t* out)
{
    int len = 0;
    // ECB carries nothing from one block to the next, so one context serves any number of calls
    // without a final step. A full block in must give a full block out at once.
    if (EVP_EncryptUpdate(ctx_->ctx, out, &len, in, static_cast<int>(AES_BLOCK_SIZE)) != 1 ||
        len != static_cast<int>(AES_BLOCK_SIZE)) {
        input_error("AES failed");
    }
}

namespace {

using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The keyring whose keys come from a fleet key in memory. The AES cipher for record_ids is kept
// ready as a member; the MAC and seal keys are handed to libcrypto at each call.
class derived final : public fleet_keyring {
public:
    explicit derived(std::span<const uint8_t> fleet_key)
        : keys_(derive_fleet_keys(fleet_key)), ids_(keys_.record_id_key)
    {
    }

    const byte_string& key_id() const override { return keys_.key_id; }
    block_cipher& record_id_cipher() override { return ids_; }

    std::array<uint8_t, MAC_SIZE> crc_seed_mac(std::span<const uint8_t> message) override
    {
        std::array<uint8_t, MAC_SIZE> mac{};
        unsigned int mac_len = 0;
        if (HMAC(EVP_sha256(), keys_.crc_seed_key.data(), static_cast<int>(keys_.crc_seed_key.size()),
                 message.data(), message.size(), mac.data(), &mac_len) == nullptr ||
            mac_len != MAC_SIZE) {
            input_error("HMAC-SHA256 failed");
        }
        return mac;
    }

    byte_string seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                     std::span<const uint8_t> plain) override
    {
        // GCM ciphertext is as long as its plaintext, so a 2-byte seed gives 2 + 16 = 18 bytes.
        byte_string sealed(plain.size() + SEAL_TAG_SIZE);
        cipher_ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        int len = 0;
        // The order is fixed: key and nonce, then the associated data (a null output marks it as
        // such), then the plaintext, and the tag only after the final step. The chain stops at the
        // first call that fails.
        const bool ok =
            ctx && start(ctx.get(), true, nonce) &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            len == static_cast<int>(plain.size()) && EVP_EncryptFinal_ex(ctx.get(), sealed.data() + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, SEAL_TAG_SIZE, sealed.data() + plain.size()) == 1;
        if (!ok) {
            input_error("AES-256-GCM failed");
        }
        return sealed;
    }

    std::optional<byte_string> open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                    std::span<const uint8_t> sealed) override
    {
        // Without this check the subtraction below would wrap around for an input shorter than a
        // tag.
        if (sealed.size() < SEAL_TAG_SIZE) {
            return std::nullopt;
        }
        const size_t n = sealed.size() - SEAL_TAG_SIZE;
        byte_string plain(n + AES_BLOCK_SIZE);  // GCM's final step writes nothing, but may be given room
        // A copy, since the control call that sets the tag takes a non-const pointer and `sealed`
        // is read-only.
        byte_string tag(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end());
        cipher_ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        int len = 0;
        // The update already writes decrypted bytes, but nothing vouches for them until the final
        // step has compared the tag. That is why `plain` is returned only when the whole chain
        // succeeds.
        const bool ok =
            ctx && start(ctx.get(), false, nonce) &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
            len == static_cast<int>(n) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, SEAL_TAG_SIZE, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &len) == 1;
        if (!ok) {
            return std::nullopt;
        }
        // Drops the spare block, so the caller sees exactly the n decrypted bytes.
        plain.resize(n);
        return plain;
    }

private:
    // Must stay above ids_: members are built in order of declaration, and ids_ is built from a
    // key in here.
    fleet_keys keys_;
    aes_cipher ids_;

    // Sets up a context for either direction. It takes two init calls, because the nonce length
    // can be set only once the cipher is chosen and must be set before the nonce is read.
    bool start(EVP_CIPHER_CTX* ctx, bool encrypting, std::span<const uint8_t> nonce) const
    {
        return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypting ? 1 : 0) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
               EVP_CipherInit_ex(ctx, nullptr, nullptr, keys_.seal_key.data(), nonce.data(), encrypting ? 1 : 0) == 1;
    }
};

}  // namespace

std::unique_ptr<fleet_keyring> derived_keyring(std::span<const uint8_t> fleet_key)
{
    return std::make_unique<derived>(fleet_key);
}
