// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "access/token.h"

#include <cctype>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "bytes/error.h"

namespace {

// Makes, splits and hashes bearer tokens, and decides which serials a scope covers. A header's
// value goes through bearer_token, which takes off the scheme and leaves the rest to parse_token;
// the secret found there is meant for secret_hash, and two hashes for same_hash. Scopes are a
// separate path: valid_scope and in_scope both walk the list with entries(), one to vet each
// entry, the other to look for a match.
constexpr size_t ID_DIGITS = 16;
constexpr size_t SECRET_DIGITS = 64;

// Capitals are refused because secret_hash works on the digits as text: the same bytes in capitals
// would hash to something else.
bool lower_hex(const std::string& s, size_t digits)
{
    return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

const char* role_name(role r)
{
    return r == role::admin ? "admin" : "check";
}

std::optional<role> role_from_name(const std::string& name)
{
    if (name == "check") {
        return role::check;
    }
    if (name == "admin") {
        return role::admin;
    }
    return std::nullopt;
}

std::string make_token(const byte_string& id, const byte_string& secret)
{
    if (id.size() * 2 != ID_DIGITS || secret.size() * 2 != SECRET_DIGITS) {
        input_error("a token is made of 8 bytes of id and 32 of secret");
    }
    return to_hex(id) + "." + to_hex(secret);
}

std::optional<token_parts> parse_token(const std::string& text)
{
    // The first dot divides. A second one would fall into the secret, where lower_hex refuses it.
    const size_t dot = text.find('.');
    if (dot == std::string::npos) {
        return std::nullopt;
    }
    token_parts t{text.substr(0, dot), text.substr(dot + 1)};
    if (!lower_hex(t.id, ID_DIGITS) || !lower_hex(t.secret, SECRET_DIGITS)) {
        return std::nullopt;
    }
    return t;
}

std::optional<token_parts> bearer_token(const std::string& authorization)
{
    // RFC 9110: the scheme's name is case-insensitive, and one or more
    // spaces part it from the credentials.
    static const std::string scheme = "bearer";
    // The size test comes first: it makes the index valid, and the loop below can then read all
    // six letters.
    if (authorization.size() <= scheme.size() || authorization[scheme.size()] != ' ') {
        return std::nullopt;
    }
    for (size_t i = 0; i < scheme.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) {
            return std::nullopt;
        }
    }
    // Only spaces before the token are skipped; one after it stays in the text, and parse_token
    // refuses it.
    const size_t credentials = authorization.find_first_not_of(' ', scheme.size());
    if (credentials == std::string::npos) {
        return std::nullopt;
    }
    return parse_token(authorization.substr(credentials));
}

byte_string sha256_of(const std::string& text)
{
    // Room for the largest digest OpenSSL makes, cut afterwards to the n bytes written, 32 for
    // SHA-256.
    byte_string digest(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_sha256(), nullptr) != 1) {
        input_error("SHA-256 failed");
    }
    digest.resize(n);
    return digest;
}

std::string secret_hash(const std::string& secret)
{
    return to_hex(sha256_of(secret));
}

bool same_hash(const std::string& a, const std::string& b)
{
    // CRYPTO_memcmp reads a.size() bytes of both, so unequal lengths must be settled before it.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

bool serial_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
}

// Calls `each` with every entry of the list, and tells whether all were.
template <class Each>
bool entries(const std::string& scope, Each each)
{
    // An empty text is one empty entry, and "A," is "A" and then "": after a comma at the end,
    // `at` equals the size, which substr still allows.
    for (size_t at = 0;;) {
        const size_t comma = scope.find(',', at);
        const std::string entry = scope.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!each(entry)) {
            return false;
        }
        if (comma == std::string::npos) {
            return true;
        }
        at = comma + 1;
    }
}

}  // namespace

bool valid_scope(const std::string& scope)
{
    if (scope.size() > 4096) {
        return false;
    }
    return entries(scope, [](const std::string& e) {
        // "SN-1*" leaves the stem "SN-1". "*" leaves an empty stem and passes by its size of 1,
        // while an empty entry fails; "A**" leaves "A*", whose star is no serial character.
        const std::string stem = !e.empty() && e.back() == '*' ? e.substr(0, e.size() - 1) : e;
        if (stem.size() > 64 || (stem.empty() && e.size() != 1)) {
            return false;
        }
        for (const char c : stem) {
            if (!serial_char(c)) {
                return false;
            }
        }
        return !e.empty();
    });
}

// The callback answers true for "no match, go on", so entries() returning true means that no entry
// matched; hence the negation.
bool in_scope(const std::string& scope, const std::string& serial)
{
    if (scope.empty()) {
        return true;
    }
    // entries() stops at the first entry that matches.
    return !entries(scope, [&](const std::string& e) {
        if (!e.empty() && e.back() == '*') {
            // Compares only the stem's length: "SN-10" agrees with "SN-1*" on four characters,
            // "SN-" is too short to. For "*" nothing is compared, and every serial matches.
            return serial.compare(0, e.size() - 1, e, 0, e.size() - 1) != 0;
        }
        return serial != e;
    });
}
