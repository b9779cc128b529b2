// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Tokens and the audit trail.
#include "support/store_fixture.h"

namespace {

TEST_P(StoreTest, TokensAndTheAuditTrail)
{
    st->add_token({"0123456789abcdef", "backend", "check", std::string(64, 'a'), std::nullopt, 0}, NOW);
    try {
        st->add_token({"fedcba9876543210", "backend", "admin", std::string(64, 'b'), std::nullopt, 0}, NOW);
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
    const auto trail = st->audit_trail({.who = "ops"});
    ASSERT_EQ(trail.size(), 2u);
    EXPECT_EQ(trail[0].action, "unlock");
    EXPECT_EQ(trail[1].at_ms, NOW + 2);
}

// The trail's filters, each alone and together, on both engines' SQL: a
// person matches keyresp-admin:PERSON and TOKEN@ADDRESS as well as a
// whole name, never a name it only begins.
TEST_P(StoreTest, TheAuditTrailIsFilteredByTimePersonAndAction)
{
    const audit_entry lines[] = {
        {NOW, "keyresp-admin:alice", "provision", "SN-1"},
        {NOW + 10, "backend@127.0.0.1", "unlock", "SN-1"},
        {NOW + 20, "keyresp-admin:alicia", "provision", "SN-2"},
        {NOW + 30, "keyresp-admin:alice", "retire", "SN-2"},
        {NOW + 40, "ops", "show", "SN-1"},
        {NOW + 50, "keyresp-admin:carol (login dave)", "unlock", "SN-3"},
        {NOW + 60, "keyresp-admin:carol (user root)", "unlock", "SN-4"},
    };
    for (const audit_entry& e : lines) {
        st->record_audit(e);
    }
    struct row {
        audit_filter filter;
        std::vector<std::string> subjects_and_actions;
    } const rows[] = {
        {{.since_ms = NOW + 10, .until_ms = NOW + 30}, {"unlock SN-1", "provision SN-2"}},
        {{.who = "alice"}, {"provision SN-1", "retire SN-2"}},
        {{.who = "keyresp-admin:alice"}, {"provision SN-1", "retire SN-2"}},
        {{.who = "backend"}, {"unlock SN-1"}},
        {{.who = "backend@127.0.0.1"}, {"unlock SN-1"}},
        {{.who = "ops"}, {"show SN-1"}},
        {{.who = "ali"}, {}},
        // A claim and the kernel's person beside it: either name finds it.
        {{.who = "carol"}, {"unlock SN-3", "unlock SN-4"}},
        {{.who = "dave"}, {"unlock SN-3"}},
        {{.who = "root"}, {"unlock SN-4"}},
        {{.who = "carol (login dave)"}, {"unlock SN-3"}},
        {{.who = "ave"}, {}},
        {{.who = "car"}, {}},
        {{.who = "login dave"}, {}},
        {{.action = "provision"}, {"provision SN-1", "provision SN-2"}},
        {{.since_ms = NOW + 1, .who = "alice", .action = "retire"}, {"retire SN-2"}},
        {{.since_ms = NOW + 31, .action = "retire"}, {}},
    };
    for (const row& r : rows) {
        std::vector<std::string> got;
        for (const audit_entry& e : st->audit_trail(r.filter)) {
            if (e.at_ms >= NOW && e.at_ms <= NOW + 60) {  // not the store's making, at the clock's time
                got.push_back(e.action + " " + e.subject);
            }
        }
        EXPECT_EQ(got, r.subjects_and_actions);
    }
}

// Tokens listed, given an expiry and revoked by name, each change with its
// audit line; a name that no token has changes nothing and audits
// nothing.
TEST_P(StoreTest, TokensAreListedGivenAnExpiryAndRevoked)
{
    st->add_token({"00000000000000b2", "web", "check", std::string(64, 'b'), NOW + 60'000, 0}, NOW,
                  audit_entry{NOW, "ops", "token-add", "web"});
    st->add_token({"00000000000000a1", "ops", "admin", std::string(64, 'a'), std::nullopt, 0}, NOW + 1);
    auto listed = st->tokens();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "ops");
    EXPECT_EQ(listed[0].expires_at_ms, std::nullopt);
    EXPECT_EQ(listed[0].created_at_ms, NOW + 1);
    EXPECT_EQ(listed[1].name, "web");
    EXPECT_EQ(listed[1].expires_at_ms, NOW + 60'000);
    for (const token_row& t : listed) {
        EXPECT_EQ(t.secret_hash, "") << "a list shows no hash";
    }
    EXPECT_EQ(st->token("00000000000000b2")->expires_at_ms, NOW + 60'000);

    EXPECT_TRUE(st->set_token_expiry("ops", NOW + 5, audit_entry{NOW + 2, "ops", "token-expires", "ops"}));
    EXPECT_EQ(st->token("00000000000000a1")->expires_at_ms, NOW + 5);
    EXPECT_TRUE(st->set_token_expiry("web", std::nullopt, audit_entry{NOW + 3, "ops", "token-expires", "web"}));
    EXPECT_EQ(st->token("00000000000000b2")->expires_at_ms, std::nullopt);
    EXPECT_TRUE(st->revoke_token("web", audit_entry{NOW + 4, "ops", "token-revoke", "web"}));
    EXPECT_FALSE(st->token("00000000000000b2"));
    EXPECT_FALSE(st->revoke_token("web", audit_entry{NOW + 5, "ops", "token-revoke", "web"}));
    EXPECT_FALSE(st->set_token_expiry("nobody", NOW, audit_entry{NOW + 6, "ops", "token-expires", "nobody"}));
    // The name is free again once revoked.
    st->add_token({"00000000000000b3", "web", "check", std::string(64, 'c'), std::nullopt, 0}, NOW + 7);

    std::vector<std::string> actions;
    for (const audit_entry& e : st->audit_trail({.who = "ops"})) {
        actions.push_back(e.action + " " + e.subject);
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"token-add web", "token-expires ops", "token-expires web",
                                                 "token-revoke web"}));
}

// A token is refused from its expiry's own millisecond on, never a
// millisecond later; one without an expiry, never.
TEST(TokenExpiry, FromItsOwnMillisecondOn)
{
    token_row t;
    t.expires_at_ms = 1'800'000'000'000;
    EXPECT_FALSE(token_expired(t, 1'799'999'999'999));
    EXPECT_TRUE(token_expired(t, 1'800'000'000'000));
    EXPECT_TRUE(token_expired(t, 1'800'000'000'001));
    t.expires_at_ms = std::nullopt;
    EXPECT_FALSE(token_expired(t, INT64_MAX));
}

}  // namespace
