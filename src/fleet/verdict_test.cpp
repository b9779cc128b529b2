// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "fleet/verdict.h"

#include <gtest/gtest.h>

namespace {

// Runs judge() over a table of facts and compares the whole judgement: the verdict, whether the
// challenge is used, whether the record is spent, and what happens to the failure count. The rows
// start from an answer that passes, anonymous from found() or identified from identified(), and
// overturn none, one or two facts. Where two are overturned, the expected verdict shows which rule
// comes first. A second test takes the verdict names to their values and back.
check_facts found()
{
    check_facts f;
    f.challenge_found = true;
    f.record_known = true;
    f.crc_holds = true;
    return f;
}

// Builds on found(), so the challenge, record and CRC hold here too. Because record_spent_before
// is set, the valid row made from this shows that an earlier spending does not refuse the record
// in the identified flow.
check_facts identified()
{
    check_facts f = found();
    f.identified = true;
    f.record_expected = true;
    f.record_spent_before = true;  // handed out with the challenge: below the counter
    return f;
}

TEST(Verdict, RulesInOrder)
{
    const auto with = [](check_facts f, auto change) {
        change(f);
        return f;
    };
    const struct {
        const char* what;
        check_facts facts;
        verdict result;
        bool use;
        bool spend;
        failure_count failures;
    } cases[] = {
        {"anonymous, fresh record", found(), verdict::valid, true, true, failure_count::reset},
        {"identified, its record", identified(), verdict::valid, true, true, failure_count::reset},
        {"no such challenge: the record is spent all the same",
         with(found(), [](check_facts& f) { f.challenge_found = false; }), verdict::challenge_unknown, false, true,
         failure_count::keep},
        {"no such challenge, no such record", with(found(), [](check_facts& f) {
             f.challenge_found = false;
             f.record_known = false;
         }),
         verdict::challenge_unknown, false, false, failure_count::keep},
        {"used: the record is spent all the same", with(found(), [](check_facts& f) { f.challenge_used = true; }),
         verdict::challenge_used, false, true, failure_count::keep},
        {"expired", with(found(), [](check_facts& f) { f.challenge_expired = true; }), verdict::challenge_expired,
         true, true, failure_count::keep},
        {"expired and locked", with(identified(), [](check_facts& f) {
             f.challenge_expired = true;
             f.unit_locked = true;
         }),
         verdict::challenge_expired, true, true, failure_count::keep},
        {"anonymous, unknown record", with(found(), [](check_facts& f) {
             f.record_known = false;
             f.crc_holds = false;
         }),
         verdict::unknown_record, true, false, failure_count::keep},
        {"anonymous, locked unit", with(found(), [](check_facts& f) { f.unit_locked = true; }), verdict::unit_locked,
         true, true, failure_count::keep},
        {"identified, locked before a wrong record",
         with(identified(), [](check_facts& f) {
             f.unit_locked = true;
             f.record_expected = false;
         }),
         verdict::unit_locked, true, true, failure_count::keep},
        {"retired and locked, a wrong record", with(identified(), [](check_facts& f) {
             f.unit_retired = true;
             f.unit_locked = true;
             f.record_expected = false;
         }),
         verdict::unit_retired, true, true, failure_count::keep},
        {"anonymous, retired", with(found(), [](check_facts& f) { f.unit_retired = true; }), verdict::unit_retired,
         true, true, failure_count::keep},
        {"a compromised generation, the right record", with(identified(), [](check_facts& f) {
             f.record_compromised = true;
         }),
         verdict::generation_compromised, true, true, failure_count::keep},
        {"anonymous, a compromised generation, locked", with(found(), [](check_facts& f) {
             f.record_compromised = true;
             f.unit_locked = true;
         }),
         verdict::generation_compromised, true, true, failure_count::keep},
        {"retired, a compromised generation", with(found(), [](check_facts& f) {
             f.record_compromised = true;
             f.unit_retired = true;
         }),
         verdict::unit_retired, true, true, failure_count::keep},
        {"expired and retired", with(identified(), [](check_facts& f) {
             f.challenge_expired = true;
             f.unit_retired = true;
         }),
         verdict::challenge_expired, true, true, failure_count::keep},
        {"identified, another record", with(identified(), [](check_facts& f) { f.record_expected = false; }),
         verdict::wrong_record, true, true, failure_count::add_one},
        {"identified, an unknown record", with(identified(), [](check_facts& f) {
             f.record_expected = false;
             f.record_known = false;
         }),
         verdict::wrong_record, true, false, failure_count::add_one},
        {"anonymous, answered before", with(found(), [](check_facts& f) { f.record_spent_before = true; }),
         verdict::record_spent, true, true, failure_count::keep},
        {"anonymous, answered before with a wrong crc", with(found(), [](check_facts& f) {
             f.record_spent_before = true;
             f.crc_holds = false;
         }),
         verdict::record_spent, true, true, failure_count::keep},
        {"anonymous, wrong crc", with(found(), [](check_facts& f) { f.crc_holds = false; }), verdict::wrong_crc, true,
         true, failure_count::add_one},
        {"identified, wrong crc", with(identified(), [](check_facts& f) { f.crc_holds = false; }),
         verdict::wrong_crc, true, true, failure_count::add_one},
    };
    for (const auto& c : cases) {
        const judgement j = judge(c.facts);
        EXPECT_EQ(j.result, c.result) << c.what << ": " << verdict_name(j.result);
        EXPECT_EQ(j.use_challenge, c.use) << c.what;
        EXPECT_EQ(j.spend_record, c.spend) << c.what;
        EXPECT_EQ(j.failures, c.failures) << c.what;
    }
}

TEST(Verdict, NamesAreTheWireNames)
{
    for (const char* name : {"valid", "wrong_crc", "wrong_record", "record_spent", "unknown_record", "unit_locked",
                             "challenge_unknown", "challenge_expired", "challenge_used", "unit_retired",
                             "generation_compromised"}) {
        const auto v = verdict_from_name(name);
        ASSERT_TRUE(v) << name;
        EXPECT_STREQ(verdict_name(*v), name);
    }
    EXPECT_FALSE(verdict_from_name("VALID"));
    for (size_t v = 0; v < VERDICTS; v++) {
        EXPECT_STRNE(verdict_name(static_cast<verdict>(v)), "?") << v;
    }
}

}  // namespace
