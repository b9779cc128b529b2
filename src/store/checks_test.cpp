// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Challenges and answers: both flows, the verdicts that lock, expire and
// spend, pruning, batches of checks.
#include "support/store_fixture.h"

namespace {

TEST_P(StoreTest, IdentifiedFlowHandsOutEachRecordOnce)
{
    const unit_status u = provision("SN-1");
    std::vector<issued_challenge> c;
    for (uint32_t i = 0; i < 3; i++) {
        c.push_back(st->issue("SN-1", NOW, TTL));
        EXPECT_EQ(c.back().index, i);
    }
    const check_outcome ok = check(c[1], answer(record(u, 1), c[1]));
    EXPECT_EQ(ok.result, verdict::valid);
    EXPECT_EQ(ok.unit, "SN-1");
    EXPECT_EQ(ok.index, 1u);
    EXPECT_EQ(check(c[1], answer(record(u, 1), c[1])).result, verdict::challenge_used);
    // Another record of the same unit, or one that was valid a moment ago.
    EXPECT_EQ(check(c[0], answer(record(u, 2), c[0])).result, verdict::wrong_record);
    EXPECT_EQ(check(c[2], answer(record(u, 1), c[2])).result, verdict::wrong_record);
    EXPECT_EQ(st->unit("SN-1")->failures, 2u);
    // The record handed out with c[0] is spent although its answer was wrong.
    const issued_challenge next = st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(next.index, 3u);
    EXPECT_EQ(check(next, answer(record(u, 3), next, false)).result, verdict::wrong_crc);
    const unit_status after = *st->unit("SN-1");
    EXPECT_EQ(after.failures, 3u);
    EXPECT_EQ(after.records_left, 1020u);
    EXPECT_FALSE(after.locked);
}

TEST_P(StoreTest, AnonymousFlowRefusesARecordThatAnswered)
{
    const unit_status u = provision("SN-1");
    const issued_challenge first = st->issue(std::nullopt, NOW, TTL);
    EXPECT_FALSE(first.index);
    const check_outcome ok = check(first, answer(record(u, 5), first));
    EXPECT_EQ(ok.result, verdict::valid);
    EXPECT_EQ(ok.unit, "SN-1");
    EXPECT_EQ(ok.index, 5u);
    // Whoever knows the record (its crc_seed found from the answer) answers a
    // new challenge with it: a clone.
    const issued_challenge second = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(second, answer(record(u, 5), second)).result, verdict::record_spent);
    // A record that the identified flow handed out is spent as well.
    EXPECT_EQ(st->issue("SN-1", NOW, TTL).index, 0u);
    const issued_challenge third = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(third, answer(record(u, 0), third)).result, verdict::record_spent);
    // The counter skips record 5 when it gets there.
    for (uint32_t i = 1; i < 5; i++) {
        EXPECT_EQ(st->issue("SN-1", NOW, TTL).index, i);
    }
    EXPECT_EQ(st->issue("SN-1", NOW, TTL).index, 6u);
    EXPECT_EQ(st->unit("SN-1")->records_left, 1024u - 7u);
    // A record_id that no unit has; an index past the unit's records.
    const issued_challenge fourth = st->issue(std::nullopt, NOW, TTL);
    byte_string stranger = record(u, 1);
    store64_be(stranger.data(), f.record_id({u.unit_number + 1, 1}));
    const check_outcome unknown = check(fourth, answer(stranger, fourth));
    EXPECT_EQ(unknown.result, verdict::unknown_record);
    EXPECT_FALSE(unknown.unit);
    const issued_challenge fifth = st->issue(std::nullopt, NOW, TTL);
    store64_be(stranger.data(), f.record_id({u.unit_number, 1024}));
    EXPECT_EQ(check(fifth, answer(stranger, fifth)).result, verdict::unknown_record);
}

TEST_P(StoreTest, WrongAnswersInARowLockTheUnit)
{
    const unit_status u = provision("SN-1");
    const auto anonymous = [&](uint32_t index, bool right) {
        const issued_challenge c = st->issue(std::nullopt, NOW, TTL);
        return check(c, answer(record(u, index), c, right), NOW, 3).result;
    };
    EXPECT_EQ(anonymous(10, false), verdict::wrong_crc);
    EXPECT_EQ(anonymous(11, false), verdict::wrong_crc);
    EXPECT_EQ(anonymous(12, true), verdict::valid);  // the run starts again
    EXPECT_EQ(st->unit("SN-1")->failures, 0u);
    EXPECT_EQ(anonymous(13, false), verdict::wrong_crc);
    EXPECT_EQ(anonymous(14, false), verdict::wrong_crc);
    EXPECT_EQ(anonymous(15, false), verdict::wrong_crc);
    EXPECT_TRUE(st->unit("SN-1")->locked);
    EXPECT_EQ(anonymous(16, true), verdict::unit_locked);
    try {
        st->issue("SN-1", NOW, TTL);
        ADD_FAILURE() << "a locked unit got a challenge";
    } catch (const issue_refused& e) {
        EXPECT_EQ(e.reason, issue_refusal::unit_locked);
    }
    // The answer that came while locked spent its record.
    EXPECT_TRUE(st->unlock("SN-1"));
    EXPECT_EQ(anonymous(16, true), verdict::record_spent);
    EXPECT_EQ(anonymous(17, true), verdict::valid);
    EXPECT_FALSE(st->unlock("SN-2"));
}

// A retired unit is issued no challenge, and every answer judged for it,
// in either flow, is unit_retired, counting no failure; a challenge of
// another unit answered with its record is that unit's wrong_record. It
// stays retired when provisioned anew, until an operator brings it back.
TEST_P(StoreTest, ARetiredUnitIsIssuedNothingAndItsAnswersAreRefused)
{
    const unit_status u = provision("SN-1");
    provision("SN-2");
    const issued_challenge before = st->issue("SN-1", NOW, TTL);
    const issue_refusal none = issue_refusal::key_in_flight;  // no refusal of a unit's
    const auto refusal = [&](const std::string& serial) {
        try {
            st->issue(serial, NOW, TTL);
        } catch (const issue_refused& e) {
            return e.reason;
        }
        return none;
    };
    EXPECT_TRUE(st->retire("SN-1", std::string("returned by the customer")));
    EXPECT_FALSE(st->retire("SN-1", std::string("again"))) << "retired twice";
    EXPECT_EQ(st->unit("SN-1")->retired_reason, "returned by the customer");
    EXPECT_THROW(st->retire("SN-9", std::string("x")), admin_error);

    EXPECT_EQ(refusal("SN-1"), issue_refusal::unit_retired);
    EXPECT_EQ(check(before, answer(record(u, *before.index), before)).result, verdict::unit_retired);
    const issued_challenge anonymous = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(anonymous, answer(record(u, 7), anonymous)).result, verdict::unit_retired);
    EXPECT_EQ(st->unit("SN-1")->failures, 0u);
    const issued_challenge theirs = st->issue("SN-2", NOW, TTL);
    EXPECT_EQ(check(theirs, answer(record(u, 8), theirs)).result, verdict::wrong_record);
    EXPECT_EQ(st->unit("SN-2")->failures, 1u);

    const unit_status anew = provision("SN-1", 1024, true);
    EXPECT_EQ(refusal("SN-1"), issue_refusal::unit_retired) << "provisioned anew, it served again";
    EXPECT_TRUE(st->retire("SN-1", std::nullopt));
    EXPECT_FALSE(st->unit("SN-1")->retired_at_ms);
    const issued_challenge back = st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(check(back, answer(record(anew, *back.index), back)).result, verdict::valid);
    EXPECT_FALSE(st->retire("SN-1", std::nullopt)) << "brought back twice";
}

TEST_P(StoreTest, ChallengesExpireAndAnswerOnce)
{
    const unit_status u = provision("SN-1");
    const issued_challenge c = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(c.expires_at_ms, NOW + 60'000);
    EXPECT_EQ(check(c, answer(record(u, 3), c), NOW + 60'001).result, verdict::challenge_expired);
    EXPECT_EQ(check(c, answer(record(u, 3), c), NOW).result, verdict::challenge_used);
    // The late answer was seen: its record does not answer again.
    const issued_challenge d = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(d, answer(record(u, 3), d), NOW + 60'000).result, verdict::record_spent);
    EXPECT_EQ(st->check(f, "00000000000000000000000000000000", answer(record(u, 4), d), NOW, 5).result,
              verdict::challenge_unknown);
}

TEST_P(StoreTest, PruningForgetsOnlyChallengesLongExpired)
{
    const unit_status u = provision("SN-1");
    const issued_challenge old = st->issue(std::nullopt, NOW - 120'000, TTL);
    const issued_challenge recent = st->issue(std::nullopt, NOW - 30'000, TTL);
    EXPECT_EQ(st->prune_challenges(NOW), 1);
    EXPECT_EQ(check(old, answer(record(u, 1), old)).result, verdict::challenge_unknown);
    EXPECT_EQ(check(recent, answer(record(u, 2), recent)).result, verdict::valid);
    EXPECT_EQ(st->prune_challenges(NOW), 0);
}

// The cut is exclusive: a challenge that expires at that very millisecond
// stays, and an answer in that millisecond is in time.
TEST_P(StoreTest, PruningKeepsWhatExpiresAtTheCut)
{
    const unit_status u = provision("SN-1");
    const issued_challenge edge = st->issue(std::nullopt, NOW - TTL * 1000, TTL);
    EXPECT_EQ(edge.expires_at_ms, NOW);
    EXPECT_EQ(st->prune_challenges(NOW), 0);
    EXPECT_EQ(st->prune_challenges(NOW, 10), 0) << "in batches as in one";
    EXPECT_EQ(check(edge, answer(record(u, 1), edge), NOW).result, verdict::valid);
    EXPECT_EQ(st->prune_challenges(NOW + 1), 1);
}

// In batches, the longest expired first: a writer is never held for the
// whole backlog.
TEST_P(StoreTest, PruningInBatchesTakesTheOldestFirst)
{
    const unit_status u = provision("SN-1");
    std::vector<issued_challenge> c;
    for (int i = 0; i < 5; i++) {
        c.push_back(st->issue(std::nullopt, NOW - 600'000 + i * 1000, TTL));
    }
    EXPECT_EQ(st->prune_challenges(NOW, 2), 2);
    EXPECT_EQ(check(c[1], answer(record(u, 1), c[1])).result, verdict::challenge_unknown);
    EXPECT_EQ(check(c[2], answer(record(u, 2), c[2])).result, verdict::challenge_expired);
    EXPECT_EQ(st->prune_challenges(NOW, 2), 2);
    EXPECT_EQ(st->prune_challenges(NOW, 2), 1);
    EXPECT_EQ(st->prune_challenges(NOW, 2), 0);
}

// Whoever saw an answer may know its record's crc_seed: the answer spends
// the record even when its challenge is one the store does not know
// (never issued, or pruned since), in both flows, and nothing else is
// written or told.
TEST_P(StoreTest, AnAnswerToAnUnknownChallengeSpendsItsRecord)
{
    const unit_status u = provision("SN-1");
    const issued_challenge seen = st->issue(std::nullopt, NOW - 120'000, TTL);
    EXPECT_EQ(st->prune_challenges(NOW), 1);
    const check_outcome late = check(seen, answer(record(u, 970), seen));
    EXPECT_EQ(late.result, verdict::challenge_unknown);
    EXPECT_FALSE(late.unit);
    EXPECT_FALSE(late.index);
    const issued_challenge next = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(next, answer(record(u, 970), next)).result, verdict::record_spent);
    // A record past the counter, named under an id never issued: the
    // counter skips it when it gets there.
    const issued_challenge never{std::string(32, 'e'), seen.challenge, std::nullopt, std::nullopt, 0};
    EXPECT_EQ(check(never, answer(record(u, 1), never, false)).result, verdict::challenge_unknown);
    EXPECT_EQ(st->issue("SN-1", NOW, TTL).index, 0u);
    EXPECT_EQ(st->issue("SN-1", NOW, TTL).index, 2u);
    const unit_status after = *st->unit("SN-1");
    EXPECT_EQ(after.failures, 0u) << "a wrong CRC under an unknown id counts for nothing";
    EXPECT_EQ(after.records_left, 1024u - 4u);
}

// The record exactly at the unit's counter has not been handed out: an
// anonymous answer from it is valid, from the one before it spent.
TEST_P(StoreTest, AnAnonymousAnswerFromTheRecordAtTheCounter)
{
    const unit_status u = provision("SN-1");
    for (uint32_t i = 0; i < 3; i++) {
        st->issue("SN-1", NOW, TTL);
    }
    const issued_challenge below = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(below, answer(record(u, 2), below)).result, verdict::record_spent);
    const issued_challenge at = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(at, answer(record(u, 3), at)).result, verdict::valid);
    EXPECT_EQ(st->issue("SN-1", NOW, TTL).index, 4u);
}

TEST_P(StoreTest, ImportedRecordsAnswerWithTheirSealedSeeds)
{
    const byte_string file = make_records(1024, 7);
    const unit_status u = st->import_unit(f, "OLD-1", file, false, "test");
    EXPECT_TRUE(u.imported);
    const auto rec = [&](uint32_t i) { return byte_string(file.begin() + i * 10, file.begin() + i * 10 + 10); };
    const issued_challenge a = st->issue(std::nullopt, NOW, TTL);
    const check_outcome ok = check(a, answer(rec(77), a));
    EXPECT_EQ(ok.result, verdict::valid);
    EXPECT_EQ(ok.unit, "OLD-1");
    EXPECT_EQ(ok.index, 77u);
    const issued_challenge b = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(b, answer(rec(77), b)).result, verdict::record_spent);
    const issued_challenge c = st->issue("OLD-1", NOW, TTL);
    EXPECT_EQ(check(c, answer(rec(0), c, false)).result, verdict::wrong_crc);
    const issued_challenge d = st->issue("OLD-1", NOW, TTL);
    EXPECT_EQ(check(d, answer(rec(1), d)).result, verdict::valid);

    // No crc_seed in the clear: every stored seed is sealed, and a sealed
    // seed moved to another record no longer opens.
    auto db = raw();
    const sql_result rows = db->exec("SELECT record_id, sealed_seed FROM imported_records ORDER BY record_index");
    ASSERT_EQ(rows.rows.size(), 1024u);
    for (const sql_row& r : rows.rows) {
        EXPECT_EQ(r.at(1)->size(), SEALED_SEED_SIZE * 2);
    }
    db->exec("UPDATE imported_records SET sealed_seed = $1 WHERE record_index = 5 AND unit_number = $2",
             {*rows.rows[6].at(1), static_cast<int64_t>(u.unit_number)});
    const issued_challenge e = st->issue(std::nullopt, NOW, TTL);
    EXPECT_THROW(check(e, answer(rec(5), e)), store_error);
}

// Checks committed together judge as they would one after another, and one
// that the store cannot judge spoils none of the others.
TEST_P(StoreTest, ABatchOfChecksJudgesAsOneAfterAnother)
{
    const unit_status u = provision("SN-1");
    const byte_string file = make_records(1024, 3);
    st->import_unit(f, "OLD-1", file, false, "test");
    const byte_string old5(file.begin() + 50, file.begin() + 60);
    auto db = raw();
    const sql_result seeds = db->exec("SELECT sealed_seed FROM imported_records ORDER BY record_index");
    // Record 5's seal replaced by record 6's: it no longer opens.
    db->exec("UPDATE imported_records SET sealed_seed = $1 WHERE record_index = 5", {*seeds.rows.at(6).at(0)});

    std::vector<issued_challenge> c;
    for (int i = 0; i < 3; i++) {
        c.push_back(st->issue("SN-1", NOW, TTL));
    }
    const issued_challenge anon = st->issue(std::nullopt, NOW, TTL);
    const issued_challenge anon2 = st->issue(std::nullopt, NOW, TTL);
    const f1_answer_fields first = answer(record(u, 0), c[0]);
    const std::vector<check_item> items{
        {c[0].id, first},
        {c[0].id, first},                           // the same answer again
        {anon.id, answer(old5, anon)},              // a seal that does not open
        {c[1].id, answer(record(u, 0), c[1])},      // a clone of the first record
        {std::string(32, '0'), first},              // no such challenge
        {anon2.id, answer(record(u, 2), anon2)},    // handed out with c[2], not for this one
        {c[2].id, answer(record(u, 2), c[2])},      // a valid answer resets the failures
    };
    const std::vector<batch_outcome> out = st->check_batch(f, items, NOW, 5);
    ASSERT_EQ(out.size(), items.size());
    const auto verdict_at = [&](size_t i) { return std::get<check_outcome>(out.at(i)).result; };
    EXPECT_EQ(verdict_at(0), verdict::valid);
    EXPECT_EQ(verdict_at(1), verdict::challenge_used);
    EXPECT_TRUE(std::holds_alternative<store_error>(out[2]));
    EXPECT_EQ(verdict_at(3), verdict::wrong_record);
    EXPECT_EQ(verdict_at(4), verdict::challenge_unknown);
    EXPECT_EQ(verdict_at(5), verdict::record_spent);
    EXPECT_EQ(verdict_at(6), verdict::valid);

    // The refused check left its challenge unused; the others were written.
    EXPECT_EQ(db->exec("SELECT used FROM challenges WHERE id = $1", {anon.id}).rows.at(0).at(0), "0");
    EXPECT_EQ(db->exec("SELECT used FROM challenges WHERE id = $1", {c[2].id}).rows.at(0).at(0), "1");
    EXPECT_EQ(st->unit("SN-1")->failures, 0u);
    EXPECT_EQ(st->unit("SN-1")->records_left, 1021u);
}

}  // namespace
