// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "signature/verify_key.h"

#include <cstring>

const char VERIFY_KEY_HEX[] = KEYRESP_VERIFY_KEY_HEX;

static uint8_t verify_key_der[VERIFY_KEY_DER_MAX];

static uint8_t nibble(char c)
{
    const auto u = static_cast<uint8_t>(c);
    if (u >= '0' && u <= '9') {
        return static_cast<uint8_t>(u - '0');
    }
    if (u >= 'A' && u <= 'F') {
        return static_cast<uint8_t>(u - 'A' + 10);
    }
    if (u >= 'a' && u <= 'f') {
        return static_cast<uint8_t>(u - 'a' + 10);
    }
    return 0;
}

void hex_to_key_bytes(const char* text, uint8_t der[VERIFY_KEY_DER_MAX])
{
    size_t n = strlen(text) / 2;
    if (n > VERIFY_KEY_DER_MAX) {
        n = VERIFY_KEY_DER_MAX;
    }
    for (size_t i = 0; i < n; i++) {
        der[i] = static_cast<uint8_t>(nibble(text[2 * i]) * 16 + nibble(text[2 * i + 1]));
    }
}

const uint8_t* load_verify_key()
{
    hex_to_key_bytes(VERIFY_KEY_HEX, verify_key_der);
    return verify_key_der;
}
