// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A SoftHSM2 token of a test's own: a configuration and a token folder in
// a temporary folder, the token initialised by softhsm2-util, its user PIN
// in a file of mode 0600. SOFTHSM2_CONF is set in this process, so that
// the module loaded here and every program started from here find it.
#pragma once

#include <string>

#include "support/fixtures.h"

// Where Debian's softhsm2 puts the module.
inline constexpr const char* SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so";

class softhsm_token {
public:
    explicit softhsm_token(const std::string& label = "keyresp");

    // pkcs11:token=LABEL;object=OBJECT?module-path=...&pin-source=file:...
    std::string uri(const std::string& object = "fleet") const;
    const std::string& pin_file() const { return pin_file_; }
    const std::string& token_dir() const { return token_dir_; }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    temp_dir dir_;
    std::string label_;
    std::string token_dir_;
    std::string pin_file_;
};

// The token's user PIN, and the security officer's.
inline constexpr const char* SOFTHSM_PIN = "4711-keyresp";
inline constexpr const char* SOFTHSM_SO_PIN = "so-0815-keyresp";
