// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// From rows to facts and from a judgement to writes, without a store:
// the challenge's expiry and claim, a seal that does not open, the
// failures counted and the lock, a record spent by another answer.
#include "store/answers.h"

#include <gtest/gtest.h>

#include "bytes/bytes.h"
#include "codec/formats.h"

namespace {

// Built on the first call and kept for the whole run, so the pointers to it that the tests put in
// their key maps stay valid, and the record ids and CRC seeds an answer is made with agree with
// those judge_rows gets under the same key.
const fleet& test_fleet()
{
    static const fleet f(byte_string(FLEET_KEY_SIZE, 0x11));
    return f;
}

TEST(Answers, AChallengeExpiresAfterItsTimeAndTellsWhoClaimedIt)
{
    const sql_row identified{"AAAA", "7", "3", "1000", "9"};
    // The row expires at 1000 and is read at 1000: the last moment still counts, and 1001 is the
    // first that is too late. The claimed flag comes back inverted as used_before, because a
    // challenge this answer's own update marked was free until then.
    const claimed_challenge at_end = challenge_of(identified, true, 1000);
    EXPECT_FALSE(at_end.expired);
    EXPECT_FALSE(at_end.used_before);
    ASSERT_TRUE(at_end.asked);
    EXPECT_EQ(at_end.asked->unit, 7u);
    EXPECT_EQ(at_end.asked->index, 3);
    EXPECT_EQ(at_end.asked->renewal, 9u);
    const claimed_challenge after = challenge_of(identified, false, 1001);
    EXPECT_TRUE(after.expired);
    EXPECT_TRUE(after.used_before);
    // With no unit number and no index in the row there is nothing an answer could be held to, so
    // asked stays empty and the challenge counts as anonymous.
    EXPECT_FALSE(challenge_of({"AAAA", std::nullopt, std::nullopt, "1000", std::nullopt}, true, 0).asked);
}

// A unit renewed: its file 12 (laid out from 0, asked up to index 10) and
// the pending file 20, laid out from index 10 on; or, once 20 answered,
// 20 alone.
unit_rows renewing(bool current_since)
{
    unit_status u;
    u.serial = "SN-1";
    u.unit_number = 12;
    u.records = 1024;
    u.next_index = 12;
    // The two counters stand at the same point: the pending file starts at index 10 and has 2
    // records behind it, which is the 12 the current file has reached.
    u.pending = pending_file{20, 1024, 2, 10, 0, 0};
    // The state after the switch: file 20 takes over the pending file's counter and base, and with
    // pending cleared no row is left under number 12, so a record of the old file finds no unit.
    if (current_since) {
        u.unit_number = 20;
        u.next_index = 2;
        u.index_base = 10;
        u.pending.reset();
    }
    unit_rows rows;
    add_unit_row(rows, u);
    return rows;
}

TEST(Answers, ARenewedUnitAnswersFromEitherFileUntilTheNewOneHasAnswered)
{
    const fleet& f = test_fleet();
    const byte_string nonce(12, 0x42);
    const std::string word = "AAAAAAAAAAAAAAAAAAAAAA==";
    // The CRC is computed from the seed of the very record named, so it is right for any place
    // given. A refusal in the table below therefore comes from which record was used, not from a
    // bad CRC.
    const auto answer_from = [&](record_place p) {
        const uint64_t id = f.record_id(p);
        return f1_answer_fields{id, f1_expected_crc(f.crc_seed(id), nonce, *decode_as_keyresp(word)), nonce};
    };
    struct row {
        const char* what;
        bool current_since;
        std::optional<asked_record> asked;
        record_place from;
        verdict result;
        bool renews;
        uint32_t index;  // as the caller is told
    };
    // Index 11 is record 11 of file 12, laid out from 0, and record 11 - 10 = 1 of file 20. That
    // is why {20, 1} answers this challenge while {20, 0}, which is index 10, does not.
    const asked_record while_pending{12, 11, 20};
    // Index 5 lies below the new file's base of 10 and no renewal was pending when it was asked,
    // so only file 12 can answer it.
    const asked_record before{12, 5, std::nullopt};
    // An anonymous answer is told the index it answered from, its file's base added: 10 + 700 =
    // 710 for file 20, plain 700 for file 12. A file of 1024 records ends at 1023, so record 1024
    // is unknown. Only a valid answer from a file still pending renews; the same answer once the
    // file is current does not.
    const row cases[] = {
        {"the old file, asked while pending", false, while_pending, {12, 11}, verdict::valid, false, 11},
        {"the new file, asked while pending", false, while_pending, {20, 1}, verdict::valid, true, 11},
        {"another record of the new file", false, while_pending, {20, 0}, verdict::wrong_record, false, 11},
        {"the new file, asked before the renewal", false, before, {20, 0}, verdict::wrong_record, false, 5},
        {"the old file, asked before the renewal", false, before, {12, 5}, verdict::valid, false, 5},
        {"the new file, current since", true, while_pending, {20, 1}, verdict::valid, false, 11},
        {"the old file, after the new one answered", true, while_pending, {12, 11}, verdict::wrong_record, false, 11},
        {"the old file, asked before, answered after", true, before, {12, 5}, verdict::wrong_record, false, 5},
        {"anonymous, from the new file", false, std::nullopt, {20, 700}, verdict::valid, true, 710},
        {"anonymous, from the old file", false, std::nullopt, {12, 700}, verdict::valid, false, 700},
        {"anonymous, from the old file once replaced", true, std::nullopt, {12, 700}, verdict::unknown_record, false,
         0},
        {"anonymous, past the new file's end", false, std::nullopt, {20, 1024}, verdict::unknown_record, false, 0},
    };
    for (const row& c : cases) {
        claimed_challenge ch;
        ch.challenge = word;
        ch.asked = c.asked;
        const f1_answer_fields answer = answer_from(c.from);
        const key_generations keys{{1, &f}};
        const record_lead lead = lead_of(nullptr, locate_all(keys, answer.record_id));
        const judged_answer a =
            judge_rows(keys, answer, ch, lead, renewing(c.current_since), [](const record_place&) { return false; });
        EXPECT_EQ(a.j.result, c.result) << c.what;
        EXPECT_EQ(a.renews, c.renews) << c.what;
        // An outcome without an index reads as 0 here, which is what the unknown_record rows
        // expect.
        EXPECT_EQ(outcome_of(a).index.value_or(0), c.index) << c.what;
    }
}

// An answer's record under each generation's key: a record only where a
// unit of that generation has a file; an imported one only if its seal
// opens under its unit's generation's key.
TEST(Answers, ARecordIsJudgedUnderItsUnitsGenerationAlone)
{
    const fleet& first = test_fleet();
    const fleet second(byte_string(FLEET_KEY_SIZE, 0x22));
    const key_generations both{{1, &first}, {2, &second}};
    const byte_string nonce(12, 0x42);
    const std::string word = "AAAAAAAAAAAAAAAAAAAAAA==";
    unit_rows units;
    const auto unit = [&](const char* serial, uint64_t number, uint32_t generation, bool imported) {
        unit_status u;
        u.serial = serial;
        u.unit_number = number;
        u.records = 1024;
        u.generation = generation;
        u.imported = imported;
        add_unit_row(units, u);
    };
    unit("G1", 7, 1, false);
    unit("G2", 8, 2, false);
    unit("IMP", 40, 2, true);
    // The fleet that makes the answer and the keys it is judged with are passed separately, so
    // that an answer can come from a generation whose key the judging side lacks.
    const auto judged_as = [&](const fleet& by, record_place p, const key_generations& keys) {
        const uint64_t id = by.record_id(p);
        const f1_answer_fields a{id, f1_expected_crc(by.crc_seed(id), nonce, *decode_as_keyresp(word)), nonce};
        claimed_challenge ch;
        ch.challenge = word;
        return judge_rows(keys, a, ch, lead_of(nullptr, locate_all(keys, id)), units,
                          [](const record_place&) { return false; })
            .j.result;
    };
    EXPECT_EQ(judged_as(first, {7, 3}, both), verdict::valid);
    EXPECT_EQ(judged_as(second, {8, 3}, both), verdict::valid);
    EXPECT_EQ(judged_as(second, {7, 3}, both), verdict::unknown_record) << "unit 7 is of generation 1";
    EXPECT_EQ(judged_as(first, {8, 3}, both), verdict::unknown_record) << "unit 8 is of generation 2";
    EXPECT_EQ(judged_as(second, {8, 3}, key_generations{{1, &first}}), verdict::unknown_record)
        << "without generation 2's key";

    // This id is not derived from either fleet key; what ties it to unit 40 is the imported row
    // alone, so the lead below is given no derived places.
    const uint64_t record_id = 0x0123456789abcdef;
    const record_place place{40, 9};
    // The seal is made for this id and this place under generation 2, the generation of unit 40.
    // The nonce is random because no expectation depends on its value.
    const byte_string sealed = second.seal_seed(record_id, place, 0xbeef, random_bytes(SEAL_NONCE_SIZE));
    const sql_row row{"40", "9", to_hex(sealed)};
    const record_lead lead = lead_of(&row, {});
    EXPECT_EQ(lead.imported, place);
    const auto imported = [&](const record_lead& l, uint64_t id, const key_generations& keys) {
        // The CRC is made from 0xbeef, the seed that was sealed, so a valid verdict also shows
        // that judge_rows opened the seal and used what was inside.
        const f1_answer_fields a{id, f1_expected_crc(0xbeef, nonce, *decode_as_keyresp(word)), nonce};
        claimed_challenge ch;
        ch.challenge = word;
        return judge_rows(keys, a, ch, l, units, [](const record_place&) { return false; }).j.result;
    };
    EXPECT_EQ(imported(lead, record_id, both), verdict::valid);
    // Under another generation's key, for another record, or at another
    // place, the seal does not open.
    EXPECT_THROW(imported(lead, record_id, key_generations{{1, &first}}), store_error);
    // Only the id differs from the case that opened: the lead still carries the same seal and
    // place. A seal that does not open ends in store_error, not in a verdict about the answer.
    EXPECT_THROW(imported(lead, record_id + 1, both), store_error);
    // The same seal in a row that says index 10 instead of 9, so only the place differs.
    const sql_row moved{"40", "10", to_hex(sealed)};
    EXPECT_THROW(imported(lead_of(&moved, {}), record_id, both), store_error);
}

// Fills in by hand the fields the functions after judge_rows work from, so that counting, spending
// and reporting can be tested without keys or rows. The verdict and the change of count are set
// independently and need not agree; named, to_spend and index stay empty unless a test sets them.
judged_answer judged(verdict result, failure_count change, uint32_t failures, bool locked, bool identified)
{
    judged_answer a;
    a.facts.challenge_found = true;
    a.facts.identified = identified;
    a.j.result = result;
    a.j.failures = change;
    unit_status u;
    u.serial = "SN-1";
    u.unit_number = 12;
    u.failures = failures;
    u.locked = locked;
    a.judged = u;
    return a;
}

TEST(Answers, FailuresCountUpToTheLockAndAValidAnswerResetsThem)
{
    struct row {
        failure_count change;
        uint32_t before;
        bool locked_before;
        // The failures and the lock to be written, or nullopt when the unit's row is to be left
        // alone.
        std::optional<std::pair<uint32_t, bool>> after;
    };
    const row cases[] = {
        {failure_count::keep, 2, false, std::nullopt},
        {failure_count::add_one, 0, false, std::pair{1u, false}},
        {failure_count::add_one, 3, false, std::pair{4u, true}},  // the fourth of 4 locks
        {failure_count::reset, 3, false, std::pair{0u, false}},
        {failure_count::reset, 0, false, std::nullopt},  // nothing to write
        {failure_count::reset, 4, true, std::pair{0u, true}},  // only an operator unlocks
    };
    for (const row& c : cases) {
        // The verdict is wrong_crc even in the reset rows: what gets written follows the
        // judgement's failure count, not its result.
        const auto w = failures_after(judged(verdict::wrong_crc, c.change, c.before, c.locked_before, true), 4);
        // Has to stop the test on a mismatch, since *c.after below would otherwise read an empty
        // optional.
        ASSERT_EQ(w.has_value(), c.after.has_value()) << c.before;
        if (w) {
            EXPECT_EQ(w->unit_number, 12u);
            EXPECT_EQ(std::pair(w->failures, w->locked), *c.after) << c.before;
        }
    }
}

TEST(Answers, ARecordSpentMeanwhileRefusesOnlyAnAnonymousValidAnswer)
{
    judged_answer anonymous = judged(verdict::valid, failure_count::reset, 2, false, false);
    spent_meanwhile(anonymous);
    EXPECT_EQ(anonymous.j.result, verdict::record_spent);
    // The judgement came in with a reset of 2 failures, which would have been written as 0. Once
    // the record turns out to be spent, that reset must be dropped too, or a refused answer would
    // clear the unit's count.
    EXPECT_FALSE(failures_after(anonymous, 5));
    // Differs from the first answer only in being identified, and that alone keeps it valid.
    judged_answer identified = judged(verdict::valid, failure_count::reset, 2, false, true);
    spent_meanwhile(identified);
    EXPECT_EQ(identified.j.result, verdict::valid);
    judged_answer wrong = judged(verdict::wrong_crc, failure_count::add_one, 2, false, false);
    spent_meanwhile(wrong);
    EXPECT_EQ(wrong.j.result, verdict::wrong_crc);
}

TEST(Answers, AnUnknownChallengeTellsNeitherUnitNorRecord)
{
    judged_answer a = judged(verdict::challenge_unknown, failure_count::keep, 0, false, false);
    // Both are set so that there is something to hold back; the unit's serial comes from judged.
    a.named = record_place{12, 5};
    a.index = 5;
    a.facts.challenge_found = false;
    const check_outcome hidden = outcome_of(a);
    EXPECT_FALSE(hidden.unit);
    EXPECT_FALSE(hidden.index);
    // The verdict stays challenge_unknown and only this fact changes, which shows that outcome_of
    // decides by challenge_found whether to tell the unit and the index.
    a.facts.challenge_found = true;
    const check_outcome told = outcome_of(a);
    EXPECT_EQ(told.unit, "SN-1");
    EXPECT_EQ(told.index, 5u);
}

}  // namespace
