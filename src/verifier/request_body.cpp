// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/request_body.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

namespace {

using json = nlohmann::json;

// Reads what a client sent into plain strings, and refuses input that could be read in two ways. A
// body must be one JSON object whose fields are known, distinct and strings; the first problem
// found becomes a code and a sentence. An idempotency key must be a quoted string of printable
// ASCII, and gives nothing when it is not.
body_refusal refused(const char* code, std::string detail)
{
    return {code, std::move(detail)};
}

}  // namespace

std::string quoted_cut(const std::string& text, size_t limit)
{
    std::string out;
    for (const char c : std::string_view(text).substr(0, limit)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("._:-").find(c) != std::string_view::npos;
        out += plain ? c : '?';
    }
    return out;
}

string_fields parse_string_fields(const std::string& body, const std::vector<std::string>& allowed)
{
    string_fields out;
    // The parser reports each key as it reads it: a key that stands twice
    // in one object is refused rather than silently overwritten, as two
    // readers of the same body could otherwise disagree on what it said.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    // One set of names for each object still open, so {"a": {"a": "x"}} repeats nothing, while a
    // name used twice inside a nested object is still found.
    const json::parser_callback_t note_keys = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == json::parse_event_t::object_end && !open_objects.empty()) {
            open_objects.pop_back();
        } else if (event == json::parse_event_t::key && !open_objects.empty() && !duplicate &&
                   !open_objects.back().insert(parsed.get<std::string>()).second) {
            duplicate = parsed.get<std::string>();
        }
        return true;
    };
    // nlohmann's parser ends its input at a NUL byte, and would take what
    // stands before one as the whole body.
    const json parsed = body.find('\0') == std::string::npos ? json::parse(body, note_keys, false)
                                                              : json(json::value_t::discarded);
    if (parsed.is_discarded() || !parsed.is_object()) {
        out.refusal = refused("malformed_json", "the body is not a JSON object");
        return out;
    }
    // Has to come from the callback's note, as the parsed object holds each name once.
    if (duplicate) {
        out.refusal = refused("duplicate_field", "the body names the field \"" + quoted_cut(*duplicate) + "\" twice");
        return out;
    }
    for (const auto& [key, value] : parsed.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            out.refusal = refused("unknown_field", "the body has a field \"" + quoted_cut(key) + "\" that is not known");
            return out;
        }
        if (!value.is_string()) {
            out.refusal = refused("wrong_type", "the field \"" + key + "\" is not a string");
            return out;
        }
        // A later field can still be refused, so the values count only when there is no refusal.
        out.values.emplace(key, value.get<std::string>());
    }
    return out;
}

std::optional<std::string> parse_idempotency_key(const std::string& value)
{
    if (value.size() < 3 || value.front() != '"' || value.back() != '"') {
        return std::nullopt;
    }
    std::string key;
    for (size_t i = 1; i + 1 < value.size(); i++) {
        char c = value[i];
        if (c == '\\') {
            // A backslash just before the closing quote would escape that quote, so "a\" is
            // refused, while "a\"b" gives a"b.
            if (i + 2 >= value.size() || (value[i + 1] != '"' && value[i + 1] != '\\')) {
                return std::nullopt;
            }
            c = value[++i];
        } else if (c == '"' || c < 0x20 || c > 0x7e) {
            return std::nullopt;
        }
        key += c;
    }
    // The length is counted after the escapes are resolved.
    if (key.empty() || key.size() > 255) {
        return std::nullopt;
    }
    return key;
}
