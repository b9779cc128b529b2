// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "custody/fleet_source.h"

#include <mutex>

#include "custody/pkcs11.h"
#include "custody/token_keyring.h"
#include "files/fleet_key.h"

// Turns the operator's fleet key word into fleets. A word that starts with pkcs11: is kept as a
// URI with a shared token; another word is read as a key file, once, and its bytes are kept.
// open() and reload() share the token pointer under one mutex: reload() just drops it, and the
// next open() builds it again from the URI.
bool names_token(const std::string& named)
{
    return named.rfind("pkcs11:", 0) == 0;
}

struct fleet_source::held {
    std::mutex mutex;
    std::shared_ptr<const pkcs11_token> token;  // null until found (again)
};

fleet_source::fleet_source(const std::string& named) : token_(std::make_shared<held>())
{
    if (names_token(named)) {
        uri_ = named;
        token_->token = std::make_shared<const pkcs11_token>(named);
    } else {
        key_ = read_fleet_key(named);
    }
}

fleet_source::fleet_source(std::span<const uint8_t> fleet_key)
    : key_(fleet_key.begin(), fleet_key.end()), token_(std::make_shared<held>())
{
}

fleet_source::~fleet_source() = default;
fleet_source::fleet_source(fleet_source&&) noexcept = default;
fleet_source& fleet_source::operator=(fleet_source&&) noexcept = default;

fleet fleet_source::open() const
{
    if (uri_.empty()) {
        return fleet(key_);
    }
    std::shared_ptr<const pkcs11_token> token;
    {
        const std::lock_guard<std::mutex> lock(token_->mutex);
        if (!token_->token) {
            token_->token = std::make_shared<const pkcs11_token>(uri_);
        }
        // The copy keeps this token alive if reload() drops the shared one, and lets the session
        // open and log in outside the lock.
        token = token_->token;
    }
    return fleet(token_keyring(*token));
}

void fleet_source::reload() const
{
    const std::lock_guard<std::mutex> lock(token_->mutex);
    token_->token.reset();
}
