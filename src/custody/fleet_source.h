// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Where the fleet's keys are, as an operator names them with --fleet-key:
// a fleet key file, or a pkcs11: URI of the token that holds the keys
// derived from it (custody/pkcs11.h). Both give the same records.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "bytes/secret.h"
#include "fleet/fleet.h"

class pkcs11_token;

class fleet_source {
public:
    // Reads the file, or loads the token's module and finds the token:
    // input_error for either that cannot be used, key_error for a token
    // that fails.
    explicit fleet_source(const std::string& named);
    // The fleet key itself, as tests and tools hold it.
    explicit fleet_source(std::span<const uint8_t> fleet_key);
    ~fleet_source();
    fleet_source(fleet_source&&) noexcept;
    fleet_source& operator=(fleet_source&&) noexcept;

    // A fleet for one thread: on a token, with a session of its own.
    // Safe to call from several threads at once.
    fleet open() const;
    bool in_token() const { return !uri_.empty(); }

    // After a key_error: the next open() finds the token anew, by its URI
    // (in whichever slot it is now), and starts the module again once no
    // session of the old start is left. A token that was pulled out and
    // put back, or a module that lost its state, serves again.
    void reload() const;

private:
    struct held;
    secret_bytes key_;
    std::string uri_;
    std::shared_ptr<held> token_;
};

// Whether `named` is a token's URI rather than a file.
bool names_token(const std::string& named);
