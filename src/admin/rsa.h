// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// RSA keys and the one signature form that f3 takes: PKCS#1 v1.5 block
// type 1 around the bare SHA-256 digest of the message (no DigestInfo).
#pragma once

#include <string>

// A new pair (1024, 2048, 3072 or 4096 bits, e = 65537): the private key as
// PEM, mode 0600; the public one as PEM SubjectPublicKeyInfo, mode 0644.
// Without `force`, neither file may exist.
void keygen(int bits, const std::string& private_path, const std::string& public_path, bool force);

// The base64 signature over `message` with the private key (PEM or DER).
std::string sign(const std::string& private_path, const std::string& message);

// Whether `signature` (base64) holds over `message` with the public key
// (PEM or DER SubjectPublicKeyInfo). input_error for a signature text that
// is not the base64 of one signature of the key's size.
bool verify(const std::string& public_path, const std::string& signature, const std::string& message);
