// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Base64 text as RFC 4648 writes it: standard alphabet, "=" padding, no
// line breaks. Both directions work on caller buffers with explicit
// lengths, never allocate and never write a terminating NUL.
#pragma once

#include <cstdint>

// The 64 characters, indexed by a 6-bit value.
extern const char BASE64_ALPHABET[64];

// The inverse of BASE64_ALPHABET for the codes 0x2B ('+') to 0x7A ('z');
// the entry for code k stands at k - 0x2B, and 0xFF marks a code that is
// not in the alphabet.
inline constexpr uint8_t BASE64_DECODE_FIRST = 0x2B;
inline constexpr uint8_t BASE64_DECODE_LAST = 0x7A;
inline constexpr uint8_t BASE64_INVALID = 0xFF;
extern const uint8_t BASE64_DECODE_TABLE[80];

// Characters that `count` bytes encode to.
constexpr uint32_t base64_encoded_len(uint32_t count)
{
    return 4 * ((count + 2) / 3);
}

// Writes 4 * ceil(count / 3) characters to `text` and reports that count
// through `text_len` unless it is null. Nothing is written behind the text.
// A count of 0 writes nothing and reports 0. Always returns 0.
int32_t base64_encode(const uint8_t* in, uint32_t count, char* text,
                      int32_t* text_len);

// Decodes `len` characters of `text` into `out`, stopping at the first "=".
// Returns 0 and reports the complete bytes, floor(3n / 4) for the n
// characters before the "=", through `out_len` unless it is null. Returns 1
// at the first character outside the alphabet and leaves `*out_len` alone.
//
// `out` needs room for 3 * ceil(len / 4) bytes: an unpadded tail leaves one
// started byte behind the reported ones, holding the leftover bits of the
// last character. Callers that cannot bound `len` check it first.
int32_t base64_decode(const char* text, uint32_t len, uint8_t* out,
                      int32_t* out_len);
