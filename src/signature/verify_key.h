// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The built-in verification key: the DER encoding of its
// SubjectPublicKeyInfo, fixed at build time (KEYRESP_VERIFY_KEY).
#pragma once

#include <cstdint>

#include "signature/verify_key_config.h"

// The address of the key's VERIFY_KEY_DER_LEN DER bytes, in read-only
// storage for the life of the process.
const uint8_t* load_verify_key();
