// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/rsa.h"

#include <algorithm>
#include <sys/stat.h>

// clang-format off
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/asn_public.h>
#include <wolfssl/wolfcrypt/random.h>
#include <wolfssl/wolfcrypt/rsa.h>
#include <wolfssl/wolfcrypt/sha256.h>
// clang-format on

#include "bytes/bytes.h"
#include "admin/error.h"
#include "files/files.h"

namespace {

// Generates RSA key pairs and signs and verifies messages with wolfCrypt, reading keys from PEM or
// DER files. Two small owners tie the library's random source and key structures to scopes, so
// they are released when an error is thrown halfway. A key file is brought to DER, decoded into
// such an owner and then used together with the SHA-256 digest of the message. Library failures
// end in input_error; only verification has a plain false as a result.
struct rng {
    WC_RNG r{};
    rng()
    {
        if (wc_InitRng(&r) != 0) {
            input_error("the random source cannot be started");
        }
    }
    ~rng() { wc_FreeRng(&r); }
    rng(const rng&) = delete;
    rng& operator=(const rng&) = delete;
};

// Owns an initialised key structure that the decode and generate calls fill. Copying is ruled out
// because two owners would free the same key.
struct rsa_key {
    RsaKey k{};
    rsa_key()
    {
        if (wc_InitRsaKey(&k, nullptr) != 0) {
            input_error("cannot prepare an RSA key");
        }
    }
    ~rsa_key() { wc_FreeRsaKey(&k); }
    rsa_key(const rsa_key&) = delete;
    rsa_key& operator=(const rsa_key&) = delete;
};

byte_string sha256(const std::string& message)
{
    byte_string digest(WC_SHA256_DIGEST_SIZE);
    wc_Sha256 sha;
    if (wc_InitSha256(&sha) != 0 ||
        wc_Sha256Update(&sha, reinterpret_cast<const byte*>(message.data()), static_cast<word32>(message.size())) != 0 ||
        wc_Sha256Final(&sha, digest.data()) != 0) {
        input_error("SHA-256 failed");
    }
    return digest;
}

// PEM (any of the usual private-key forms) or DER; returns DER.
byte_string key_der(const std::string& path, bool is_private)
{
    const byte_string file = read_file(path, 1 << 20);
    const std::string text(file.begin(), file.end());
    // Without a PEM marker the file is taken as DER unchecked; the decoder in load_key is what
    // rejects other content.
    if (text.find("-----BEGIN") == std::string::npos) {
        return file;
    }
    // Base64 spends 4 characters on 3 bytes, so the decoded key always fits in a buffer of the
    // file's size.
    byte_string der(file.size());
    const int n = is_private
                      ? wc_KeyPemToDer(file.data(), static_cast<int>(file.size()), der.data(),
                                       static_cast<int>(der.size()), nullptr)
                      : wc_PubKeyPemToDer(file.data(), static_cast<int>(file.size()), der.data(),
                                          static_cast<int>(der.size()));
    if (n <= 0) {
        input_error(path + ": not a PEM " + (is_private ? "private" : "public") + " key");
    }
    der.resize(static_cast<size_t>(n));
    return der;
}

void load_key(const std::string& path, bool is_private, rsa_key& key)
{
    const byte_string der = key_der(path, is_private);
    // The decoder reads from this offset and moves it forward, so it has to start at 0.
    word32 at = 0;
    const auto size = static_cast<word32>(der.size());
    const int rc = is_private ? wc_RsaPrivateKeyDecode(der.data(), &at, &key.k, size)
                              : wc_RsaPublicKeyDecode(der.data(), &at, &key.k, size);
    if (rc != 0) {
        input_error(path + ": not an RSA " + (is_private ? "private" : "public") + " key");
    }
}

std::string pem(const byte_string& der, int type)
{
    // Twice the DER size covers base64 and line breaks, and 256 the marker lines: 300 bytes become
    // 400 characters and 7 line ends, with room for 856.
    std::string out(der.size() * 2 + 256, '\0');
    const int n = wc_DerToPem(der.data(), static_cast<word32>(der.size()), reinterpret_cast<byte*>(out.data()),
                              static_cast<word32>(out.size()), type);
    if (n <= 0) {
        input_error("cannot write the key as PEM");
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

// The key's DER in the form `to_der` writes, as PEM of `type`.
template <typename F>
std::string encoded(rsa_key& key, size_t room, F to_der, int type, const char* what)
{
    byte_string der(room);
    const int n = to_der(&key.k, der.data(), static_cast<word32>(der.size()));
    // The encoders return the length written, or a negative error code, so the same value serves
    // as check and as final size.
    if (n <= 0) {
        input_error(std::string("cannot encode the ") + what + " key");
    }
    der.resize(static_cast<size_t>(n));
    return pem(der, type);
}

}  // namespace

void keygen(int bits, const std::string& private_path, const std::string& public_path, bool force)
{
    if (bits != 1024 && bits != 2048 && bits != 3072 && bits != 4096) {
        input_error("--bits must be 1024, 2048, 3072 or 4096");
    }
    rng r;
    rsa_key key;
    if (wc_MakeRsaKey(&key.k, bits, WC_RSA_EXPONENT, &r.r) != 0) {
        input_error("RSA key generation failed");
    }
    // The room for both encodings follows from the modulus size. A private key holds the modulus,
    // the private exponent and five values of about half that size, some 4.5 times the modulus,
    // well under the factor of 10. The public one adds only the exponent and headers to the
    // modulus.
    const auto bytes = static_cast<size_t>(bits) / 8;
    const std::string private_pem = encoded(key, bytes * 10 + 256, wc_RsaKeyToDer, PRIVATEKEY_TYPE, "private");
    const std::string public_pem = encoded(key, bytes + 128, wc_RsaKeyToPublicDer, PUBLICKEY_TYPE, "public");
    // Both paths are checked before either is written, so an existing public file does not leave a
    // new private key behind without its partner.
    if (!force) {
        refuse_existing(private_path);
        refuse_existing(public_path);
    }
    write_new_file(private_path, byte_string(private_pem.begin(), private_pem.end()), true);
    write_new_file(public_path, byte_string(public_pem.begin(), public_pem.end()), true);
    // The public file is written by the same call as the private key, so its mode has to be
    // widened afterwards for others to read it.
    chmod(public_path.c_str(), 0644);
}

std::string sign(const std::string& private_path, const std::string& message)
{
    rsa_key key;
    load_key(private_path, true, key);
    rng r;
    // wolfCrypt's blinding of private-key operations draws on the random source attached to the
    // key. The signature itself stays the same from run to run.
    wc_RsaSetRNG(&key.k, &r.r);
    const byte_string digest = sha256(message);
    byte_string signature(static_cast<size_t>(wc_RsaEncryptSize(&key.k)));
    // The call pads exactly the bytes it is given, so handing it the bare digest is what keeps a
    // DigestInfo out of the signature.
    const int n = wc_RsaSSL_Sign(digest.data(), static_cast<word32>(digest.size()), signature.data(),
                                 static_cast<word32>(signature.size()), &key.k, &r.r);
    if (n <= 0) {
        input_error(private_path + ": signing failed");
    }
    signature.resize(static_cast<size_t>(n));
    return to_base64(signature);
}

bool verify(const std::string& public_path, const std::string& signature, const std::string& message)
{
    rsa_key key;
    load_key(public_path, false, key);
    const auto sig = decode_strict(signature);
    const auto size = static_cast<size_t>(wc_RsaEncryptSize(&key.k));
    // A text of the wrong form or length is an input error, not a failed verification; for a
    // 1024-bit key it must decode to 128 bytes.
    if (!sig || sig->size() != size) {
        input_error("the signature is not the base64 of " + std::to_string(size) + " bytes");
    }
    byte_string payload(size);
    const int n = wc_RsaSSL_Verify(sig->data(), static_cast<word32>(sig->size()), payload.data(),
                                   static_cast<word32>(payload.size()), &key.k);
    const byte_string digest = sha256(message);
    // n is the length of the recovered payload, or negative for bad padding, which makes the
    // result false. Comparing the length first also turns down a digest wrapped in a DigestInfo,
    // 51 bytes instead of 32.
    return n == static_cast<int>(digest.size()) && std::equal(digest.begin(), digest.end(), payload.begin());
}
