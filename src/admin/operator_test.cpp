// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/operator.h"

#include <gtest/gtest.h>

#include <pwd.h>

namespace {

// uid 0 is root on every system these tests run on; 4242424 is no one's.
constexpr uid_t ROOT = 0;
constexpr uid_t NOBODY_KNOWN = 4242424;

// Whom the kernel says first, and what the operator claimed beside it:
// a name anyone may give never stands alone for a login it is not.
TEST(Operator, ThePersonIsTheKernelsWithTheClaimBesideIt)
{
    struct row {
        caller_identity who;
        const char* audited;
    } const rows[] = {
        {{"alice", ROOT, "bob", NOBODY_KNOWN}, "keyresp-admin:alice (login root)"},
        {{"root", ROOT, std::nullopt, NOBODY_KNOWN}, "keyresp-admin:root"},  // the claim is the login
        {{std::nullopt, ROOT, "bob", NOBODY_KNOWN}, "keyresp-admin:bob (login root)"},
        {{std::nullopt, ROOT, "root", NOBODY_KNOWN}, "keyresp-admin:root"},
        {{std::nullopt, std::nullopt, "mallory", ROOT}, "keyresp-admin:mallory (user root)"},
        {{"alice", std::nullopt, std::nullopt, ROOT}, "keyresp-admin:alice (user root)"},
        {{std::nullopt, std::nullopt, std::nullopt, ROOT}, "keyresp-admin:root"},
        // A login or user with no plain name is named by its number; a
        // SUDO_USER that is not plain is not taken at all.
        {{std::nullopt, NOBODY_KNOWN, "bob", ROOT}, "keyresp-admin:bob (login uid4242424)"},
        {{std::nullopt, std::nullopt, "bob\nroot", ROOT}, "keyresp-admin:root"},
        {{std::nullopt, std::nullopt, std::nullopt, NOBODY_KNOWN}, "keyresp-admin:uid4242424"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(audited_person(r.who), r.audited);
    }
}

TEST(Operator, ThisProcessReadsItsEffectiveUserAndSudo)
{
    setenv("SUDO_USER", "carol", 1);
    const caller_identity who = this_process(std::nullopt);
    EXPECT_EQ(who.effective_uid, geteuid());
    EXPECT_EQ(who.sudo_user, "carol");
    EXPECT_FALSE(who.given);
    unsetenv("SUDO_USER");
    EXPECT_FALSE(this_process("dave").sudo_user);
    EXPECT_EQ(this_process("dave").given, "dave");
}

}  // namespace
