// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Byte strings on the checking side: cryptographic random bytes, and their
// base64 (through keyresp's own codec) and hex texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using byte_string = std::vector<uint8_t>;

// From wolfCrypt's random source.
byte_string random_bytes(size_t n);
uint32_t random_below(uint32_t n);

std::string to_base64(const byte_string& bytes);

// Only text that to_base64 would have written: it decodes, complete, to
// exactly the bytes it reports.
std::optional<byte_string> decode_strict(const std::string& text);

// The bytes keyresp takes from a word: the complete bytes before the first
// "=", unpadded text included. nullopt for a character outside the
// alphabet.
std::optional<byte_string> decode_as_keyresp(const std::string& text);

std::string to_hex(const uint8_t* bytes, size_t n);
std::string to_hex(const byte_string& bytes);
// nullopt for text that to_hex would not write (odd length, a character
// other than 0-9, a-f).
std::optional<byte_string> from_hex(const std::string& text);
