// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Tokens and the audit trail.
#include "support/store_fixture.h"

namespace {

TEST_P(StoreTest, TokensAndTheAuditTrail)
{
    st->add_token({"0123456789abcdef", "backend", "check", std::string(64, 'a')}, NOW);
    try {
        st->add_token({"fedcba9876543210", "backend", "admin", std::string(64, 'b')}, NOW);
        ADD_FAILURE() << "a second token of the same name";
    } catch (const store_error& e) {
        ADD_FAILURE() << "reported as a store fault: " << e.message;
    } catch (const admin_error& e) {
        EXPECT_EQ(e.message, "a token named backend exists");
    }
    const auto t = st->token("0123456789abcdef");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name, "backend");
    EXPECT_EQ(t->role, "check");
    EXPECT_EQ(t->secret_hash, std::string(64, 'a'));
    EXPECT_FALSE(st->token("fedcba9876543210"));

    provision("SN-1");
    EXPECT_TRUE(st->unlock("SN-1", audit_entry{NOW, "ops", "unlock", "SN-1"}));
    EXPECT_FALSE(st->unlock("SN-9", audit_entry{NOW + 1, "ops", "unlock", "SN-9"}));  // nothing happened
    st->record_audit({NOW + 2, "ops", "show", "SN-1"});
    const auto trail = st->audit_trail();
    ASSERT_EQ(trail.size(), 2u);
    EXPECT_EQ(trail[0].action, "unlock");
    EXPECT_EQ(trail[1].at_ms, NOW + 2);
}

}  // namespace
