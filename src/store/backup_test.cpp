// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Copies of a store and the fence after restoring one.
#include "support/store_fixture.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>
#include <thread>

namespace {

const audit_entry FENCE{NOW, "ops", "fence", "all units"};

// Each unit moves on by what the limit allows from the copy's time to now
// (a minute's burst, then a minute's worth for each minute begun), at
// most to its end; every open challenge closes; the copy's time is used
// once.
TEST_P(StoreTest, TheFenceMovesEachUnitPastWhatCouldHaveBeenHandedOut)
{
    provision("SN-1", 1024);
    provision("SN-2", 1024);
    const issued_challenge open = st->issue("SN-1", NOW, TTL);
    const issued_challenge anonymous = st->issue(std::nullopt, NOW, TTL);
    EXPECT_THROW(st->fence(std::nullopt, NOW, 6, FENCE), admin_error) << "no copy's time, no --since";
    EXPECT_THROW(st->fence(NOW + 1, NOW, 6, FENCE), admin_error) << "a copy from the future";

    const struct {
        int64_t since;
        unsigned per_minute;
        uint32_t moved;
    } cases[] = {
        {NOW, 6, 6},                  // no time at all: the burst
        {NOW - 1, 6, 12},             // a minute begun
        {NOW - 60'000, 6, 12},        // a whole one
        {NOW - 60'001, 6, 18},
        {NOW - 3'600'000, 100, 1024}, // more than the unit has: its end
    };
    uint32_t at = 1;  // SN-1 handed out record 0
    for (const auto& c : cases) {
        const fence_outcome out = st->fence(c.since, NOW, c.per_minute, FENCE);
        const uint32_t expected = std::min<uint32_t>(at + c.moved, 1024);
        EXPECT_EQ(out.records, c.moved == 1024 ? 6'100 : c.moved) << c.since;
        EXPECT_EQ(st->unit("SN-1")->next_index, expected) << c.since;
        at = expected;
    }
    EXPECT_EQ(st->unit("SN-2")->next_index, 1024u);
    EXPECT_EQ(check(open, answer(record(*st->unit("SN-1"), 0), open)).result, verdict::challenge_used);
    EXPECT_EQ(check(anonymous, answer(record(*st->unit("SN-2"), 5), anonymous)).result, verdict::challenge_used);
    EXPECT_EQ(st->audit_trail({.action = "fence"}).size(), std::size(cases));
}

// A store restored from a copy and fenced reopens nothing that changed
// after the copy: for each change made since, an answer from both flows,
// forged anew from a file that should no longer answer or replayed as it
// was seen, is refused; unit numbers are not handed out again; a revoked
// token stays out. The copy is the SQLite backup, or on PostgreSQL a copy
// of the database as it stood (as a base backup restored without the
// archive's end would be).
TEST_P(StoreTest, ARestoredCopyReopensNothingChangedSinceIt)
{
    store_options options;
    options.changes = dir.file("fleet.changes");
    st = store::open(url, false, options);
    const unit_status replaced = provision("SN-REPLACED");
    const unit_status to_lock = provision("SN-LOCKED");
    const unit_status used = provision("SN-USED");
    const unit_status to_retire = provision("SN-RETIRED");
    const unit_status to_renew = provision("SN-RENEWED");
    const unit_status cancelling = provision("SN-CANCELLED");
    const planned_renewal renewal = renew("SN-RENEWED");
    const planned_renewal cancelled = renew("SN-CANCELLED");
    const unit_status renewing_later = provision("SN-PENDING");
    st->add_token({"tok-partner", "partner", "check", "hash", std::nullopt, 0}, clock_ms());
    st->add_token({"tok-short", "short", "check", "hash", std::nullopt, 0}, clock_ms());

    // The copy.
    const int64_t copied_at = clock_ms();
    const bool sqlite = GetParam().engine == sql_engine::sqlite;
    const store_copy copy = copy_store("copy", options);

    // What happens after it: a unit provisioned (its number handed out), a
    // unit's file replaced, a unit locked by wrong answers, a unit retired,
    // a token revoked, answers taken in both flows.
    const unit_status added = provision("SN-ADDED");
    const unit_status replacement = provision("SN-REPLACED", 1024, true);
    ASSERT_NE(replacement.unit_number, replaced.unit_number);
    for (int i = 0; i < 5; i++) {
        const issued_challenge c = st->issue("SN-LOCKED", clock_ms(), TTL);
        check(c, answer(record(to_lock, *c.index), c, false), clock_ms());
    }
    ASSERT_TRUE(st->unit("SN-LOCKED")->locked);
    ASSERT_TRUE(st->retire("SN-RETIRED", std::string("stolen")));
    {
        const issued_challenge c = st->issue("SN-RENEWED", clock_ms(), TTL);
        ASSERT_EQ(check(c, answer(renewed_record(renewal, *c.index), c), clock_ms()).result, verdict::valid);
        ASSERT_EQ(st->unit("SN-RENEWED")->unit_number, renewal.unit_number);
    }
    ASSERT_TRUE(st->cancel_renewal("SN-CANCELLED"));
    const planned_renewal pending = renew("SN-PENDING");
    const fleet rotated(byte_string(FLEET_KEY_SIZE, 0x33));
    ASSERT_EQ(st->add_generation(rotated), 2u);
    ASSERT_EQ(st->compromise_generation(1, NOW + 3'600'000'000), 7);
    ASSERT_TRUE(st->revoke_token("partner"));
    const int64_t ended = clock_ms() - 1000;
    ASSERT_TRUE(st->set_token_expiry("short", ended));
    struct seen {
        issued_challenge challenge;
        f1_answer_fields answer;
        uint32_t index;
    };
    std::vector<seen> taken;
    for (const bool identified : {true, false}) {
        const issued_challenge c = st->issue(identified ? std::optional<std::string>("SN-USED") : std::nullopt,
                                             clock_ms(), TTL);
        const uint32_t index = identified ? *c.index : 3;
        const f1_answer_fields a = answer(record(used, index), c);
        ASSERT_EQ(check(c, a, clock_ms()).result, verdict::valid);
        taken.push_back({c, a, index});
    }

    // The restore: the copy in the store's place, then the fence.
    restore_copy(copy, options);
    ASSERT_FALSE(st->unit("SN-ADDED")) << "the copy holds what came after it";
    const fence_outcome out = st->fence(sqlite ? std::nullopt : std::optional(copied_at), clock_ms(), 6, FENCE,
                                        journal::read(options.changes));
    EXPECT_GE(out.replayed, 5);

    // Each answer that must be refused now, in each flow: forged anew from
    // what should no longer answer, or replayed as it was seen.
    const auto refused = [&](const char* what, const std::optional<std::string>& serial, const unit_status& from,
                             uint32_t index) {
        const issued_challenge c = st->issue(serial, clock_ms(), TTL);
        const check_outcome o = check(c, answer(record(from, serial ? *c.index : index), c), clock_ms());
        EXPECT_NE(verdict_name(o.result), std::string("valid")) << what << (serial ? ", identified" : ", anonymous");
    };
    refused("the replaced file", "SN-REPLACED", replaced, 0);
    refused("the replaced file", std::nullopt, replaced, 900);
    refused("the locked unit's file", std::nullopt, to_lock, 900);
    EXPECT_THROW(st->issue("SN-LOCKED", clock_ms(), TTL), issue_refused) << "the locked unit";
    refused("the retired unit's file", std::nullopt, to_retire, 900);
    EXPECT_THROW(st->issue("SN-RETIRED", clock_ms(), TTL), issue_refused) << "the retired unit";
    EXPECT_EQ(st->unit("SN-RETIRED")->retired_reason, "stolen");
    for (const seen& s : taken) {
        EXPECT_NE(verdict_name(check(s.challenge, s.answer, clock_ms()).result), std::string("valid")) << "replayed, index " << s.index;
        const issued_challenge c = st->issue(std::nullopt, clock_ms(), TTL);
        EXPECT_NE(verdict_name(check(c, answer(record(used, s.index), c), clock_ms()).result), std::string("valid"))
            << "forged anew from a record taken since, index " << s.index;
    }
    refused("the file a renewal replaced", "SN-RENEWED", to_renew, 0);
    refused("the file a renewal replaced", std::nullopt, to_renew, 900);
    {
        const issued_challenge c = st->issue("SN-CANCELLED", clock_ms(), TTL);
        EXPECT_EQ(check(c, answer(renewed_record(cancelled, *c.index), c), clock_ms()).result, verdict::wrong_record)
            << "the cancelled renewal's file";
    }
    EXPECT_FALSE(st->token("tok-partner")) << "the revoked token";
    const std::vector<key_generation_row> gens = st->generations();
    ASSERT_EQ(gens.size(), 2u) << "the generation added since";
    EXPECT_TRUE(gens[1].current);
    EXPECT_EQ(gens[0].compromised_from_ms, NOW + 3'600'000'000) << "the generation marked compromised since";
    EXPECT_EQ(st->token("tok-short")->expires_at_ms, ended) << "the token given an end";

    // What came after the copy and was not withdrawn stands: the added
    // unit and the replacement answer, and no unit number comes twice.
    for (const unit_status& u : {added, replacement}) {
        const auto now = st->unit(u.serial);
        ASSERT_TRUE(now) << u.serial;
        EXPECT_EQ(now->unit_number, u.unit_number) << u.serial;
        const issued_challenge c = st->issue(u.serial, clock_ms(), TTL);
        EXPECT_EQ(check(c, answer(record(u, *c.index), c), clock_ms()).result, verdict::valid) << u.serial;
    }
    for (const planned_renewal& r : {renewal, pending}) {
        const issued_challenge c = st->issue(r.serial, clock_ms(), TTL);
        EXPECT_EQ(check(c, answer(renewed_record(r, *c.index), c), clock_ms()).result, verdict::valid) << r.serial;
        EXPECT_EQ(st->unit(r.serial)->unit_number, r.unit_number) << r.serial;
    }
    const unit_status next = provision("SN-NEXT");
    for (const unit_status& u : {replaced, to_lock, used, added, replacement}) {
        EXPECT_NE(next.unit_number, u.unit_number) << "the number of " << u.serial << " again";
    }
    for (const planned_renewal& r : {renewal, cancelled, pending}) {
        EXPECT_NE(next.unit_number, r.unit_number) << "the number of a renewal of " << r.serial << " again";
    }
    (void)cancelling;
    (void)renewing_later;
}

// Without its changes file a fence cannot know which unit numbers went
// out after the copy: it passes over more than any fleet hands out
// between a copy and its restore, and never past the last.
TEST_P(StoreTest, AFenceWithoutTheChangesFilePassesUnitNumbersOver)
{
    provision("SN-1");
    st->fence(NOW - 1, NOW, 6, FENCE, {}, false);
    EXPECT_EQ(provision("SN-2").unit_number, 1u) << "with the changes file, numbers go on where they were";
    st->fence(NOW - 1, NOW, 6, FENCE, {}, true);
    EXPECT_EQ(provision("SN-3").unit_number, 2 + backup::UNIT_NUMBERS_PAST_A_LOST_FILE);
    raw()->exec("UPDATE fleet SET next_unit_number = $1", {static_cast<int64_t>(UNIT_NUMBER_LIMIT - 5)});
    st->fence(NOW - 1, NOW, 6, FENCE, {}, true);
    EXPECT_THROW(provision("SN-4"), admin_error) << "every number used";
}

TEST(StoreBackup, ACopyTakenWhileAnotherProcessWritesIsWholeAndKnowsItsTime)
{
    temp_dir dir;
    const std::string url = "sqlite:" + dir.file("fleet.db");
    const fleet f(FLEET_KEY);
    {
        auto st = store::open(url, true);
        st->bind_fleet(f, true);
        st->register_unit("SN-1", st->reserve_unit_number("SN-1", false), 419'430, false);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> issued{0};
    std::thread writer([&] {
        auto st = store::open(url, false);
        while (!stop) {
            st->issue(issued % 2 == 0 ? std::optional<std::string>("SN-1") : std::nullopt, clock_ms(), TTL);
            issued++;
        }
    });
    while (issued < 50) {
        std::this_thread::yield();
    }
    const int64_t before = clock_ms();
    store::backup(url, dir.file("copy.db"));
    const int64_t after = clock_ms();
    stop = true;
    writer.join();

    auto copy = open_sqlite(dir.file("copy.db"), false);
    EXPECT_EQ(copy->exec("PRAGMA integrity_check").rows.at(0).at(0), "ok");
    // One moment's state: the counter and the identified challenges agree.
    const int64_t handed_out = as_int(copy->exec("SELECT next_index FROM units").rows.at(0).at(0));
    EXPECT_EQ(as_int(copy->exec("SELECT COUNT(*) FROM challenges WHERE unit_number IS NOT NULL").rows.at(0).at(0)),
              handed_out);
    EXPECT_GT(handed_out, 0);
    const int64_t taken = as_int(copy->exec("SELECT taken_at FROM restore_point").rows.at(0).at(0));
    EXPECT_GE(taken, before);
    EXPECT_LE(taken, after);
    EXPECT_EQ(std::filesystem::status(dir.file("copy.db")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    EXPECT_THROW(store::backup(url, dir.file("copy.db")), admin_error) << "over an existing file";
    EXPECT_THROW(store::backup(shared_postgres().new_database(), dir.file("pg.db")), admin_error);
    EXPECT_FALSE(std::filesystem::exists(dir.file("pg.db")));
}

// A copy taken after a unit changed once, restored after it changed
// again: the replay never takes it back. Each case names what the copy
// had before and what came after; in every one the records that answered
// before the restore stay refused and the unit's file still answers.
TEST_P(StoreTest, TheReplayNeverTakesAUnitBack)
{
    const bool sqlite = GetParam().engine == sql_engine::sqlite;
    const struct {
        const char* name;
        std::function<void()> before_copy;
        std::function<void()> after_copy;
    } cases[] = {
        {"provisioned anew before the copy", [this] { provision("SN-1", 1024, true); }, {}},
        {"a renewal made current before the copy",
         [this] {
             const planned_renewal r = renew("SN-1");
             const issued_challenge c = st->issue("SN-1", clock_ms(), TTL);
             ASSERT_EQ(st->check(f, c.id, answer(renewed_record(r, *c.index), c), clock_ms(), 5).result,
                       verdict::valid);
         },
         {}},
        {"renewed, then replaced, after the copy", {},
         [this] {
             renew("SN-1");
             renew("SN-1", 1024, true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        st.reset();
        for (const char* end : {"", "-wal", "-shm"}) {
            std::filesystem::remove(dir.file("fleet.db") + end);
        }
        SetUp();
        store_options options;
        options.changes = dir.file(std::string("changes-") + std::to_string(&c - cases));
        st = store::open(url, false, options);
        st->record_unit_limit("v", 6);
        provision("SN-1");
        if (c.before_copy) {
            c.before_copy();
        }
        // Answers from the unit's file, as the unit holds it now.
        const auto answer_now = [&](const issued_challenge& ch) {
            const unit_status u = *st->unit("SN-1");
            const int64_t k = ((int64_t{*ch.index} - u.index_base) % u.records + u.records) % u.records;
            return answer(record(u, static_cast<uint32_t>(k)), ch);
        };
        std::vector<uint32_t> valid_before;
        for (int i = 0; i < 6; i++) {
            const issued_challenge ch = st->issue("SN-1", clock_ms(), TTL, {60, "", 0, 0});
            ASSERT_EQ(check(ch, answer_now(ch), clock_ms()).result, verdict::valid);
            valid_before.push_back(*ch.index);
        }
        const int64_t taken = clock_ms();
        const store_copy copy = copy_store("c" + std::to_string(&c - cases), options);
        if (c.after_copy) {
            c.after_copy();
        }
        restore_copy(copy, options);
        const unit_status copied = *st->unit("SN-1");
        st->fence(sqlite ? std::nullopt : std::optional(taken), clock_ms(), std::nullopt, FENCE,
                  journal::read(options.changes));
        EXPECT_GE(st->unit("SN-1")->unit_number, copied.unit_number) << "the unit went back to an older file";
        EXPECT_GE(st->unit("SN-1")->next_index, copied.next_index) << "its counter went back";
        // Whatever file it holds now answers from a record no answer named.
        const issued_challenge ch = st->issue("SN-1", clock_ms(), TTL);
        EXPECT_EQ(std::count(valid_before.begin(), valid_before.end(), *ch.index), 0)
            << "record " << *ch.index << " handed out again";
        if (!c.after_copy) {
            EXPECT_EQ(check(ch, answer_now(ch), clock_ms()).result, verdict::valid);
        }
    }
}

// The fence counts with the highest limit any verifier recorded, in the
// copy or since; with none recorded it asks for one; its audit line says
// which it used. Each change it replays brings its audit line back.
TEST_P(StoreTest, TheFenceCountsWithTheVerifiersLimitAndBringsBackTheTrail)
{
    provision("SN-1");
    EXPECT_THROW(st->fence(NOW - 1, NOW, std::nullopt, FENCE), admin_error) << "no limit known";
    store_options options;
    options.changes = dir.file("fleet.changes");
    st = store::open(url, false, options);
    st->record_unit_limit("verifier-a", 6);
    st->record_unit_limit("verifier-b", 4);
    const uint64_t copy = st->changes_counted();
    st->record_unit_limit("verifier-b", 25);  // raised by a reload after the copy
    st->record_unit_limit("verifier-b", 5);   // and lowered again
    st->add_token({"tok-1", "partner", "check", "hash", std::nullopt, 0}, clock_ms(),
                  audit_entry{clock_ms(), "keyresp-admin:alice", "token", "partner (check)"});
    std::vector<journal_entry> since;
    for (const journal_entry& e : journal::read(options.changes)) {
        if (e.seq > copy) {
            since.push_back(e);
        }
    }
    // The copy: what the store held then.
    ASSERT_TRUE(st->revoke_token("partner"));
    raw()->exec("DELETE FROM unit_limits WHERE verifier = 'verifier-b'");
    raw()->exec("INSERT INTO unit_limits (verifier, per_minute, at) VALUES ('verifier-b', 4, 0)");
    raw()->exec("DELETE FROM audit");
    raw()->exec("UPDATE changes_counted SET last = $1", {static_cast<int64_t>(copy)});

    const fence_outcome out = st->fence(NOW - 1, NOW, 3, FENCE, since);
    EXPECT_EQ(out.per_minute, 25u) << "the highest in force since the copy";
    EXPECT_NE(out.per_minute_from.find("since the copy"), std::string::npos) << out.per_minute_from;
    EXPECT_EQ(out.records, 50u);
    EXPECT_EQ(st->fence(NOW - 1, NOW, 40, FENCE, since).per_minute, 40u) << "an operator's value may only raise it";
    const std::vector<audit_entry> trail = st->audit_trail();
    ASSERT_GE(trail.size(), 3u);
    EXPECT_EQ(trail[0].who, "keyresp-admin:alice");
    EXPECT_EQ(trail[0].action, "token");
    EXPECT_EQ(trail[0].subject, "partner (check) (replayed by the fence)");
    EXPECT_NE(trail[1].subject.find("25 challenges a unit a minute"), std::string::npos) << trail[1].subject;
    EXPECT_EQ(std::count_if(trail.begin(), trail.end(), [](const audit_entry& a) { return a.action == "token"; }), 1)
        << "a second fence replays nothing again";
    EXPECT_TRUE(st->token("tok-1"));
    EXPECT_EQ(st->fence(NOW - 1, NOW, std::nullopt, FENCE, {}).per_minute, 6u)
        << "the highest of the verifiers' own, not the first";
}

// Lines written before changes were counted carry no number: a copy from
// then replays those from an hour before its time, in the order of their
// times, which the clocks of several hosts may give wrong (here: every
// change since the copy in reverse, the last a second before the copy's
// time). Whatever that order, the store ends as it was before the
// restore, and the same lines replayed again change nothing.
TEST_P(StoreTest, LinesFromBeforeTheCountReplayInWhateverOrderTheirClocksGive)
{
    store_options options;
    options.changes = dir.file("fleet.changes");
    st = store::open(url, false, options);
    st->record_unit_limit("v", 6);
    for (const char* serial : {"SN-1", "SN-2", "SN-3"}) {
        provision(serial);
    }
    for (int i = 0; i < 5; i++) {
        const issued_challenge c = st->issue("SN-3", clock_ms(), TTL);
        check(c, answer(record(*st->unit("SN-3"), *c.index), c, false), clock_ms());
    }
    ASSERT_TRUE(st->unit("SN-3")->locked);
    st->add_token({"tok-a", "ops", "check", "hash", std::nullopt, 0}, clock_ms() - 5);
    ASSERT_TRUE(st->revoke_token("ops"));
    st->add_token({"tok-b", "ops", "check", "hash", std::nullopt, 0}, clock_ms() + 5);  // the name used again
    const uint64_t copied = st->changes_counted();
    const int64_t taken = clock_ms();
    const store_copy copy = copy_store("copy", options);
    provision("SN-1", 1024, true);
    renew("SN-1");
    renew("SN-2");
    ASSERT_TRUE(st->cancel_renewal("SN-2"));
    provision("SN-4");
    const auto state = [&] {
        std::vector<std::string> out;
        for (const char* serial : {"SN-1", "SN-2", "SN-3", "SN-4"}) {
            const std::optional<unit_status> u = st->unit(serial);
            out.push_back(!u ? std::string(serial) + " missing"
                             : std::string(serial) + " " + std::to_string(u->unit_number) + " pending " +
                                   (u->pending ? std::to_string(u->pending->unit_number) : "none") +
                                   (u->locked ? " locked" : ""));
        }
        for (const char* id : {"tok-a", "tok-b"}) {
            out.push_back(std::string(id) + (st->token(id) ? " kept" : " gone"));
        }
        return out;
    };
    const std::vector<std::string> before_restore = state();

    // The lines as the release before the count wrote them: no number, a
    // revocation by name alone.
    std::vector<journal_entry> lines = journal::read(options.changes);
    std::vector<size_t> since;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].seq > copied) {
            since.push_back(i);
        }
        lines[i].seq = 0;
        if (lines[i].change == journal_change::token_revoked) {
            lines[i].token.id.clear();
        }
    }
    ASSERT_GE(since.size(), 5u);
    for (size_t k = 0; k < since.size(); k++) {
        lines[since[k]].at_ms = taken - 1000 + 10 * static_cast<int64_t>(since.size() - 1 - k);
    }
    restore_copy(copy, options);
    // A copy from before the count: the count began when it was restored.
    raw()->exec("UPDATE changes_counted SET last = 0, started_at = $1", {taken + 1});
    st->fence(taken, clock_ms(), std::nullopt, FENCE, lines);
    EXPECT_EQ(state(), before_restore);
    EXPECT_EQ(st->fence(taken, clock_ms(), std::nullopt, FENCE, lines).replayed, 0)
        << "a line replayed again changed the store";
    EXPECT_EQ(state(), before_restore);
}

// A renewal pending at the copy, its unit's own file used up so that
// only the renewal's counter moved, made current after the copy: the
// replay makes it current with its own counter, not one worked out from
// the old file's, and nothing handed out before the restore is named
// again.
TEST_P(StoreTest, ARenewalMadeCurrentSinceTheCopyKeepsItsOwnCounter)
{
    store_options options;
    options.changes = dir.file("fleet.changes");
    st = store::open(url, false, options);
    st->record_unit_limit("v", 6);
    provision("SN-1");
    raw()->exec("UPDATE units SET next_index = records - 8");  // a unit that has answered for years
    const planned_renewal r = renew("SN-1");
    for (int i = 0; i < 48; i++) {
        st->issue("SN-1", clock_ms(), TTL);  // asked, never answered
    }
    ASSERT_EQ(st->unit("SN-1")->records_left, 0u);
    ASSERT_EQ(st->unit("SN-1")->pending->next_index, 48u);
    const int64_t taken = clock_ms();
    const store_copy copy = copy_store("copy", options);
    std::vector<uint32_t> since;
    for (int i = 0; i < 3; i++) {
        const issued_challenge c = st->issue("SN-1", clock_ms(), TTL);
        ASSERT_EQ(check(c, answer(renewed_record(r, *c.index), c), clock_ms()).result, verdict::valid);
        since.push_back(*c.index);
    }
    ASSERT_EQ(st->unit("SN-1")->unit_number, r.unit_number);
    restore_copy(copy, options);
    st->fence(taken, clock_ms(), std::nullopt, FENCE, journal::read(options.changes));
    const unit_status u = *st->unit("SN-1");
    ASSERT_EQ(u.unit_number, r.unit_number);
    EXPECT_GE(u.next_index, 51u) << "the renewal's counter went back";
    const issued_challenge c = st->issue("SN-1", clock_ms(), TTL);
    EXPECT_GT(*c.index, since.back()) << "record " << *c.index << " handed out again";
    EXPECT_EQ(check(c, answer(renewed_record(r, *c.index), c), clock_ms()).result, verdict::valid);
}

}  // namespace
