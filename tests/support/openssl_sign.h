// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Signatures made by the openssl command, an oracle that shares nothing with
// the program's own checking.
#pragma once

#include <string>

#include "support/fixtures.h"

// PKCS#1 v1.5 type 1 around the bare 32-byte SHA-256 digest of `message`:
// pkeyutl signs the digest it is given, with no digest algorithm named.
bytes openssl_sign_raw_digest(const std::string& private_key, const std::string& message);

// The SHA-256 digest of `message`, from openssl dgst.
bytes openssl_sha256(const std::string& message);

// PKCS#1 v1.5 type 1 around `payload` as given: a digest that is not the
// message's own, say.
bytes openssl_sign_payload(const std::string& private_key, const bytes& payload);

// The usual PKCS#1 v1.5 form, with the digest wrapped in a DigestInfo.
bytes openssl_sign_digest_info(const std::string& private_key, const std::string& message);
