// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Bearer tokens of the checking service. A token is "ID.SECRET": ID, 16
// hexadecimal digits, names the token in the store and in logs; SECRET, 64
// hexadecimal digits (32 random bytes), is shown once when the token is
// made and never kept: the store holds its SHA-256, compared in constant
// time.
#pragma once

#include <optional>
#include <string>

#include "bytes/bytes.h"

enum class role { check, admin };

const char* role_name(role r);
std::optional<role> role_from_name(const std::string& name);

struct token_parts {
    std::string id;
    std::string secret;
};

// From 8 random bytes of id and 32 of secret.
std::string make_token(const byte_string& id, const byte_string& secret);

// nullopt for text of any other form.
std::optional<token_parts> parse_token(const std::string& text);

// The token in an Authorization header's value "Bearer TOKEN".
std::optional<token_parts> bearer_token(const std::string& authorization);

// The SHA-256 of a text; of a secret, as hexadecimal text.
byte_string sha256_of(const std::string& text);
std::string secret_hash(const std::string& secret);

// Whether two hashes are equal, in time that does not depend on where they
// differ.
bool same_hash(const std::string& a, const std::string& b);

// A token may be kept to some units: its scope is a list of serials,
// separated by commas, each of which may end in '*' to stand for every
// serial that starts so ("SN-1*,LAB-7"); "" is every unit. Whether the
// text is such a list, and whether a serial is within one.
bool valid_scope(const std::string& scope);
bool in_scope(const std::string& scope, const std::string& serial);
