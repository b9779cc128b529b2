// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "fleet/keys.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>

#include "bytes/error.h"

byte_string hkdf_sha256(const byte_string& key, const byte_string& salt, const std::string& info, size_t length)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf == nullptr ? nullptr : EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (ctx == nullptr) {
        input_error("HKDF is not available from libcrypto");
    }
    char digest[] = "SHA256";
    // OSSL_PARAM takes non-const pointers; nothing is written through them.
    byte_string k = key;
    byte_string s = salt;
    std::string i = info;
    // An empty salt is left out: HKDF then uses a block of zeros, as RFC
    // 5869 says, where libcrypto would refuse an empty octet string.
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k.data(), k.size());
    if (!s.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s.data(), s.size());
    }
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, i.data(), i.size());
    params[n] = OSSL_PARAM_construct_end();
    byte_string out(length);
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) {
        input_error("HKDF failed");
    }
    return out;
}

fleet_keys derive_fleet_keys(const byte_string& fleet_key)
{
    if (fleet_key.size() != FLEET_KEY_SIZE) {
        input_error("a fleet key is " + std::to_string(FLEET_KEY_SIZE) + " bytes, not " +
                    std::to_string(fleet_key.size()));
    }
    // The labels name the purpose and a version: a later scheme takes new
    // labels and leaves every record made under these alone.
    return fleet_keys{
        hkdf_sha256(fleet_key, {}, "keyresp fleet v1 record_id ff1", 32),
        hkdf_sha256(fleet_key, {}, "keyresp fleet v1 crc_seed hmac", 32),
        hkdf_sha256(fleet_key, {}, "keyresp fleet v1 seal aes-gcm", 32),
        hkdf_sha256(fleet_key, {}, "keyresp fleet v1 key id", 16),
    };
}
