// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/config_check.h"

#include "bytes/error.h"
#include "custody/fleet_source.h"

std::vector<std::string> unusable_key_files(const std::vector<std::string>& keys)
{
    std::vector<std::string> out;
    for (const std::string& k : keys) {
        if (names_token(k)) {
            continue;
        }
        try {
            const fleet_source opened(k);
        } catch (const admin_error& e) {
            out.push_back(e.message);
        }
    }
    return out;
}

std::vector<std::string> config_problems(const verifier_config& c)
{
    std::vector<std::string> out;
    std::vector<fleet_source> keys;
    for (const std::string& k : c.fleet_keys) {
        try {
            keys.emplace_back(k);
        } catch (const admin_error& e) {
            out.push_back(e.message);
        }
    }
    // The store's fleet is told by the keys: without all of them it
    // cannot be judged.
    if (!out.empty()) {
        return out;
    }
    try {
        api::check_store(c.store_url, keys, c.settings);
    } catch (const admin_error& e) {
        out.push_back(e.message);
    }
    return out;
}
