// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The built-in verification key: the hex text of its DER encoding, fixed at
// build time, and the bytes it converts to.
#pragma once

#include <cstdint>

#include "signature/verify_key_config.h"

inline constexpr uint32_t VERIFY_KEY_DER_MAX = 1024;

static_assert(VERIFY_KEY_DER_LEN <= VERIFY_KEY_DER_MAX, "the key does not fit its buffer");

extern const char VERIFY_KEY_HEX[];

// Converts `text` two digits a byte into `der`, stopping at the NUL and after
// VERIFY_KEY_DER_MAX bytes. A last odd digit is dropped; a character that is
// no hex digit counts as 0. Nothing is rejected.
void hex_to_key_bytes(const char* text, uint8_t der[VERIFY_KEY_DER_MAX]);

// Converts VERIFY_KEY_HEX into the static key buffer and returns its
// address; the length to use is VERIFY_KEY_DER_LEN.
const uint8_t* load_verify_key();
