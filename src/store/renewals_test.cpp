// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Renewals: the old file answers until the new one has, and never after;
// a renewal cancelled or replaced leaves its file unheard; a unit whose
// new file never arrives answers to the end of its old one.
#include "support/store_fixture.h"

namespace {

issue_refusal refusal_of(store& st, const std::string& serial)
{
    try {
        st.issue(serial, NOW, TTL);
    } catch (const issue_refused& e) {
        return e.reason;
    }
    return issue_refusal::key_in_flight;  // none of a unit's
}

TEST_P(StoreTest, ARenewedUnitAnswersFromItsOldFileUntilTheNewOneHasAndNeverAfter)
{
    const unit_status old = provision("SN-1");
    provision("SN-2");
    for (int i = 0; i < 2; i++) {
        const issued_challenge c = st->issue("SN-1", NOW, TTL);
        ASSERT_EQ(check(c, answer(record(old, *c.index), c)).result, verdict::valid);
    }
    const issued_challenge before = st->issue("SN-1", NOW, TTL);
    const planned_renewal r = renew("SN-1");
    EXPECT_EQ(r.index_base, 3) << "the new file starts where the unit is to be asked next";
    const auto pending = st->unit("SN-1")->pending;
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->records_left, 1024u);
    EXPECT_NE(r.unit_number, old.unit_number);

    // While the renewal is pending, either file answers every challenge.
    const issued_challenge c1 = st->issue("SN-1", NOW, TTL);
    const issued_challenge c2 = st->issue("SN-1", NOW, TTL);
    const issued_challenge c3 = st->issue("SN-1", NOW, TTL);
    const issued_challenge c3b = st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(*c1.index, 3u);
    EXPECT_EQ(check(c1, answer(record(old, *c1.index), c1)).result, verdict::valid);
    const issued_challenge a1 = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(a1, answer(record(old, 700), a1)).result, verdict::valid);
    EXPECT_TRUE(st->unit("SN-1")->pending) << "the old file's answers leave the renewal pending";
    EXPECT_EQ(check(c2, answer(renewed_record(r, *c2.index), c2)).result, verdict::valid);

    // The new file has answered: it is the unit's, and the old one is not.
    const unit_status now = *st->unit("SN-1");
    EXPECT_FALSE(now.pending);
    EXPECT_EQ(now.unit_number, r.unit_number);
    EXPECT_EQ(now.records_left, 1024u - 4) << "four of its records were handed out while pending";
    EXPECT_EQ(check(c3b, answer(renewed_record(r, *c3b.index), c3b)).result, verdict::valid)
        << "asked while pending, answered from the new file once it is current";
    EXPECT_EQ(check(c3, answer(record(old, *c3.index), c3)).result, verdict::wrong_record);
    // Asked before the renewal, answered after the new file: the unit's
    // old number names it no more, and the wrong answer counts on no unit.
    EXPECT_EQ(check(before, answer(record(old, *before.index), before)).result, verdict::wrong_record);
    const issued_challenge a2 = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(a2, answer(record(old, 701), a2)).result, verdict::unknown_record);
    EXPECT_EQ(st->unit("SN-1")->failures, 1u);
    const issued_challenge c4 = st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(check(c4, answer(renewed_record(r, *c4.index), c4)).result, verdict::valid);
    EXPECT_EQ(st->unit("SN-1")->failures, 0u);
    const issued_challenge a3 = st->issue(std::nullopt, NOW, TTL);
    const check_outcome from_new = check(a3, answer(renewed_record(r, 900), a3));
    EXPECT_EQ(from_new.result, verdict::valid);
    EXPECT_EQ(from_new.index, 900u % 1024) << "the index the device read it at";
    EXPECT_EQ(st->unit("SN-2")->failures, 0u);
    EXPECT_EQ(st->audit_trail().back().action, "renewed");
}

TEST_P(StoreTest, ACancelledOrReplacedRenewalLeavesItsFileUnheard)
{
    const unit_status u = provision("SN-1");
    const planned_renewal first = renew("SN-1");
    EXPECT_THROW(renew("SN-1"), admin_error) << "a renewal pending is replaced only when asked to";
    const planned_renewal second = renew("SN-1", 2048, true);
    const issued_challenge c1 = st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(check(c1, answer(renewed_record(first, *c1.index), c1)).result, verdict::wrong_record);
    const issued_challenge a1 = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(a1, answer(renewed_record(first, 5), a1)).result, verdict::unknown_record);
    EXPECT_EQ(st->unit("SN-1")->pending->records, 2048u);

    EXPECT_TRUE(st->cancel_renewal("SN-1"));
    EXPECT_FALSE(st->cancel_renewal("SN-1")) << "cancelled twice";
    const issued_challenge c2 = st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(check(c2, answer(renewed_record(second, *c2.index), c2)).result, verdict::wrong_record);
    const issued_challenge c3 = st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(check(c3, answer(record(u, *c3.index), c3)).result, verdict::valid);
    EXPECT_EQ(st->unit("SN-1")->unit_number, u.unit_number);
    EXPECT_THROW(st->plan_renewals({"SN-9"}, 1024, false), admin_error);
    EXPECT_THROW(st->plan_renewals({"SN-1", "SN-1"}, 1024, false), admin_error);
}

// A renewal is planned (its file laid out from the index the unit is to be
// asked next) and registered after its file is written; a unit asked in
// between has its new file's first records passed over, as handed out,
// so that one index still asks both files; asked past the whole new file,
// the renewal is refused.
TEST_P(StoreTest, AUnitAskedWhileItsNewFileIsWrittenStaysOneIndexAhead)
{
    const unit_status u = provision("SN-1");
    const planned_renewal r = st->plan_renewals({"SN-1"}, 1024, false).at(0);
    const issued_challenge between = st->issue("SN-1", NOW, TTL);
    st->register_renewals({r}, "ops");
    EXPECT_EQ(st->unit("SN-1")->pending->records_left, 1023u);
    const issued_challenge c = st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(*c.index, *between.index + 1);
    EXPECT_EQ(check(between, answer(renewed_record(r, *between.index), between)).result, verdict::wrong_record)
        << "asked before the renewal was registered: the old file's alone";
    EXPECT_EQ(check(c, answer(renewed_record(r, *c.index), c)).result, verdict::valid);
    EXPECT_EQ(st->unit("SN-1")->records_left, 1024u - 2);

    provision("SN-2");
    const planned_renewal late = st->plan_renewals({"SN-2"}, 1024, false).at(0);
    raw()->exec("UPDATE units SET next_index = 1024 WHERE serial = 'SN-2'");
    EXPECT_THROW(st->register_renewals({late}, "ops"), admin_error) << "asked past the whole new file";
    EXPECT_FALSE(st->unit("SN-2")->pending);
    (void)u;
}

// A renewal made late: the old file answers its last records, then the
// challenges go on for the new one alone; made after the old file ran
// out, it brings the unit back.
TEST_P(StoreTest, AUnitWhoseNewFileNeverArrivesAnswersToTheEndOfItsOldFile)
{
    const unit_status u = provision("SN-1");
    raw()->exec("UPDATE units SET next_index = 1022 WHERE serial = 'SN-1'");
    const planned_renewal r = renew("SN-1");
    for (int i = 0; i < 2; i++) {
        const issued_challenge c = st->issue("SN-1", NOW, TTL);
        EXPECT_EQ(check(c, answer(record(u, *c.index), c)).result, verdict::valid) << *c.index;
    }
    const issued_challenge past = st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(*past.index, 1024u);
    EXPECT_EQ(check(past, answer(record(u, *past.index % 1024), past)).result, verdict::wrong_record)
        << "the old file read the index modulo its count: a record handed out before";
    const issued_challenge next = st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(check(next, answer(renewed_record(r, *next.index), next)).result, verdict::valid);
    EXPECT_EQ(st->unit("SN-1")->records_left, 1024u - 4) << "four of its records were handed out while pending";

    const unit_status spent = provision("SN-2");
    raw()->exec("UPDATE units SET next_index = 1024 WHERE serial = 'SN-2'");
    EXPECT_EQ(refusal_of(*st, "SN-2"), issue_refusal::records_used_up);
    const planned_renewal late = renew("SN-2");
    const issued_challenge back = st->issue("SN-2", NOW, TTL);
    EXPECT_EQ(check(back, answer(renewed_record(late, *back.index), back)).result, verdict::valid);
    EXPECT_NE(st->unit("SN-2")->unit_number, spent.unit_number);
}

// An imported unit renewed: its new file is derived, and once it has
// answered, the imported records answer nothing, in either flow.
TEST_P(StoreTest, AnImportedUnitRenewedLeavesItsImportedRecordsBehind)
{
    const byte_string file = make_records(1024, 31);
    const unit_status imported = st->import_unit(f, "OLD-1", file, false, "test");
    const auto from_file = [&](uint32_t i) { return byte_string(file.begin() + i * 10, file.begin() + i * 10 + 10); };
    const planned_renewal r = renew("OLD-1");
    const issued_challenge a1 = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(a1, answer(from_file(5), a1)).result, verdict::valid) << "the imported file, while pending";
    const issued_challenge c = st->issue("OLD-1", NOW, TTL);
    EXPECT_EQ(check(c, answer(renewed_record(r, *c.index), c)).result, verdict::valid);
    const unit_status now = *st->unit("OLD-1");
    EXPECT_FALSE(now.imported);
    EXPECT_EQ(now.unit_number, r.unit_number);
    const issued_challenge a2 = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(a2, answer(from_file(6), a2)).result, verdict::unknown_record);
    const issued_challenge c2 = st->issue("OLD-1", NOW, TTL);
    EXPECT_EQ(check(c2, answer(from_file(*c2.index % 1024), c2)).result, verdict::wrong_record);
    EXPECT_EQ(raw()->exec("SELECT COUNT(*) FROM imported_records").rows[0][0], "0");
    (void)imported;
}

// A renewal is no way around an operator's decision: a retired unit stays
// retired through it, and one provisioned anew loses it.
TEST_P(StoreTest, ARenewalLeavesRetirementAndProvisioningAsTheyWere)
{
    provision("SN-1");
    ASSERT_TRUE(st->retire("SN-1", std::string("scrapped")));
    const planned_renewal r = renew("SN-1");
    EXPECT_EQ(refusal_of(*st, "SN-1"), issue_refusal::unit_retired);
    const issued_challenge a = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(a, answer(renewed_record(r, 9), a)).result, verdict::unit_retired);
    EXPECT_TRUE(st->unit("SN-1")->pending) << "a refused answer makes nothing current";

    provision("SN-2");
    const planned_renewal dropped = renew("SN-2");
    const unit_status anew = provision("SN-2", 1024, true);
    EXPECT_FALSE(anew.pending);
    const issued_challenge c = st->issue("SN-2", NOW, TTL);
    EXPECT_EQ(check(c, answer(renewed_record(dropped, *c.index), c)).result, verdict::wrong_record);
}

// A renewal's file has all its records left until they are handed out:
// a challenge names a record of each file (the unit answers from
// whichever it holds), so each file has one fewer.
TEST_P(StoreTest, ARenewalsRecordsLeftCountWhatWasHandedOut)
{
    provision("SN-1");
    renew("SN-1");
    ASSERT_TRUE(st->unit("SN-1")->pending);
    EXPECT_EQ(st->unit("SN-1")->pending->records_left, 1024u);
    st->issue("SN-1", NOW, TTL);
    const unit_status u = *st->unit("SN-1");
    ASSERT_TRUE(u.pending);
    EXPECT_EQ(u.pending->records_left, 1023u);
    EXPECT_EQ(u.records_left, 1023u);
}

// In the anonymous flow a record of the renewal's file is judged by that
// file's counter, not the old file's: with the old file handed out past
// 700, the new file's record 700 is fresh.
TEST_P(StoreTest, ARenewalsRecordIsJudgedByItsOwnFilesCounter)
{
    provision("SN-1");
    const planned_renewal r = renew("SN-1");
    raw()->exec("UPDATE units SET next_index = 800 WHERE serial = 'SN-1'");
    const issued_challenge c = st->issue(std::nullopt, NOW, TTL);
    EXPECT_EQ(check(c, answer(record(unit_status{.serial = "SN-1", .unit_number = r.unit_number}, 700), c), NOW).result,
              verdict::valid);
}

// Whose challenge it is: the unit it was issued for, while a file it was
// issued under is the unit's (a challenge issued during a renewal names
// both files); none for an anonymous one, or once its files are gone (the
// renewal made current, the unit provisioned anew); nothing for one never
// issued.
TEST_P(StoreTest, AChallengeNamesTheUnitItWasIssuedFor)
{
    using serial = std::optional<std::optional<std::string>>;
    provision("SN-1");
    const issued_challenge before = st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(st->challenge_serial(before.id), serial(std::string("SN-1")));
    const planned_renewal r = renew("SN-1");
    const issued_challenge during = st->issue("SN-1", NOW, TTL);
    const issued_challenge anonymous = st->issue(std::nullopt, NOW, TTL);
    // The renewal's file answers: it is the unit's file from then on.
    const issued_challenge c = st->issue(std::nullopt, NOW, TTL);
    ASSERT_EQ(check(c, answer(record(unit_status{.serial = "SN-1", .unit_number = r.unit_number}, 700), c), NOW).result,
              verdict::valid);
    EXPECT_EQ(st->challenge_serial(during.id), serial(std::string("SN-1")));
    EXPECT_EQ(st->challenge_serial(before.id), serial(std::optional<std::string>())) << "its file is gone";
    EXPECT_EQ(st->challenge_serial(anonymous.id), serial(std::optional<std::string>()));
    EXPECT_EQ(st->challenge_serial(std::string(32, 'a')), serial());
    provision("SN-1", 1024, true);
    EXPECT_EQ(st->challenge_serial(during.id), serial(std::optional<std::string>())) << "the unit's old files are gone";
}

// The device reads an index as a signed 32-bit number: a renewal follows
// on while its new file's last record stands at 2^31 - 1 at most.
TEST_P(StoreTest, ARenewalFollowsOnUpToTheLargestSignedIndex)
{
    provision("SN-1");
    provision("SN-2");
    const int64_t last_fits = int64_t{INT32_MAX} + 1 - 1024;  // records base .. base + 1023 = 2^31 - 1
    raw()->exec("UPDATE units SET index_base = $1 WHERE serial = 'SN-1'", {last_fits});
    raw()->exec("UPDATE units SET index_base = $1 WHERE serial = 'SN-2'", {last_fits + 1});
    EXPECT_EQ(renew("SN-1").index_base + 1024 - 1, int64_t{INT32_MAX});
    EXPECT_THROW(renew("SN-2"), admin_error) << "its last record would stand past 2^31 - 1";
}

}  // namespace
