// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Challenge limits counted in the store: two connections (two verifiers)
// draw on one allowance, which refills at its rate; what is refused
// writes nothing.
#include "support/store_fixture.h"

#include "support/store_contents.h"

namespace {

issue_refusal refusal_of(store& s, const std::optional<std::string>& serial, int64_t at, const issue_limit& limit)
{
    try {
        s.issue(serial, at, TTL, limit);
    } catch (const issue_refused& e) {
        return e.reason;
    }
    ADD_FAILURE() << "issued at " << at;
    return issue_refusal::unknown_unit;
}

TEST_P(StoreTest, TwoProcessesShareAUnitsChallengeLimit)
{
    provision("SN-1");
    provision("SN-2");
    const auto other = store::open(url, false);
    const issue_limit three{3, ""};
    // A minute's allowance at once, taken through either connection.
    st->issue("SN-1", NOW, TTL, three);
    other->issue("SN-1", NOW, TTL, three);
    st->issue("SN-1", NOW + 1, TTL, three);
    const std::string before = store_contents(url);
    EXPECT_EQ(refusal_of(*other, "SN-1", NOW + 2, three), issue_refusal::rate_limited);
    EXPECT_EQ(refusal_of(*st, "SN-1", NOW + 2, three), issue_refusal::rate_limited);
    EXPECT_EQ(store_contents(url), before) << "a refused challenge wrote something";
    EXPECT_EQ(st->unit("SN-1")->next_index, 3u);
    other->issue("SN-2", NOW + 2, TTL, three);  // another unit's allowance is its own

    // A third of a minute gives back one.
    EXPECT_EQ(refusal_of(*other, "SN-1", NOW + 19'999, three), issue_refusal::rate_limited);
    other->issue("SN-1", NOW + 20'000, TTL, three);
    EXPECT_EQ(refusal_of(*st, "SN-1", NOW + 20'001, three), issue_refusal::rate_limited);
    // Idle for a minute or more: the whole allowance, and no more.
    for (int i = 0; i < 3; i++) {
        st->issue("SN-1", NOW + 600'000, TTL, three);
    }
    EXPECT_EQ(refusal_of(*other, "SN-1", NOW + 600'000, three), issue_refusal::rate_limited);
    // Without a limit (keyresp-admin issue) nothing is counted or refused.
    st->issue("SN-1", NOW + 600'000, TTL);
}

// Why a unit is refused comes before its allowance: an unknown unit
// leaves no row behind, a locked one says so.
TEST_P(StoreTest, AUnitsRefusalSaysWhyBeforeItsAllowance)
{
    const issue_limit one{1, ""};
    EXPECT_EQ(refusal_of(*st, "SN-9", NOW, one), issue_refusal::unknown_unit);
    const unit_status u = provision("SN-1", 1024);
    st->issue("SN-1", NOW, TTL, one);
    for (uint32_t i = 1; i <= 5; i++) {
        const issued_challenge c = st->issue("SN-1", NOW, TTL);
        EXPECT_EQ(check(c, answer(record(u, i), c, false), NOW).result, verdict::wrong_crc);
    }
    EXPECT_EQ(refusal_of(*st, "SN-1", NOW, one), issue_refusal::unit_locked);
    st->unlock("SN-1");
    EXPECT_EQ(refusal_of(*st, "SN-1", NOW, one), issue_refusal::rate_limited);
}

TEST_P(StoreTest, TwoProcessesShareATokensAnonymousLimit)
{
    st->add_token({"00000000000000a1", "one", "check", std::string(64, 'a'), std::nullopt, 0}, NOW);
    st->add_token({"00000000000000a2", "two", "check", std::string(64, 'b'), std::nullopt, 0}, NOW);
    const auto other = store::open(url, false);
    const issue_limit one{4, "00000000000000a1"};
    const issue_limit two{4, "00000000000000a2"};
    for (int i = 0; i < 2; i++) {
        st->issue(std::nullopt, NOW, TTL, one);
        other->issue(std::nullopt, NOW, TTL, one);
    }
    const std::string before = store_contents(url);
    EXPECT_EQ(refusal_of(*st, std::nullopt, NOW, one), issue_refusal::rate_limited);
    EXPECT_EQ(refusal_of(*other, std::nullopt, NOW, one), issue_refusal::rate_limited);
    EXPECT_EQ(store_contents(url), before) << "a refused challenge wrote something";
    other->issue(std::nullopt, NOW, TTL, two);
    other->issue(std::nullopt, NOW + 15'000, TTL, one);  // a quarter of a minute: one more
    // A token that is gone (revoked meanwhile) is refused as such.
    EXPECT_EQ(refusal_of(*st, std::nullopt, NOW, {4, "00000000000000ff"}), issue_refusal::unknown_caller);
}

}  // namespace
