// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Byte strings on the checking side: cryptographic random bytes, and their
// base64 (through keyresp's own codec) and hex texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Text as one line of a log or a listing, readable as it was (spaces,
// paths, quotes) but unable to end the line or reach a terminal: control
// characters, backslash and bytes past ASCII as \xNN. At most `limit`
// bytes of `text` are taken.
std::string escaped_line(std::string_view text, size_t limit = std::string_view::npos);
