// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Behaviours one-line slips got past the rest of the suite with: whose
// lock an answer meets, what an unlock and a new file clear, how many
// records a unit has left, wrong answers of two waves on one unit.
#include <thread>

#include "support/store_fixture.h"

// Locks a unit with wrong answers to its own challenges.
#define WRONG_ANSWERS(serial, n)                                                                     \
    for (unsigned wrong_i = 0; wrong_i < (n); wrong_i++) {                                           \
        const issued_challenge wrong_c = st->issue(serial, NOW, TTL);                                 \
        check(wrong_c, answer(record(*st->unit(serial), *wrong_c.index), wrong_c, false));          \
    }

// A challenge for SN-2 answered with a record of SN-1, which is locked:
// judged as SN-2's (a wrong record, counted on SN-2), not as SN-1's lock.
TEST_P(StoreTest, AnAnswerMeetsTheLockOfTheUnitJudgedNotOfTheRecordsUnit)
{
    const unit_status one = provision("SN-1");
    provision("SN-2");
    WRONG_ANSWERS("SN-1", 5)
    ASSERT_TRUE(st->unit("SN-1")->locked);
    const issued_challenge c = st->issue("SN-2", NOW, TTL);
    const check_outcome out = check(c, answer(record(one, 7), c));
    EXPECT_EQ(out.result, verdict::wrong_record);
    EXPECT_EQ(st->unit("SN-2")->failures, 1u) << "counted on the unit the challenge was for";
    EXPECT_FALSE(st->unit("SN-2")->locked);
}

// An unlock clears the count with the lock: the next wrong answer is the
// first of five again. A unit provisioned anew starts unlocked, at zero.
TEST_P(StoreTest, AnUnlockAndANewFileStartTheCountAgain)
{
    provision("SN-1");
    WRONG_ANSWERS("SN-1", 5)
    ASSERT_TRUE(st->unlock("SN-1"));
    EXPECT_EQ(st->unit("SN-1")->failures, 0u);
    WRONG_ANSWERS("SN-1", 1)
    EXPECT_EQ(st->unit("SN-1")->failures, 1u);
    EXPECT_FALSE(st->unit("SN-1")->locked) << "one wrong answer after an unlock locks nothing";

    WRONG_ANSWERS("SN-1", 4)
    ASSERT_TRUE(st->unit("SN-1")->locked);
    const unit_status again = provision("SN-1", 1024, true);
    EXPECT_FALSE(again.locked);
    EXPECT_EQ(again.failures, 0u);
}

// Records left: those from the counter on that no answer has spent. A
// record at the counter spent by an anonymous answer is not left.
TEST_P(StoreTest, RecordsLeftLeaveOutOneSpentAtTheCounter)
{
    const unit_status u = provision("SN-1");
    EXPECT_EQ(u.records_left, 1024u);
    const issued_challenge anonymous = st->issue(std::nullopt, NOW, TTL);
    ASSERT_EQ(check(anonymous, answer(record(u, 0), anonymous)).result, verdict::valid);
    EXPECT_EQ(st->unit("SN-1")->records_left, 1023u);
    const issued_challenge next = st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(next.index, 1u) << "the spent record is passed over";
    EXPECT_EQ(st->unit("SN-1")->records_left, 1022u);
}

// Waves of wrong answers about one unit, each in a batch of its own on a
// connection of its own, at once: every one counts (the unit's row is
// read locked for the wave that writes it), and the fifth locks.
TEST_P(StoreTest, WavesOfWrongAnswersAtOnceEachCount)
{
    const unit_status u = provision("SN-1");
    constexpr int ROUNDS = 10;
    constexpr int AT_ONCE = 4;
    for (int round = 0; round < ROUNDS; round++) {
        ASSERT_TRUE(st->unlock("SN-1"));
        std::vector<issued_challenge> challenges;
        for (int i = 0; i < AT_ONCE; i++) {
            challenges.push_back(st->issue("SN-1", NOW, TTL));
        }
        // Each wave on a connection and (in a token) a key session of its
        // own, made before they race.
        std::vector<std::vector<check_item>> items;
        std::vector<std::unique_ptr<store>> connections;
        std::vector<fleet> keys;
        for (const issued_challenge& c : challenges) {
            items.push_back({{c.id, answer(record(u, *c.index), c, false), "", "caller"}});
            connections.push_back(store::open(url, false));
            keys.push_back(hsm ? fleet(token_keyring(pkcs11_token(hsm->uri()))) : fleet(FLEET_KEY));
        }
        std::vector<std::thread> waves;
        for (size_t i = 0; i < challenges.size(); i++) {
            waves.emplace_back([&, i] {
                connections[i]->check_batch(fleet_keyset(keys[i]), items[i], NOW, failure_rules{100});
            });
        }
        for (auto& w : waves) {
            w.join();
        }
        EXPECT_EQ(st->unit("SN-1")->failures, static_cast<uint32_t>(AT_ONCE)) << "round " << round;
    }
}

// A unit imported anew keeps none of its old file's records: the same
// file may be imported over it again (a station that retries), and the
// store holds one file's records, not two.
TEST_P(StoreTest, ImportingAnewLeavesNoneOfTheOldRecords)
{
    const byte_string file = make_records(1024, 31);
    st->import_unit(f, "OLD-1", file, false, "test");
    EXPECT_NO_THROW(st->import_unit(f, "OLD-1", file, true, "test"));
    EXPECT_EQ(raw()->exec("SELECT COUNT(*) FROM imported_records").rows.at(0).at(0), "1024");
    EXPECT_NO_THROW(provision("OLD-1", 1024, true));
    EXPECT_EQ(raw()->exec("SELECT COUNT(*) FROM imported_records").rows.at(0).at(0), "0");
}
