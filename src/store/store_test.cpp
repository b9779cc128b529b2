// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The store on both engines, each test on a fresh store: a SQLite file in
// a temporary folder, or a new database on the test program's own
// PostgreSQL server.
#include "store/store.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "codec/formats.h"
#include "store/postgres_engine.h"
#include "store/sqlite_engine.h"
#include "support/fixtures.h"
#include "support/model.h"
#include "support/postgres_server.h"

// Test names and messages say which engine.
void PrintTo(sql_engine e, std::ostream* os)
{
    *os << (e == sql_engine::sqlite ? "sqlite" : "postgresql");
}

namespace {

const byte_string FLEET_KEY(FLEET_KEY_SIZE, 0x11);
constexpr int64_t NOW = 1'800'000'000'000;
constexpr int64_t TTL = 60;

class StoreTest : public ::testing::TestWithParam<sql_engine> {
protected:
    temp_dir dir;
    std::string url;
    fleet f{FLEET_KEY};
    std::unique_ptr<store> st;

    void SetUp() override
    {
        url = GetParam() == sql_engine::sqlite ? "sqlite:" + dir.file("fleet.db") : shared_postgres().new_database();
        st = store::open(url, true);
        st->bind_fleet(f, true);
    }

    std::unique_ptr<sql_connection> raw()
    {
        return GetParam() == sql_engine::sqlite ? open_sqlite(dir.file("fleet.db"), false) : open_postgres(url);
    }

    unit_status provision(const std::string& serial, uint32_t records = 1024, bool force = false)
    {
        const uint64_t n = st->reserve_unit_number(serial, force);
        return st->register_unit(serial, n, records, force);
    }

    // The unit's record as its key-record file holds it.
    byte_string record(const unit_status& u, uint32_t index) const
    {
        const uint64_t id = f.record_id({u.unit_number, index});
        byte_string r(KEY_RECORD_SIZE);
        store64_be(r.data(), id);
        store16_be(r.data() + CRC_SEED_OFFSET, f.crc_seed(id));
        return r;
    }

    // What keyresp answers from `record`, computed by the plain model; a
    // wrong seed makes a wrong CRC.
    static f1_answer_fields answer(byte_string record, const issued_challenge& c, bool right_crc = true)
    {
        if (!right_crc) {
            record[CRC_SEED_OFFSET] ^= 0x40;
        }
        const byte_string nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        return *parse_f1_answer(model_base64_encode(model_f1_answer(record, nonce, *model_base64_decode(c.challenge))));
    }

    check_outcome check(const issued_challenge& c, const f1_answer_fields& a, int64_t at = NOW, unsigned k = 5)
    {
        return st->check(f, c.id, a, at, k);
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(sql_engine::sqlite, sql_engine::postgresql),
                         [](const auto& p) { return ::testing::PrintToString(p.param); });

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

// The largest unit derives and answers to its last record and no further;
// unit numbers stop exactly at 2^45.
// A readiness probe writes, and leaves the fleet as it found it: the
// next unit gets the next number.
TEST_P(StoreTest, AReadinessProbeUsesUpNothing)
{
    const uint64_t first = provision("SN-1").unit_number;
    st->ready();
    st->ready();
    EXPECT_EQ(provision("SN-2").unit_number, first + 1);
}

TEST_P(StoreTest, TheLargestUnitAndTheLastUnitNumber)
{
    const unit_status big = provision("BIG", 419'430);
    EXPECT_EQ(big.records_left, 419'430u);
    const issued_challenge last = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(last, answer(record(big, 419'429), last)).result, verdict::valid);
    const issued_challenge past = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(past, answer(record(big, 419'430), past)).result, verdict::unknown_record);
    EXPECT_THROW(provision("BIGGER", 419'431), admin_error);

    raw()->exec("UPDATE fleet SET next_unit_number = $1", {static_cast<int64_t>(UNIT_NUMBER_LIMIT - 1)});
    EXPECT_EQ(st->reserve_unit_number("LAST", false), UNIT_NUMBER_LIMIT - 1);
    try {
        st->reserve_unit_number("NONE", false);
        ADD_FAILURE() << "a unit number past 2^45";
    } catch (const admin_error& e) {
        EXPECT_NE(e.message.find("all 2^45 unit numbers"), std::string::npos) << e.message;
    }
}

TEST_P(StoreTest, AUnitWhoseRecordsAreUsedUpSaysSo)
{
    provision("SN-1");
    for (uint32_t i = 0; i < 1024; i++) {
        ASSERT_EQ(st->issue("SN-1", NOW, TTL).index, i);
    }
    EXPECT_EQ(st->unit("SN-1")->records_left, 0u);
    try {
        st->issue("SN-1", NOW, TTL);
        ADD_FAILURE() << "a challenge past the last record";
    } catch (const issue_refused& e) {
        EXPECT_EQ(e.reason, issue_refusal::records_used_up);
    }
    try {
        st->issue("SN-9", NOW, TTL);
        ADD_FAILURE() << "a challenge for no unit";
    } catch (const issue_refused& e) {
        EXPECT_EQ(e.reason, issue_refusal::unknown_unit);
    }
}

TEST_P(StoreTest, ProvisioningAnewRetiresTheOldRecords)
{
    const unit_status old = provision("SN-1");
    EXPECT_THROW(provision("SN-1"), admin_error);
    st->issue("SN-1", NOW, TTL);
    const unit_status now = provision("SN-1", 2048, true);
    EXPECT_NE(now.unit_number, old.unit_number);
    EXPECT_EQ(now.records, 2048u);
    EXPECT_EQ(now.records_left, 2048u);
    const issued_challenge c = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(c, answer(record(old, 1), c)).result, verdict::unknown_record);
    const issued_challenge d = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(d, answer(record(now, 2047), d)).result, verdict::valid);
    // Unit numbers are never given out twice.
    EXPECT_GT(provision("SN-2").unit_number, now.unit_number);
}

TEST_P(StoreTest, ImportedRecordsAnswerWithTheirSealedSeeds)
{
    const byte_string file = make_records(1024, 7);
    const unit_status u = st->import_unit(f, "OLD-1", file, false);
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
    st->import_unit(f, "OLD-1", file, false);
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

TEST_P(StoreTest, ImportRefusesARecordTheFleetKnows)
{
    const unit_status derived = provision("SN-1");
    const byte_string file = make_records(1024, 7);
    st->import_unit(f, "OLD-1", file, false);

    const auto refusal = [&](const std::string& serial, const byte_string& content) {
        try {
            st->import_unit(f, serial, content, false);
        } catch (const admin_error& e) {
            return e.message;
        }
        return std::string("imported");
    };
    // The same file again, under another serial.
    const std::string again = refusal("OLD-2", file);
    EXPECT_NE(again.find("record 0 of unit OLD-1"), std::string::npos) << again;
    // A record_id that a derived unit has.
    byte_string clash = make_records(1024, 8);
    std::copy_n(record(derived, 700).begin(), 8, clash.begin() + 6000);  // in the second batch
    const std::string derived_clash = refusal("OLD-3", clash);
    EXPECT_NE(derived_clash.find("(record 600) is known to the fleet: it is record 700 of unit SN-1"),
              std::string::npos)
        << derived_clash;
    // A record_id that an earlier import has, past the first batch.
    byte_string again_later = make_records(1024, 10);
    std::copy_n(file.begin() + 9000, 8, again_later.begin() + 8000);
    const std::string later = refusal("OLD-5", again_later);
    EXPECT_NE(later.find("(record 800) is known to the fleet: it is record 900 of unit OLD-1"), std::string::npos)
        << later;
    // A record_id twice in one file.
    byte_string twice = make_records(1024, 9);
    std::copy_n(twice.begin() + 40, 8, twice.begin() + 1000);
    const std::string twice_message = refusal("OLD-4", twice);
    EXPECT_NE(twice_message.find("records 4 and 100"), std::string::npos) << twice_message;
    // Nothing of the refused imports was written.
    for (const char* serial : {"OLD-2", "OLD-3", "OLD-4", "OLD-5"}) {
        EXPECT_FALSE(st->unit(serial)) << serial;
    }
    EXPECT_EQ(raw()->exec("SELECT COUNT(*) FROM imported_records").rows[0][0], "1024");
}

// The boundaries between imported and derived records: a unit imported
// anew forgets its old records; a derived record_id that falls in an
// imported unit's number is no record; an imported record_id that
// decrypts just past a derived unit's last record is no clash.
TEST_P(StoreTest, ImportedAndDerivedRecordsKeepApart)
{
    const byte_string first = make_records(1024, 21);
    const unit_status old = st->import_unit(f, "OLD-1", first, false);
    const byte_string second = make_records(1024, 22);
    st->import_unit(f, "OLD-1", second, true);
    const auto rec = [](const byte_string& file, uint32_t i) {
        return byte_string(file.begin() + i * 10, file.begin() + i * 10 + 10);
    };
    const issued_challenge a = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(a, answer(rec(first, 3), a)).result, verdict::unknown_record);
    const issued_challenge b = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(b, answer(rec(second, 3), b)).result, verdict::valid);

    const unit_status now = *st->unit("OLD-1");
    for (const uint64_t number : {old.unit_number, now.unit_number}) {
        const issued_challenge c = st->issue(std::nullopt, NOW, TTL);
        EXPECT_EQ(check(c, answer(record({"", number}, 3), c)).result, verdict::unknown_record) << number;
    }

    const unit_status derived = provision("SN-1");
    byte_string past_last = make_records(1024, 23);
    store64_be(past_last.data(), f.record_id({derived.unit_number, 1024}));
    EXPECT_NO_THROW(st->import_unit(f, "OLD-2", past_last, false));
    const issued_challenge d = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(d, answer(rec(past_last, 0), d)).unit, "OLD-2");
    byte_string at_last = make_records(1024, 24);
    store64_be(at_last.data(), f.record_id({derived.unit_number, 1023}));
    EXPECT_THROW(st->import_unit(f, "OLD-3", at_last, false), admin_error);
}

// An imported record_id may decrypt into a unit number that no unit has
// yet: no derived unit takes that number afterwards, so that the record_id
// stays one record's.
TEST_P(StoreTest, DerivedUnitsStayClearOfImportedRecordIds)
{
    const auto file_aliasing = [&](uint64_t unit_number, uint32_t seed) {
        byte_string file = make_records(1024, seed);
        store64_be(file.data(), f.record_id({unit_number, 5}));
        return file;
    };
    const unit_status imported = st->import_unit(f, "OLD-1", file_aliasing(1, 1), false);
    EXPECT_EQ(imported.unit_number, 0u);
    EXPECT_EQ(provision("SN-1").unit_number, 2u);  // 1 is the imported record's
    // A number reserved before an import took it is refused at registration.
    const uint64_t reserved = st->reserve_unit_number("SN-2", false);
    st->import_unit(f, "OLD-2", file_aliasing(reserved, 2), false);
    EXPECT_THROW(st->register_unit("SN-2", reserved, 1024, false), admin_error);
    EXPECT_FALSE(st->unit("SN-2"));
    const issued_challenge c = st->issue(std::nullopt, NOW, TTL);
    const byte_string aliasing = file_aliasing(reserved, 2);
    EXPECT_EQ(check(c, answer(byte_string(aliasing.begin(), aliasing.begin() + 10), c)).unit, "OLD-2");
}

// A store made by the first version of the schema is brought up to date
// when it is opened, its units kept.
TEST_P(StoreTest, AnOlderSchemaIsMigratedOnOpen)
{
    provision("SN-1");
    {
        auto db = raw();
        db->exec("DROP TABLE tokens");
        db->exec("DROP TABLE audit");
        db->exec("DROP INDEX challenges_expiry");
        db->exec("DELETE FROM keyresp_schema WHERE version >= 2");
    }
    const auto again = store::open(url, false);
    EXPECT_EQ(raw()->exec("SELECT MAX(version) FROM keyresp_schema").rows[0][0], std::to_string(STORE_SCHEMA_VERSION));
    EXPECT_TRUE(again->unit("SN-1"));
    again->add_token({"00000000000000aa", "ops", "admin", std::string(64, 'c')}, NOW);
    EXPECT_EQ(again->token("00000000000000aa")->role, "admin");
}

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

TEST_P(StoreTest, OpensOnlyItsOwnFleetsStore)
{
    EXPECT_NO_THROW(store::open(url, false)->bind_fleet(f, false));  // opened again: migrated once
    try {
        store::open(url, false)->bind_fleet(fleet(byte_string(FLEET_KEY_SIZE, 0x12)), false);
        ADD_FAILURE() << "another fleet's key was taken";
    } catch (const admin_error& e) {
        EXPECT_NE(e.message.find("not this store's"), std::string::npos) << e.message;
    }
    raw()->exec("INSERT INTO keyresp_schema (version) VALUES (99)");
    try {
        store::open(url, false);
        ADD_FAILURE() << "a newer schema was taken";
    } catch (const admin_error& e) {
        EXPECT_NE(e.message.find("version 99"), std::string::npos) << e.message;
    }
}

// A file that is not a store of ours is left as it was: nothing is
// written before the schema is found. A store made here is its owner's
// alone, its journal files too.
TEST(Store, LeavesAForeignFileUntouchedAndMakesItsOwnPrivate)
{
    temp_dir dir;
    write_file(dir.file("empty.db"), {});
    {
        auto other = open_sqlite(dir.file("other.db"), true);
        other->exec("CREATE TABLE notes (text TEXT)");
        other->exec("INSERT INTO notes VALUES ('mine')");
    }
    const bytes other_before = read_file(dir.file("other.db"));
    for (const char* name : {"empty.db", "other.db"}) {
        const bytes before = read_file(dir.file(name));
        for (const bool create : {false, true}) {
            try {
                store::open("sqlite:" + dir.file(name), create);
                ADD_FAILURE() << name << " was taken";
            } catch (const admin_error& e) {
                EXPECT_NE(e.message.find("holds no keyresp store"), std::string::npos) << e.message;
            }
            EXPECT_EQ(read_file(dir.file(name)), before) << name;
            EXPECT_FALSE(std::filesystem::exists(dir.file(std::string(name) + "-wal"))) << name;
        }
    }
    EXPECT_EQ(read_file(dir.file("other.db")), other_before);

    const mode_t umask_was = umask(0);
    auto made = store::open("sqlite:" + dir.file("fleet.db"), true);
    made->bind_fleet(fleet(FLEET_KEY), true);
    umask(umask_was);
    for (const char* name : {"fleet.db", "fleet.db-wal", "fleet.db-shm"}) {
        EXPECT_EQ(std::filesystem::status(dir.file(name)).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << name;
    }
}

// A store that answers but takes no writes is not ready.
TEST(Store, ReadyOnlyWhenItTakesWrites)
{
    const std::string url = shared_postgres().new_database();
    {
        auto st = store::open(url, true);
        st->bind_fleet(fleet(FLEET_KEY), true);
        EXPECT_NO_THROW(st->ready());
    }
    const size_t from = url.find("@/") + 2;
    const std::string name = url.substr(from, url.find('?') - from);
    open_postgres(url)->exec("ALTER DATABASE " + name + " SET default_transaction_read_only = on");
    auto st = store::open(url, false);
    EXPECT_TRUE(st->unit("SN-1") == std::nullopt) << "it answers";
    EXPECT_THROW(st->ready(), store_error);
}

// A disk that takes no more writes (here: no file may grow, which root
// cannot override as it can a file's mode): the store still answers
// reads, and is not ready.
TEST(Store, NotReadyWhenTheDiskTakesNoMoreWrites)
{
    temp_dir dir;
    const std::string url = "sqlite:" + dir.file("fleet.db");
    {
        auto st = store::open(url, true);
        st->bind_fleet(fleet(FLEET_KEY), true);
    }
    auto st = store::open(url, false);
    EXPECT_NO_THROW(st->ready());
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, 0};
        setrlimit(RLIMIT_FSIZE, &none);
        if (st->unit("SN-1") != std::nullopt) {
            _exit(3);
        }
        try {
            st->ready();
            _exit(1);
        } catch (const store_error&) {
            _exit(0);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: ready with a full disk; 2: not a store_error; 3: reads failed";
}

TEST(Store, ExpiriesAsUtcText)
{
    EXPECT_EQ(utc_time(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(utc_time(1'800'000'000'123), "2027-01-15T08:00:00.123Z");
    EXPECT_EQ(utc_time(951'782'400'007), "2000-02-29T00:00:00.007Z");
}

TEST(Store, RefusesWhatDoesNotAnswer)
{
    temp_dir dir;
    const auto fault_of = [](const std::string& url, bool create) {
        try {
            store::open(url, create);
        } catch (const store_error& e) {
            return static_cast<int>(e.fault);
        } catch (const admin_error&) {
            return -1;
        }
        return -2;
    };
    EXPECT_EQ(fault_of("sqlite:" + dir.file("missing.db"), false), static_cast<int>(store_fault::unavailable));
    EXPECT_EQ(fault_of("sqlite:" + dir.file("no/such/dir.db"), true), static_cast<int>(store_fault::unavailable));
    EXPECT_EQ(fault_of(shared_postgres().dead_url(), false), static_cast<int>(store_fault::unavailable));
    for (const char* url : {"", "sqlite:", "mysql://x", "postgresq://u:secret@h/db", "/tmp/fleet.db"}) {
        EXPECT_EQ(fault_of(url, true), -1) << url;
    }
    // A file that is no SQLite database; a database without a fleet.
    write_file(dir.file("text.db"), bytes(4096, 'x'));
    EXPECT_EQ(fault_of("sqlite:" + dir.file("text.db"), true), static_cast<int>(store_fault::unavailable));
    EXPECT_EQ(read_file(dir.file("text.db")), bytes(4096, 'x'));
    EXPECT_EQ(fault_of(shared_postgres().new_database(), false), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

}  // namespace
