// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "signature/f3.h"

#include <cstring>

// clang-format off
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/rsa.h>
#include <wolfssl/wolfcrypt/sha256.h>
// clang-format on

#include "codec/base64.h"
#include "output/output.h"
#include "signature/verify_key.h"

// The longest signature text that is decoded: the padded text of
// SIGNATURE_SIZE bytes. Its characters, padded or not, store at most
// SIGNATURE_ROOM bytes, a started byte behind the reported ones included.
static constexpr uint32_t SIGNATURE_TEXT_MAX = base64_encoded_len(SIGNATURE_SIZE);
static constexpr uint32_t SIGNATURE_ROOM = SIGNATURE_TEXT_MAX / 4 * 3;

static constexpr uint32_t DIGEST_SIZE = 32;

static int answer(bool holds)
{
    out_text(holds ? "\nf3rsp:ok\n" : "\nf3rsp:failed\n");
    return 0;
}

int cmd_f3(int count, char* const* words)
{
    uint8_t signature[SIGNATURE_ROOM];
    uint8_t digest[DIGEST_SIZE];

    if (count < 2) {
        return -1;
    }
    const char* text = words[0];
    const char* message = words[1];

    // A longer text could not decode to a signature, and the decoder has
    // no bound of its own: it is never decoded.
    const size_t text_len = strlen(text);
    if (text_len > SIGNATURE_TEXT_MAX) {
        return answer(false);
    }
    int32_t decoded = 0;
    if (base64_decode(text, static_cast<uint32_t>(text_len), signature, &decoded) != 0) {
        return 0;
    }
    // Only a text of exactly one signature is checked, so no byte that the
    // decoder did not store takes part.
    if (decoded != static_cast<int32_t>(SIGNATURE_SIZE)) {
        return answer(false);
    }

    // The key object is not freed: the process ends right after the answer.
    // The build found the modulus and the exponent in the key's DER bytes,
    // so no ASN.1 is parsed here.
    RsaKey key;
    wc_InitRsaKey(&key, nullptr);
    const uint8_t* der = load_verify_key();
    if (wc_RsaPublicKeyDecodeRaw(der + VERIFY_KEY_MODULUS_OFFSET, SIGNATURE_SIZE, der + VERIFY_KEY_EXPONENT_OFFSET,
                                 VERIFY_KEY_EXPONENT_SIZE, &key) < 0) {
        return 0;
    }

    // Checked in place: the payload that the padding wraps is left inside
    // the signature's own buffer.
    byte* payload = nullptr;
    const int verified = wc_RsaSSL_VerifyInline(signature, SIGNATURE_SIZE, &payload, &key);

    wc_Sha256 sha;
    wc_InitSha256(&sha);
    wc_Sha256Update(&sha, reinterpret_cast<const byte*>(message), static_cast<word32>(strlen(message)));
    wc_Sha256Final(&sha, digest);

    return answer(verified == static_cast<int>(DIGEST_SIZE) &&
                  memcmp(payload, digest, DIGEST_SIZE) == 0);
}
