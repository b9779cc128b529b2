// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "fleet/keys.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>

#include "bytes/error.h"

void hkdf_sha256(std::span<const uint8_t> key, std::span<const uint8_t> salt, const std::string& info,
                 std::span<uint8_t> out)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf == nullptr ? nullptr : EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (ctx == nullptr) {
        input_error("HKDF is not available from libcrypto");
    }
    char digest[] = "SHA256";
    // OSSL_PARAM takes non-const pointers; nothing is written through them
    // (and a copy of the key would be one more to wipe).
    auto* k = const_cast<uint8_t*>(key.data());
    auto* s = const_cast<uint8_t*>(salt.data());
    auto* i = const_cast<char*>(info.data());
    // An empty salt is left out: HKDF then uses a block of zeros, as RFC
    // 5869 says, where libcrypto would refuse an empty octet string.
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k, key.size());
    if (!salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s, salt.size());
    }
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, i, info.size());
    params[n] = OSSL_PARAM_construct_end();
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) {
        input_error("HKDF failed");
    }
}

fleet_keys derive_fleet_keys(std::span<const uint8_t> fleet_key)
{
    if (fleet_key.size() != FLEET_KEY_SIZE) {
        input_error("a fleet key is " + std::to_string(FLEET_KEY_SIZE) + " bytes, not " +
                    std::to_string(fleet_key.size()));
    }
    // The labels name the purpose and a version: a later scheme takes new
    // labels and leaves every record made under these alone.
    fleet_keys keys{secret_bytes(32), secret_bytes(32), secret_bytes(32), byte_string(16)};
    hkdf_sha256(fleet_key, {}, "keyresp fleet v1 record_id ff1", keys.record_id_key);
    hkdf_sha256(fleet_key, {}, "keyresp fleet v1 crc_seed hmac", keys.crc_seed_key);
    hkdf_sha256(fleet_key, {}, "keyresp fleet v1 seal aes-gcm", keys.seal_key);
    hkdf_sha256(fleet_key, {}, "keyresp fleet v1 key id", keys.key_id);
    return keys;
}
