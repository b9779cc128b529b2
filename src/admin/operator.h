// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Who keyresp-admin's changes are audited as. Operators run it as the
// service's user (runuser -u _keyresp, sudo -u _keyresp), so the effective
// user names no one: the person is the one who logged in, which the
// kernel keeps for the session however often it changes user.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

// What a process knows of who runs it.
struct caller_identity {
    std::optional<std::string> given;  // --operator NAME
    std::optional<uid_t> login_uid;    // /proc/self/loginuid, when a login set it
    std::optional<std::string> sudo_user;
    uid_t effective_uid = 0;
};

// This process's: `given`, and the rest read from the system.
caller_identity this_process(const std::optional<std::string>& given);

// The person as the kernel knows it, the login's user (else the
// effective user), and beside it what the operator claimed (--operator,
// else sudo's SUDO_USER) when that is another name: "alice (login bob)",
// "alice (user root)", or "bob". A user whose name is not plain
// (plain_name) is named by number, uidN; a claim must be plain (a
// SUDO_USER that is not is not taken). Prefixed keyresp-admin:, as the
// audit trail tells the admin's lines from a token's.
std::string audited_person(const caller_identity& who);
