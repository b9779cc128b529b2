// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Generations of the fleet key: units answer under their own generation's
// key; a generation compromised refuses its records' answers from the time
// given; one retired is used by no unit and its key refused.
#include "support/store_fixture.h"

#include <chrono>
#include <thread>

namespace {

byte_string record_of(const fleet& by, record_place p)
{
    byte_string r(KEY_RECORD_SIZE);
    const uint64_t id = by.record_id(p);
    store64_be(r.data(), id);
    store16_be(r.data() + CRC_SEED_OFFSET, by.crc_seed(id));
    return r;
}

// A fleet key rotated: units keep the generation they were made under and
// answer under its key; new units, and renewals, take the current one; a
// process that judges holds every generation in use.
TEST_P(StoreTest, EachUnitAnswersUnderItsGenerationsKeyAndARenewalMovesItOn)
{
    const unit_status old = provision("SN-1");
    const fleet next(byte_string(FLEET_KEY_SIZE, 0x33));
    EXPECT_EQ(st->add_generation(next), 2u);
    EXPECT_THROW(st->add_generation(next), admin_error) << "a generation twice";
    EXPECT_THROW(st->bind_fleet(f, false), admin_error) << "generation 1 is no longer what provisioning uses";
    EXPECT_NO_THROW(st->bind_fleet(next, false));
    const std::vector<key_generation_row> gens = st->generations();
    ASSERT_EQ(gens.size(), 2u);
    EXPECT_FALSE(gens[0].current);
    EXPECT_TRUE(gens[1].current);

    const unit_status made = provision("SN-2");
    EXPECT_EQ(made.generation, 2u);
    EXPECT_EQ(st->unit("SN-1")->generation, 1u);
    const fleet_keyset both(std::vector<const fleet*>{&f, &next});
    EXPECT_EQ(st->bind_fleets(both), (std::vector<uint32_t>{1, 2}));
    const fleet stranger(byte_string(FLEET_KEY_SIZE, 0x44));
    EXPECT_THROW(st->bind_fleets(fleet_keyset(std::vector<const fleet*>{&f, &stranger})), admin_error);
    // The unit asked, answering from its file of `number` laid out from `base`.
    const auto judged = [&](const fleet_keyset& keys, const std::string& serial, const fleet& by, uint64_t number,
                            int64_t base = 0) {
        const issued_challenge c = st->issue(serial, NOW, TTL);
        const auto k = static_cast<uint32_t>(*c.index - base);
        return st->check(keys, c.id, answer(record_of(by, {number, k}), c), NOW, 5).result;
    };
    EXPECT_EQ(judged(both, "SN-1", f, old.unit_number), verdict::valid);
    EXPECT_EQ(judged(both, "SN-2", next, made.unit_number), verdict::valid);
    EXPECT_EQ(judged(both, "SN-2", f, made.unit_number), verdict::wrong_record) << "under the other generation's key";
    EXPECT_EQ(judged(fleet_keyset(next), "SN-1", f, old.unit_number), verdict::wrong_record)
        << "generation 1's key not given";
    const issued_challenge anonymous = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(st->check(both, anonymous.id, answer(record_of(next, {made.unit_number, 500}), anonymous), NOW, 5).result,
              verdict::valid);

    // SN-1 renewed: its new file is of generation 2.
    const planned_renewal r = renew("SN-1");
    EXPECT_EQ(st->unit("SN-1")->pending->generation, 2u);
    const issued_challenge c = st->issue("SN-1", NOW, TTL);
    const int64_t k = *c.index - r.index_base;
    EXPECT_EQ(st->check(both, c.id, answer(record_of(next, {r.unit_number, static_cast<uint32_t>(k)}), c), NOW, 5)
                  .result,
              verdict::valid);
    EXPECT_EQ(st->unit("SN-1")->generation, 2u);
    EXPECT_EQ(judged(fleet_keyset(next), "SN-1", next, r.unit_number, r.index_base), verdict::valid)
        << "generation 1's key is needed no more for SN-1";
}

// A generation feared compromised: from the time given on, every answer
// from its records is refused, in both flows, whoever holds its key, while
// its units' renewals under the new generation answer; once no unit is of
// it, it is retired and its key refused.
TEST_P(StoreTest, ACompromisedGenerationIsRefusedFromItsTimeAndRetiredOnceUnused)
{
    const unit_status old = provision("SN-1");
    const unit_status other = provision("SN-2");
    const fleet next(byte_string(FLEET_KEY_SIZE, 0x33));
    EXPECT_THROW(st->compromise_generation(1, NOW), admin_error) << "the current generation: rotate first";
    ASSERT_EQ(st->add_generation(next), 2u);
    EXPECT_THROW(st->compromise_generation(3, NOW), admin_error) << "no such generation";
    EXPECT_EQ(st->compromise_generation(1, NOW + 60'000), 2) << "two units in service of generation 1";
    const fleet_keyset both(std::vector<const fleet*>{&f, &next});
    st->bind_fleets(both);  // reads the mark at once
    const auto identified = [&](const unit_status& u, int64_t at) {
        const issued_challenge c = st->issue(u.serial, at, TTL);
        return st->check(both, c.id, answer(record(u, *c.index), c), at, 5).result;
    };
    const auto anonymous = [&](const unit_status& u, uint32_t index, int64_t at) {
        const issued_challenge c = st->issue(std::nullopt, at, TTL);
        return st->check(both, c.id, answer(record(u, index), c), at, 5).result;
    };
    EXPECT_EQ(identified(old, NOW), verdict::valid) << "before its time";
    EXPECT_EQ(identified(old, NOW + 60'000), verdict::generation_compromised);
    EXPECT_EQ(anonymous(other, 700, NOW + 60'000), verdict::generation_compromised);
    EXPECT_EQ(raw()->exec("SELECT COUNT(*) FROM spent_records WHERE record_index = 700").rows[0][0], "1")
        << "the record is spent all the same";
    EXPECT_EQ(st->unit("SN-1")->failures, 0u) << "no wrong answer of the unit's";

    // SN-1 renewed under generation 2: its new file answers.
    const planned_renewal r = renew("SN-1");
    const issued_challenge c = st->issue("SN-1", NOW + 60'000, TTL);
    const auto k = static_cast<uint32_t>(*c.index - r.index_base);
    EXPECT_EQ(st->check(both, c.id, answer(record_of(next, {r.unit_number, k}), c), NOW + 60'000, 5).result,
              verdict::valid);

    EXPECT_THROW(st->retire_generation(1), admin_error) << "SN-2 is of generation 1 still";
    EXPECT_THROW(st->retire_generation(2), admin_error) << "the current generation";
    renew("SN-2");
    EXPECT_THROW(st->retire_generation(1), admin_error) << "SN-2's old file is current until its new one answers";
    st->cancel_renewal("SN-2");
    ASSERT_TRUE(st->retire("SN-2", std::string("returned")));
    EXPECT_THROW(st->retire_generation(1), admin_error) << "a retired unit is of its generation still";
    provision("SN-2", 1024, true);  // anew, under generation 2
    EXPECT_NO_THROW(st->retire_generation(1));
    EXPECT_THROW(st->retire_generation(1), admin_error) << "retired twice";
    EXPECT_THROW(st->bind_fleets(both), admin_error) << "a retired generation's key";
    EXPECT_NO_THROW(st->bind_fleets(fleet_keyset(next)));
    const std::vector<key_generation_row> gens = st->generations();
    EXPECT_TRUE(gens.at(0).retired_at_ms);
    EXPECT_EQ(gens.at(0).compromised_from_ms, NOW + 60'000);
}

// A renewal's file counts as a use of its generation until it goes: a
// generation only a pending renewal's file is of may not be retired, and
// once the unit is provisioned anew (the renewal dropped) it may.
TEST_P(StoreTest, APendingRenewalsGenerationIsInUseUntilTheRenewalGoes)
{
    provision("SN-1");
    ASSERT_EQ(st->add_generation(fleet(byte_string(FLEET_KEY_SIZE, 0x33))), 2u);
    renew("SN-1");
    ASSERT_EQ(st->unit("SN-1")->pending->generation, 2u);
    ASSERT_EQ(st->add_generation(fleet(byte_string(FLEET_KEY_SIZE, 0x55))), 3u);
    EXPECT_THROW(st->retire_generation(2), admin_error) << "SN-1's renewal's file is of generation 2";
    provision("SN-1", 1024, true);
    EXPECT_EQ(st->unit("SN-1")->generation, 3u);
    EXPECT_FALSE(st->unit("SN-1")->pending);
    EXPECT_NO_THROW(st->retire_generation(2)) << "no unit, and no renewal, is of generation 2";
    EXPECT_NO_THROW(st->retire_generation(1));
}

// The mark reaches every process that judges within 10 s, without a
// restart: another store connection, bound before the mark, refuses the
// generation's answers once its generations are that old.
TEST_P(StoreTest, ACompromiseReachesAProcessAlreadyJudgingWithinTenSeconds)
{
    const unit_status old = provision("SN-1");
    const fleet next(byte_string(FLEET_KEY_SIZE, 0x33));
    ASSERT_EQ(st->add_generation(next), 2u);
    const fleet_keyset both(std::vector<const fleet*>{&f, &next});
    const std::unique_ptr<store> judging = store::open(url, false);
    judging->bind_fleets(both);
    const auto identified = [&] {
        const issued_challenge c = judging->issue(old.serial, NOW, TTL);
        return judging->check(both, c.id, answer(record(old, *c.index), c), NOW, 5).result;
    };
    ASSERT_EQ(identified(), verdict::valid);
    st->compromise_generation(1, NOW);
    std::this_thread::sleep_for(std::chrono::milliseconds(10'500));
    EXPECT_EQ(identified(), verdict::generation_compromised);
}

}  // namespace
