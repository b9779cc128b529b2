// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// FF1, the format-preserving cipher of NIST SP 800-38G, over an AES block
// cipher (fleet/keyring.h): libcrypto's, or a token's. It encrypts a string of numerals in a radix to a
// string of the same length and radix: a keyed permutation of the domain.
//
// This implementation keeps every number of the algorithm in 64 bits: it
// takes radixes 2 to 2^16 and lengths whose larger half, radix^ceil(n/2),
// stays at or below 2^56, with the standard's floor of radix^n >= 10^6.
// That holds for the published samples and for the fleet's 64-bit
// record_ids (radix 2, 64 numerals).
#pragma once

#include <cstdint>
#include <vector>

#include "bytes/bytes.h"
#include "fleet/keyring.h"

class ff1 {
public:
    // `aes` stays the caller's and must outlive this object.
    explicit ff1(block_cipher& aes) : aes_(&aes) {}

    // input_error for a radix, a length or a numeral out of range.
    std::vector<uint32_t> encrypt(const std::vector<uint32_t>& numerals, uint32_t radix,
                                  const byte_string& tweak) const;
    std::vector<uint32_t> decrypt(const std::vector<uint32_t>& numerals, uint32_t radix,
                                  const byte_string& tweak) const;

private:
    block_cipher* aes_;
    std::vector<uint32_t> run(const std::vector<uint32_t>& x, uint32_t radix, const byte_string& tweak,
                              bool encrypting) const;
};
