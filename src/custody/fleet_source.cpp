// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "custody/fleet_source.h"

#include "custody/pkcs11.h"
#include "custody/token_keyring.h"
#include "files/fleet_key.h"

bool names_token(const std::string& named)
{
    return named.rfind("pkcs11:", 0) == 0;
}

fleet_source::fleet_source(const std::string& named)
{
    if (names_token(named)) {
        token_ = std::make_shared<const pkcs11_token>(named);
    } else {
        key_ = read_fleet_key(named);
    }
}

fleet_source::fleet_source(std::span<const uint8_t> fleet_key) : key_(fleet_key.begin(), fleet_key.end()) {}

fleet_source::~fleet_source() = default;
fleet_source::fleet_source(fleet_source&&) noexcept = default;
fleet_source& fleet_source::operator=(fleet_source&&) noexcept = default;

fleet fleet_source::open() const
{
    return token_ ? fleet(token_keyring(*token_)) : fleet(key_);
}
