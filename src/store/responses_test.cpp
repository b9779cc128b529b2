// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Requests sent with a key: the response kept in the transaction of what
// the request did, on its challenge's row, found again by the same token
// with the same body; a key with another body, another token's key, a key
// held by a request still running; and kept responses pruned with their
// challenges.
#include "support/store_fixture.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "store/checks.h"
#include "store/responses.h"
#include "support/store_contents.h"

namespace {

const std::string TOKEN = "00000000000000a1";

request_key key_of(const std::string& key, const std::string& body = "a body", const std::string& token = TOKEN)
{
    return responses::key_of(token, key, body);
}

keyed_issue keyed(const request_key& k)
{
    return {k, [](const issued_challenge& c) { return kept_response{201, "issued " + c.id}; }};
}

check_item keyed_check(const issued_challenge& c, const f1_answer_fields& a, const request_key& k)
{
    check_item item{c.id, a, TOKEN, "one"};
    item.key = k;
    item.render = [](const check_outcome& o) { return kept_response{200, verdict_name(o.result)}; };
    return item;
}

check_outcome checked(store& s, const fleet& f, const check_item& item)
{
    return std::get<check_outcome>(s.check_batch(f, {item}, NOW + 1, 5).at(0));
}

issue_refusal refusal_of(store& s, const std::optional<std::string>& serial, const keyed_issue& k)
{
    try {
        s.issue(serial, NOW, TTL, {}, k);
    } catch (const issue_refused& e) {
        return e.reason;
    }
    ADD_FAILURE() << "issued";
    return issue_refusal::unknown_unit;
}

TEST_P(StoreTest, AChallengeIssuedWithAKeyIsIssuedOnce)
{
    provision("SN-1");
    const issued_challenge first = st->issue("SN-1", NOW, TTL, {}, keyed(key_of("k1")));
    EXPECT_EQ(first.kept.body, "issued " + first.id);
    const std::string after_first = store_contents(url);
    // From another connection (another verifier), the same key and body.
    const auto other = store::open(url, false);
    const issued_challenge again = other->issue("SN-1", NOW + 5, TTL, {}, keyed(key_of("k1")));
    EXPECT_EQ(again.key, key_state::replayed);
    EXPECT_EQ(again.kept.body, first.kept.body);
    EXPECT_EQ(again.kept.status, 201);
    EXPECT_EQ(store_contents(url), after_first) << "a retry wrote something";
    EXPECT_EQ(st->unit("SN-1")->next_index, 1u) << "a retry spent a record";

    EXPECT_EQ(refusal_of(*other, "SN-1", keyed(key_of("k1", "another body"))), issue_refusal::key_other_body);
    EXPECT_EQ(store_contents(url), after_first);
    // Another token's key of the same text is its own.
    const issued_challenge theirs = st->issue("SN-1", NOW, TTL, {}, keyed(key_of("k1", "a body", "b2")));
    EXPECT_EQ(theirs.key, key_state::fresh);
    EXPECT_NE(theirs.id, first.id);
    // Without a key nothing is kept.
    const std::string before = store_contents(url);
    st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(raw()->exec("SELECT COUNT(*) FROM challenges WHERE issue_key IS NOT NULL").rows[0][0], "2");
    EXPECT_NE(store_contents(url), before);
}

// The answer's effect and its response commit together: a retry after a
// response that went missing gets the verdict, and the record stays spent
// however the answer comes again.
TEST_P(StoreTest, ACheckWithAKeyIsJudgedOnce)
{
    const unit_status u = provision("SN-1");
    const issued_challenge c = st->issue("SN-1", NOW, TTL);
    const f1_answer_fields a = answer(record(u, 0), c);
    const check_outcome first = checked(*st, f, keyed_check(c, a, key_of("k2")));
    EXPECT_EQ(first.result, verdict::valid);
    EXPECT_EQ(first.kept.body, "valid");
    const auto other = store::open(url, false);
    const check_outcome again = checked(*other, f, keyed_check(c, a, key_of("k2")));
    EXPECT_EQ(again.key, key_state::replayed);
    EXPECT_EQ(again.kept.body, "valid");
    EXPECT_EQ(check(c, a, NOW + 2).result, verdict::challenge_used) << "without its key the answer is a replay";
    EXPECT_EQ(checked(*other, f, keyed_check(c, a, key_of("k2", "another body"))).key, key_state::other_body);
    EXPECT_EQ(checked(*st, f, keyed_check(c, a, key_of("k3"))).result, verdict::challenge_used)
        << "a new key is a new attempt";
    EXPECT_EQ(checked(*other, f, keyed_check(c, a, key_of("k2"))).kept.body, "valid")
        << "a later attempt took the place of the first one's response";
}

// Two items of one batch with the same key: the second gets the first's
// response, whether their bodies agree or not.
TEST_P(StoreTest, OneKeyTwiceInABatchIsOneCheck)
{
    const unit_status u = provision("SN-1");
    const issued_challenge c = st->issue("SN-1", NOW, TTL);
    const f1_answer_fields a = answer(record(u, 0), c);
    const check_item item = keyed_check(c, a, key_of("k4"));
    check_item other_body = item;
    other_body.key = key_of("k4", "another body");
    const auto out = st->check_batch(f, {item, item, other_body}, NOW + 1, 5);
    EXPECT_EQ(std::get<check_outcome>(out.at(0)).result, verdict::valid);
    EXPECT_EQ(std::get<check_outcome>(out.at(1)).key, key_state::replayed);
    EXPECT_EQ(std::get<check_outcome>(out.at(1)).kept.body, "valid");
    EXPECT_EQ(std::get<check_outcome>(out.at(2)).key, key_state::other_body);
}

// While another transaction holds a key (its challenge still being
// issued), a challenge asked for with it is refused and changes nothing;
// once that ends, the key is free. A check of a challenge that another
// transaction is judging waits for it, and gets its response. Only
// PostgreSQL runs two writers at once.
TEST_P(StoreTest, AKeyHeldElsewhereIsInFlight)
{
    if (GetParam().engine != sql_engine::postgresql) {
        GTEST_SKIP() << "SQLite's writers take turns: a retry waits for the first and gets its response";
    }
    const unit_status u = provision("SN-1");
    auto holder = raw();
    holder->begin();
    holder->exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {key_of("k5").key_digest});
    const std::string before = store_contents(url);
    EXPECT_EQ(refusal_of(*st, "SN-1", keyed(key_of("k5"))), issue_refusal::key_in_flight);
    EXPECT_EQ(store_contents(url), before) << "a refused key changed something";
    holder->rollback();
    EXPECT_EQ(st->issue("SN-1", NOW, TTL, {}, keyed(key_of("k5"))).key, key_state::fresh);

    const issued_challenge c = st->issue("SN-1", NOW, TTL);
    const f1_answer_fields a = answer(record(u, 1), c);
    const auto other = store::open(url, false);
    check_outcome first, second;
    {
        // The first check's transaction holds the challenge's row while
        // the second starts.
        holder->begin();
        holder->exec("SELECT 1 FROM challenges WHERE id = $1 FOR UPDATE", {c.id});
        std::thread racer([&] { second = checked(*other, f, keyed_check(c, a, key_of("k9"))); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder->rollback();
        first = checked(*st, f, keyed_check(c, a, key_of("k9")));
        racer.join();
    }
    // Whichever went first judged it; the other got its response.
    EXPECT_EQ(first.kept.body, "valid");
    EXPECT_EQ(second.kept.body, "valid");
    EXPECT_EQ((first.key == key_state::replayed) + (second.key == key_state::replayed), 1);
}

// A keyed check judged alone (as a wave that failed falls back to) reads
// its challenge's row held: another keyed check of the challenge, from
// another connection, waits for the first to commit and finds the
// challenge used, never valid a second time. PostgreSQL alone runs two
// writers at once.
TEST_P(StoreTest, AKeyedCheckJudgedAloneHoldsItsChallenge)
{
    if (GetParam().engine != sql_engine::postgresql) {
        GTEST_SKIP() << "SQLite's writers take turns";
    }
    const unit_status u = provision("SN-1");
    const issued_challenge c = st->issue("SN-1", NOW, TTL);
    const f1_answer_fields a = answer(record(u, 0), c);
    auto first_db = raw();
    auto second_db = raw();
    first_db->begin();
    const key_generations keys{{1, &f}};
    const check_outcome first = checks::answer_once(*first_db, keys, keyed_check(c, a, key_of("k12")), NOW + 1, 5);
    check_outcome second;
    std::thread racer([&] {
        second_db->begin();
        second = checks::answer_once(*second_db, keys, keyed_check(c, a, key_of("k13")), NOW + 1, 5);
        second_db->commit();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first_db->commit();
    racer.join();
    EXPECT_EQ(first.result, verdict::valid);
    EXPECT_EQ(second.result, verdict::challenge_used);
}

TEST_P(StoreTest, KeptResponsesGoWithTheirChallenges)
{
    const unit_status u = provision("SN-1");
    const issued_challenge soon = st->issue("SN-1", NOW, TTL, {}, keyed(key_of("k6")));
    const issued_challenge later = st->issue("SN-1", NOW, 10 * TTL, {}, keyed(key_of("k7")));
    checked(*st, f, keyed_check(soon, answer(record(u, 0), soon), key_of("k8")));
    st->prune_challenges(NOW + TTL * 1000 + 1, 1000);
    EXPECT_EQ(st->issue("SN-1", NOW, TTL, {}, keyed(key_of("k6"))).key, key_state::fresh);
    EXPECT_EQ(st->issue("SN-1", NOW, TTL, {}, keyed(key_of("k7"))).key, key_state::replayed);
    EXPECT_EQ(checked(*st, f, keyed_check(soon, answer(record(u, 0), soon), key_of("k8"))).result,
              verdict::challenge_unknown)
        << "a check's response outlived its challenge";
    EXPECT_EQ(later.kept.status, 201);
}

// Schema 6 kept a key's text ("TOKENID KEY") and the body's whole SHA-256
// in hex: a request retried across the upgrade still gets its response,
// and the same key with another body is still refused.
TEST_P(StoreTest, AResponseKeptBeforeTheUpgradeIsFoundAfterIt)
{
    // SHA-256 of "abc", the example of FIPS 180-2.
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const unit_status u = provision("SN-1");
    const issued_challenge issued = st->issue("SN-1", NOW, TTL, {}, keyed(key_of("k10", "abc")));
    const issued_challenge c = st->issue("SN-1", NOW, TTL);
    const f1_answer_fields a = answer(record(u, 1), c);
    checked(*st, f, keyed_check(c, a, key_of("k11", "abc")));
    {
        auto db = raw();
        db->exec("UPDATE challenges SET issue_key = $2, issue_hash = $3 WHERE id = $1",
                 {issued.id, TOKEN + " k10", abc});
        db->exec("UPDATE challenges SET check_key = $2, check_hash = $3 WHERE id = $1", {c.id, TOKEN + " k11", abc});
        // A thousand older keys first in the rewrite's order (the ids
        // sort before any random one): the rewrite goes on past its first
        // page of a thousand.
        for (int i = 0; i < 1000; i++) {
            char id[33];
            std::snprintf(id, sizeof id, "0000000000%022d", i);
            db->exec("INSERT INTO challenges (id, challenge, expires_at, used, issue_key, issue_hash)"
                     " VALUES ($1, 'x', $2, 0, $3, $4)",
                     {std::string(id), NOW + TTL * 1000, TOKEN + " filler" + std::to_string(i), abc});
        }
        undo_renewals_step(*db);
        db->exec("ALTER TABLE units DROP COLUMN retired_at");
        db->exec("ALTER TABLE units DROP COLUMN retired_reason");
        db->exec("DELETE FROM keyresp_schema WHERE version >= 7");
    }
    store_options migrating;
    migrating.migrate = true;
    const auto again = store::open(url, false, migrating);
    const issued_challenge retried = again->issue("SN-1", NOW, TTL, {}, keyed(key_of("k10", "abc")));
    EXPECT_EQ(retried.key, key_state::replayed);
    EXPECT_EQ(retried.kept.body, "issued " + issued.id);
    const check_outcome checked_again = checked(*again, f, keyed_check(c, a, key_of("k11", "abc")));
    EXPECT_EQ(checked_again.key, key_state::replayed);
    EXPECT_EQ(checked_again.kept.body, "valid");
    EXPECT_EQ(checked(*again, f, keyed_check(c, a, key_of("k11", "abd"))).key, key_state::other_body);
    EXPECT_EQ(refusal_of(*again, "SN-1", keyed(key_of("k10", "abd"))), issue_refusal::key_other_body);
}

}  // namespace
