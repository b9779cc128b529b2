// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Challenge limits counted in the store: two connections (two verifiers)
// draw on one allowance, which refills at its rate; what is refused
// writes nothing.
#include "support/store_fixture.h"

#include "support/store_contents.h"

#include <algorithm>
#include <map>
#include <random>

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

// A minute's allowance is whole at once whatever the rate, one that does
// not divide the minute too: its shares add up to no more than a minute.
TEST_P(StoreTest, AWholeAllowanceAtOnceForEveryRate)
{
    for (const unsigned rate : {1u, 7u, 9u, 11u, 13u, 17u}) {
        const std::string serial = "SN-" + std::to_string(rate);
        provision(serial);
        const issue_limit limit{rate, ""};
        for (unsigned i = 0; i < rate; i++) {
            EXPECT_NO_THROW(st->issue(serial, NOW, TTL, limit)) << rate << ": challenge " << i;
        }
        EXPECT_EQ(refusal_of(*st, serial, NOW, limit), issue_refusal::rate_limited) << rate;
    }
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

// A unit whose current file is used up but whose renewal's file has
// records is not used up: past its allowance it is rate_limited (come
// back later), never records_used_up (renew it).
TEST_P(StoreTest, AUnitWithARenewalsRecordsLeftIsRateLimitedNotUsedUp)
{
    provision("SN-1", 1024);
    renew("SN-1");
    raw()->exec("UPDATE units SET next_index = records WHERE serial = 'SN-1'");
    const issue_limit one{1, ""};
    EXPECT_NO_THROW(st->issue("SN-1", NOW, TTL, one)) << "from the renewal's file";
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

const std::string ONE = "00000000000000a1";
const std::string TWO = "00000000000000a2";

void add_two_tokens(store& s)
{
    s.add_token({ONE, "one", "check", std::string(64, 'a'), std::nullopt, 0}, NOW);
    s.add_token({TWO, "two", "check", std::string(64, 'b'), std::nullopt, 0}, NOW);
}

// One token takes at most its share of a unit, so that another still
// finds room, and at most its own allowance over all units; two
// connections count as one.
TEST_P(StoreTest, ATokenTakesOnlyItsShareOfTheUnits)
{
    add_two_tokens(*st);
    for (const char* serial : {"SN-1", "SN-2", "SN-3"}) {
        provision(serial);
    }
    const auto other = store::open(url, false);
    const issue_limit one{6, ONE, 3, 5};
    const issue_limit two{6, TWO, 3, 5};
    st->issue("SN-1", NOW, TTL, one);
    other->issue("SN-1", NOW, TTL, one);
    st->issue("SN-1", NOW, TTL, one);
    const std::string before = store_contents(url);
    EXPECT_EQ(refusal_of(*other, "SN-1", NOW, one), issue_refusal::rate_limited);
    EXPECT_EQ(store_contents(url), before) << "a refused challenge wrote something";
    for (int i = 0; i < 3; i++) {
        other->issue("SN-1", NOW, TTL, two);  // the other token finds room
    }
    EXPECT_EQ(refusal_of(*st, "SN-1", NOW, two), issue_refusal::rate_limited);
    EXPECT_EQ(st->unit("SN-1")->next_index, 6u);
    // Five for units in all: two more, on other units, then none.
    st->issue("SN-2", NOW, TTL, one);
    other->issue("SN-3", NOW, TTL, one);
    EXPECT_EQ(refusal_of(*st, "SN-3", NOW, one), issue_refusal::rate_limited);
    EXPECT_EQ(st->unit("SN-3")->next_index, 1u);
    st->issue("SN-3", NOW, TTL, two);
    // A fifth of a minute gives the token one back, the unit's share a third.
    other->issue("SN-2", NOW + 12'000, TTL, one);
    EXPECT_EQ(refusal_of(*st, "SN-2", NOW + 12'000, one), issue_refusal::rate_limited);
}

check_outcome judged(store& s, const fleet& f, const issued_challenge& c, const f1_answer_fields& a,
                     const std::string& caller, int64_t at, const failure_rules& rules)
{
    return std::get<check_outcome>(s.check_batch(f, {{c.id, a, caller, caller + "@127.0.0.2"}}, at, rules).at(0));
}

// A token's wrong answers count towards a unit's lock only within its
// allowances: the unit's (3 an hour here) and all units' (4): past
// them they are judged and spend their records, and leave the unit's
// count as it was. The lock names the token whose answer locked it.
TEST_P(StoreTest, ATokensWrongAnswersCountOnlyWithinItsAllowance)
{
    add_two_tokens(*st);
    const unit_status u = provision("SN-1");
    const failure_rules rules{5, 3, 4};
    const auto wrong = [&](const std::string& caller, int64_t at) {
        const issued_challenge c = st->issue("SN-1", at, TTL);
        return judged(*st, f, c, answer(record(u, c.index.value()), c, false), caller, at, rules);
    };
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(wrong(ONE, NOW).uncounted) << i;
    }
    const check_outcome past = wrong(ONE, NOW);
    EXPECT_EQ(past.result, verdict::wrong_crc);
    EXPECT_TRUE(past.uncounted);
    EXPECT_EQ(st->unit("SN-1")->failures, 3u);
    EXPECT_EQ(st->unit("SN-1")->next_index, 4u) << "a wrong answer past the allowance still spends its record";
    EXPECT_FALSE(wrong(TWO, NOW).locked);
    const check_outcome locking = wrong(TWO, NOW);
    ASSERT_TRUE(locking.locked);
    EXPECT_EQ(locking.locked->serial, "SN-1");
    const std::vector<audit_entry> trail = st->audit_trail();
    ASSERT_FALSE(trail.empty());
    EXPECT_EQ(trail.back().who, TWO + "@127.0.0.2");
    EXPECT_EQ(trail.back().action, "lock");
    EXPECT_EQ(trail.back().subject, "SN-1");
    // The unit's share comes back within the hour: 20 minutes, one more.
    st->unlock("SN-1");
    EXPECT_TRUE(wrong(ONE, NOW + 1'199'000).uncounted);
    EXPECT_FALSE(wrong(ONE, NOW + 1'200'000).uncounted);
}

// All units' allowance, in one batch of answers about five units, judged
// together as a verifier judges them: four count, the fifth does not.
TEST_P(StoreTest, ATokensWrongAnswersOverAllUnitsAreBounded)
{
    add_two_tokens(*st);
    std::vector<check_item> items;
    std::vector<std::string> serials;
    for (int i = 0; i < 5; i++) {
        serials.push_back("SN-" + std::to_string(i));
        const unit_status u = provision(serials.back());
        const issued_challenge c = st->issue(serials.back(), NOW, TTL);
        items.push_back({c.id, answer(record(u, 0), c, false), ONE, "one"});
    }
    items.push_back(items.back());  // the same answer again: used, never counted
    items.back().caller = TWO;
    const auto out = st->check_batch(f, items, NOW + 1, {5, 3, 4});
    int counted = 0;
    for (size_t i = 0; i < 5; i++) {
        const auto& o = std::get<check_outcome>(out.at(i));
        EXPECT_EQ(o.result, verdict::wrong_crc) << i;
        counted += o.uncounted ? 0 : 1;
        EXPECT_EQ(st->unit(serials[i])->failures, o.uncounted ? 0u : 1u) << i;
    }
    EXPECT_EQ(counted, 4);
    EXPECT_TRUE(std::get<check_outcome>(out.at(4)).uncounted) << "the answers count in the order given";
    EXPECT_EQ(std::get<check_outcome>(out.at(5)).result, verdict::challenge_used);
    // The allowance is the store's: another connection finds it spent.
    const auto other = store::open(url, false);
    const unit_status u = *st->unit("SN-0");
    const issued_challenge c = other->issue("SN-0", NOW + 2, TTL);
    EXPECT_TRUE(judged(*other, f, c, answer(record(u, 1), c, false), ONE, NOW + 2, {5, 3, 4}).uncounted);
    const issued_challenge theirs = other->issue("SN-0", NOW + 2, TTL);
    EXPECT_FALSE(judged(*other, f, theirs, answer(record(u, 2), theirs, false), TWO, NOW + 2, {5, 3, 4}).uncounted)
        << "another token's allowance is its own";
    EXPECT_EQ(st->unit("SN-0")->failures, 2u);
}

// An answer with no caller (keyresp-admin check, which needs no token)
// has no token's allowance to count within: each wrong one counts, and
// K of them lock the unit, whatever the tokens' allowances are.
TEST_P(StoreTest, WrongAnswersWithoutACallerAlwaysCount)
{
    const unit_status u = provision("SN-1");
    std::vector<bool> uncounted;
    for (int i = 0; i < 3; i++) {
        const issued_challenge c = st->issue("SN-1", NOW, TTL);
        uncounted.push_back(judged(*st, f, c, answer(record(u, c.index.value()), c, false), "", NOW, {3, 1, 1}).uncounted);
    }
    EXPECT_EQ(uncounted, (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(st->unit("SN-1")->locked);
}

// One allowance given alone (all units', none per unit): what the token
// used of it in earlier batches counts in the next one.
TEST_P(StoreTest, AnAllowanceGivenAloneCarriesFromBatchToBatch)
{
    add_two_tokens(*st);
    std::vector<bool> uncounted;
    for (int i = 0; i < 3; i++) {
        const unit_status u = provision("SN-" + std::to_string(i));
        const issued_challenge c = st->issue(u.serial, NOW, TTL);
        const auto out = st->check_batch(f, {{c.id, answer(record(u, 0), c, false), ONE, "one"}}, NOW, {5, 0, 2});
        uncounted.push_back(std::get<check_outcome>(out.at(0)).uncounted);
    }
    EXPECT_EQ(uncounted, (std::vector<bool>{false, false, true})) << "two an hour over all units";
}

// A bucket that holds nothing back any more is deleted with the
// challenges of its time.
TEST_P(StoreTest, ATokensAllowancesOfUnitsArePruned)
{
    add_two_tokens(*st);
    provision("SN-1");
    provision("SN-2");
    st->issue("SN-1", NOW, TTL, {6, ONE, 3, 0});
    st->issue("SN-2", NOW + 3'600'000, TTL, {6, ONE, 3, 0});
    EXPECT_EQ(raw()->exec("SELECT COUNT(*) FROM token_units").rows[0][0], "2");
    st->prune_challenges(NOW + 60'000, 1000);
    EXPECT_EQ(raw()->exec("SELECT COUNT(*) FROM token_units").rows[0][0], "2")
        << "a bucket whose minute ends at the cut is kept";
    st->prune_challenges(NOW + 120'000, 1000);
    EXPECT_EQ(raw()->exec("SELECT COUNT(*) FROM token_units").rows[0][0], "1");
}

// A token's wrong answers about a unit, and then a challenge for it: the
// bucket lives as long as its longest allowance (the wrong answers'
// hour), however it was touched last; pruned in the minute after, the
// token would have its allowance of wrong answers about the unit back.
TEST_P(StoreTest, ATokensBucketOfAUnitLivesAsLongAsItsLongestAllowance)
{
    add_two_tokens(*st);
    const unit_status u = provision("SN-1");
    const failure_rules rules{5, 2, 600};
    const auto wrong = [&](int64_t at) {
        const issued_challenge c = st->issue("SN-1", at, TTL);
        return judged(*st, f, c, answer(record(u, c.index.value()), c, false), ONE, at, rules);
    };
    EXPECT_FALSE(wrong(NOW).uncounted);
    EXPECT_FALSE(wrong(NOW).uncounted);
    st->issue("SN-1", NOW + 1'000, TTL, {6, ONE, 3, 0});  // the token's challenge, a minute's bucket
    st->prune_challenges(NOW + 120'000, 1000);
    EXPECT_TRUE(wrong(NOW + 130'000).uncounted) << "the token's two wrong answers of the hour still count";
    st->unlock("SN-1");
}

// The rule that must hold over any sequence: pruning never changes an
// answer. Seeded random histories of two tokens asking challenges of two
// units and giving wrong answers about them, at gaps from none to twenty
// minutes, pruned now and then with a --prune-after from none to an hour,
// by two verifiers whose clocks differ a little, against a plain model
// of the same buckets that never forgets: every
// challenge issued or refused, and every wrong answer counted or not, as
// the model says.
TEST_P(StoreTest, AllowancesOverRandomHistoriesMatchAPlainModel)
{
    add_two_tokens(*st);
    const std::vector<unit_status> units{provision("SN-1"), provision("SN-2")};
    const std::vector<std::string> tokens{ONE, TWO};
    constexpr unsigned CHALLENGES_A_MINUTE = 3;  // a token's for one unit
    constexpr unsigned WRONG_AN_HOUR = 2;        // a token's wrong answers about one unit
    // The model: each token's bucket of each unit, in ns, as the store's
    // rule reads it (a use's share of the window; room while the bucket
    // ends within the window from now).
    struct bucket {
        int64_t challenges = 0;
        int64_t wrong = 0;
    };
    const auto take = [](int64_t& until, int64_t now_ms, unsigned count, int64_t window_ms) {
        const int64_t now = now_ms * 1'000'000;
        const int64_t after = std::max(until, now) + window_ms * 1'000'000 / count;
        if (after > now + window_ms * 1'000'000) {
            return false;
        }
        until = after;
        return true;
    };
    const int64_t gaps_ms[] = {0, 0, 1'000, 10'000, 30'000, 70'000, 1'200'000};
    const int64_t prune_after_ms[] = {0, 60'000, 600'000, 3'600'000};
    uint32_t fresh = 0;  // records not used yet, one for each wrong answer
    int64_t clock = NOW;
    for (const uint32_t seed : {20270103u, 7u, 1234567u}) {
        std::mt19937 random(seed);
        const auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
        std::map<std::pair<size_t, size_t>, bucket> model;
        clock += 36'000'000;  // ten hours on: every bucket of the history before is empty
        for (int op = 0; op < 120; op++) {
            clock += gaps_ms[below(std::size(gaps_ms))];
            // Two verifiers whose clocks are a second and a half apart.
            const int64_t now = clock + (below(2) == 0 ? 0 : 1'500);
            const size_t t = below(2);
            const size_t u = below(2);
            const size_t kind = below(10);
            SCOPED_TRACE("seed " + std::to_string(seed) + " op " + std::to_string(op));
            const auto step = [&] {
                if (kind < 5) {
                    const bool issued = [&] {
                        try {
                            st->issue(units[u].serial, now, TTL, {1000, tokens[t], CHALLENGES_A_MINUTE, 0});
                            return true;
                        } catch (const issue_refused&) {
                            return false;
                        }
                    }();
                    ASSERT_EQ(issued, take(model[{t, u}].challenges, now, CHALLENGES_A_MINUTE, 60'000));
                } else if (kind < 8) {
                    const issued_challenge c = st->issue(std::nullopt, now, TTL, {1'000'000, tokens[t], 0, 0});
                    const check_outcome o =
                        judged(*st, f, c, answer(record(units[u], 100 + fresh++), c, false), tokens[t], now,
                               {1000, WRONG_AN_HOUR, 1'000'000});
                    ASSERT_EQ(o.result, verdict::wrong_crc);
                    ASSERT_EQ(!o.uncounted, take(model[{t, u}].wrong, now, WRONG_AN_HOUR, 3'600'000));
                } else {
                    st->prune_challenges(now - prune_after_ms[below(std::size(prune_after_ms))], 1000);
                }
            };
            try {
                step();
            } catch (const admin_error& e) {
                FAIL() << e.message;
            }
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
}

}  // namespace
