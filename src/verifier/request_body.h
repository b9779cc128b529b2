// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A request's body as the API takes it: a JSON object of string fields,
// each named at most once, from a list the route gives. Anything else is a
// refusal with a code and a detail that can go back to the caller as it is:
// a detail quotes at most a short, printable cut of what was sent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct body_refusal {
    std::string code;    // malformed_json, duplicate_field, unknown_field, wrong_type
    std::string detail;
};

struct string_fields {
    std::map<std::string, std::string> values;
    std::optional<body_refusal> refusal;

    bool has(const std::string& name) const { return values.count(name) != 0; }
    const std::string& at(const std::string& name) const { return values.at(name); }
};

string_fields parse_string_fields(const std::string& body, const std::vector<std::string>& allowed);

// An Idempotency-Key header's value: a structured-field string (RFC 8941:
// printable ASCII in double quotes, '"' and '\\' escaped by a '\\'), of 1
// to 255 characters. The key without its quotes and escapes, or nullopt
// for anything else (a token, a number, parameters, an empty string).
std::optional<std::string> parse_idempotency_key(const std::string& value);

// Caller-sent text as it may stand in a detail: at most `limit` bytes of
// letters, digits and ._:- characters, each other byte a '?'. Always
// valid UTF-8, whatever came in.
std::string quoted_cut(const std::string& text, size_t limit = 64);
