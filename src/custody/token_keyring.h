// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The fleet's derived keys kept in a PKCS#11 token: the keyring computes
// through the token (CKM_AES_ECB for FF1, CKM_SHA256_HMAC for crc_seeds,
// CKM_AES_GCM for sealed seeds) and never holds a key.
//
// In the token, every object of a fleet carries the URI's object as its
// label, and its purpose as its id:
//   "record_id ff1"  AES-256 secret key, encrypt only
//   "crc_seed hmac"  generic secret key, sign only
//   "seal aes-gcm"   AES-256 secret key, encrypt and decrypt
//   application "keyresp fleet key id": a public data object, the key id
// Each key is sensitive, not extractable, and usable for its one purpose.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "custody/pkcs11.h"
#include "fleet/keyring.h"

// Whether a C_Decrypt failure `rv` of a sealed seed is the record's (its tag
// does not match: no seed, and a verdict may come of it) rather than the
// token's (key_error, never a verdict). `own_seal_opens` is asked only
// for a general error, which some modules give for a tag that does not
// match: then a seal of the token's own must open.
bool seal_mismatch(CK_RV rv, const std::function<bool()>& own_seal_opens);

// A keyring on a session of its own. key_error when the token fails or
// does not hold a fleet under its label.
std::unique_ptr<fleet_keyring> token_keyring(const pkcs11_token& token);

// The key ceremony: the keys derived from `fleet_key` (fleet/keys.h) made
// objects of the token. input_error when the token holds a fleet under its
// label already; nothing is left behind by a ceremony that fails.
void put_fleet_keys(const pkcs11_token& token, std::span<const uint8_t> fleet_key);
