// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/sql.h"

#include <nlohmann/json.hpp>

#include "bytes/bytes.h"
#include "codec/formats.h"

namespace {

// Carries values between C++ and the text that the engines take and give back. Many values become
// one bound parameter, either as JSON or as PostgreSQL array text, while as_int() reads a column's
// text back as a number. In JSON an integer stays a number, a string stays a string, and a null
// parameter becomes null.
nlohmann::json json_of(const sql_param& p)
{
    if (const auto* n = std::get_if<int64_t>(&p)) {
        return *n;
    }
    if (const auto* s = std::get_if<std::string>(&p)) {
        return *s;
    }
    return nullptr;
}

}  // namespace

std::string json_list(const std::vector<sql_param>& values)
{
    nlohmann::json out = nlohmann::json::array();
    for (const sql_param& v : values) {
        out.push_back(json_of(v));
    }
    return out.dump();
}

std::string json_rows(const std::vector<std::vector<sql_param>>& rows)
{
    nlohmann::json out = nlohmann::json::array();
    for (const std::vector<sql_param>& row : rows) {
        nlohmann::json r = nlohmann::json::array();
        for (const sql_param& v : row) {
            r.push_back(json_of(v));
        }
        out.push_back(std::move(r));
    }
    return out.dump();
}

std::string array_text(const std::vector<int64_t>& values)
{
    std::string out = "{";
    for (size_t i = 0; i < values.size(); i++) {
        if (i != 0) {
            out += ',';
        }
        out += std::to_string(values[i]);
    }
    return out + "}";
}

std::string array_text(const std::vector<std::string>& values)
{
    std::string out = "{";
    for (size_t i = 0; i < values.size(); i++) {
        // For the values a and b"c the result is {"a","b\"c"}. An empty string still gives a
        // quoted pair, so it stays an element.
        out += i == 0 ? "\"" : ",\"";
        for (const char c : values[i]) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

int64_t as_int(const sql_value& v)
{
    if (!v) {
        store_failure(store_fault::failed, "the store holds NULL where a number belongs");
    }
    try {
        size_t used = 0;
        const int64_t n = std::stoll(*v, &used);
        // For "12x" two of three characters are used, so control falls to the failure below, where
        // empty and out-of-range text also arrive through the catch.
        if (used == v->size()) {
            return n;
        }
    } catch (const std::exception&) {
    }
    store_failure(store_fault::failed, "the store holds \"" + *v + "\" where a number belongs");
}

const char* for_engine(const sql_connection& db, const per_engine& statement)
{
    return db.engine() == sql_engine::postgresql ? statement.postgresql : statement.sqlite;
}

int64_t stored_id(uint64_t id)
{
    // An id of 2^63 or more is stored negative: the highest, 2^64 - 1, becomes -1, and casting
    // back restores it.
    return static_cast<int64_t>(id);
}

int64_t as_param(uint64_t v)
{
    return static_cast<int64_t>(v);
}

std::string id_text(uint64_t id)
{
    uint8_t b[8];
    // Most significant byte first, so that the digits read as the number does: 18 gives
    // 0000000000000012.
    store64_be(b, id);
    return to_hex(b, sizeof b);
}
