// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "signature/verify_key.h"

// The build writes the bytes themselves, so nothing is converted at run
// time and the key lives in read-only data.
static const uint8_t verify_key_der[VERIFY_KEY_DER_LEN] = {KEYRESP_VERIFY_KEY_DER_BYTES};

const uint8_t* load_verify_key()
{
    return verify_key_der;
}
