// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The changes file: each change as a line and back, a file that a crash
// cut short, and a store that cannot write its changes down makes none.
#include "store/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "support/store_fixture.h"

namespace {

// Fills each field with a value other than its default, also those the change does not use, so
// that the test sees both a field lost and a field written where it does not belong.
journal_entry entry(journal_change c)
{
    journal_entry e;
    e.at_ms = NOW;
    e.change = c;
    // The quotes, here and in the fields below, must be escaped on the line and come back
    // unescaped.
    e.serial = "SN-\"1\"";
    // 35,184,372,088,831, far above 32 bits: a number cut to 32 bits on the way would not compare
    // equal.
    e.unit_number = (uint64_t{1} << 45) - 1;
    e.records = 419'430;
    // The expiry comes before the creation time. They differ by 10 ms, so the two swapped would
    // show.
    e.token = {"id-1", "partner", "check", "ab12", NOW + 5, NOW - 5, "SN-1,SN-\"2\""};
    e.reason = "stolen from \"van 7\"";
    e.index_base = 2'147'000'000;
    e.generation = 3;
    e.from_ms = NOW + 7;
    e.per_minute = 12;
    e.seq = 41;
    e.audit = audit_entry{NOW - 1, "keyresp-admin:alice", "provision", "SN-\"1\""};
    return e;
}

TEST(Journal, EveryChangeComesBackAsItWasWritten)
{
    const struct {
        // Each flag says that the line carries the field. `base` and `generation` are false where
        // a row leaves them out.
        journal_change change;
        bool serial, number, records, token, expires, base = false, generation = false;
    } cases[] = {
        {journal_change::reserved, false, true, false, false, false},
        {journal_change::unit, true, true, true, false, false, false, true},
        {journal_change::imported, true, true, true, false, false, false, true},
        {journal_change::locked, false, true, false, false, false},
        {journal_change::unlocked, true, false, false, false, false},
        {journal_change::token_added, false, false, false, true, true},
        {journal_change::token_revoked, false, false, false, false, false},
        {journal_change::token_expires, false, false, false, false, true},
        {journal_change::retired, true, false, false, false, false},
        {journal_change::returned, true, false, false, false, false},
        {journal_change::renewal, true, true, true, false, false, true, true},
        {journal_change::renewal_cancelled, true, true, false, false, false},
        {journal_change::renewed, true, true, true, false, false, true, true},
        {journal_change::generation, false, false, false, false, false, false, true},
        {journal_change::generation_retired, false, false, false, false, false, false, true},
        {journal_change::generation_compromised, false, false, false, false, false, false, true},
        {journal_change::limits, true, false, false, false, false},
        {journal_change::fenced, false, false, true, false, false},
    };
    for (const auto& c : cases) {
        const journal_entry e = entry(c.change);
        const std::string line = journal::line(e);
        SCOPED_TRACE(line);
        // The file holds one entry a line, so a line end inside the text would break it in two.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const auto back = journal::parse(line);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->at_ms, e.at_ms);
        EXPECT_EQ(back->change, e.change);
        // A field the change does not use must come back at its default, although entry() had set
        // it.
        EXPECT_EQ(back->serial, c.serial ? e.serial : "");
        EXPECT_EQ(back->unit_number, c.number ? e.unit_number : 0);
        EXPECT_EQ(back->records, c.records ? e.records : 0);
        EXPECT_EQ(back->index_base, c.base ? e.index_base : 0);
        EXPECT_EQ(back->generation, c.generation ? e.generation : 0);
        EXPECT_EQ(back->from_ms, c.change == journal_change::generation_compromised ? e.from_ms : 0);
        // Relies on the three token changes standing next to each other in the enum: a change put
        // between them would count as one that names a token.
        const bool named = c.change >= journal_change::token_added && c.change <= journal_change::token_expires;
        EXPECT_EQ(back->token.id, named ? e.token.id : "");
        EXPECT_EQ(back->seq, e.seq);
        const bool counted = c.change == journal_change::limits || c.change == journal_change::fenced;
        // Only a limit and a fence carry the rate; elsewhere the 12 from entry() must not reach
        // the line.
        EXPECT_EQ(back->per_minute, counted ? e.per_minute : 0);
        ASSERT_TRUE(back->audit);
        EXPECT_EQ(back->audit->at_ms, e.audit->at_ms);
        EXPECT_EQ(back->audit->who, e.audit->who);
        EXPECT_EQ(back->audit->action, e.audit->action);
        EXPECT_EQ(back->audit->subject, e.audit->subject);
        EXPECT_EQ(back->token.secret_hash, c.token ? e.token.secret_hash : "");
        EXPECT_EQ(back->token.created_at_ms, c.token ? e.token.created_at_ms : 0);
        // A revocation names the token without its expiry, so nothing comes back there even though
        // entry() sets one.
        EXPECT_EQ(back->token.expires_at_ms, c.expires ? e.token.expires_at_ms : std::nullopt);
        EXPECT_EQ(back->token.serials, c.token ? e.token.serials : "") << "a scoped token would come back unscoped";
        EXPECT_EQ(back->token.name, named ? e.token.name : "");
        const bool reasoned = c.change == journal_change::retired || c.change == journal_change::generation;
        EXPECT_EQ(back->reason, reasoned ? e.reason : "");  // a generation's key id stands there
    }
    // In turn: no JSON, no fields, no object, no change, an unknown change, a time as text, a
    // negative unit number, a number for a serial, a negative count, and an audit line with a
    // number for its action and no subject.
    for (const char* bad : {"", "{}", "[]", "{\"at\":1}", "{\"at\":1,\"change\":\"renamed\"}",
                            "{\"at\":\"1\",\"change\":\"locked\"}", "{\"at\":1,\"change\":\"locked\",\"unit_number\":-1}",
                            "{\"at\":1,\"change\":\"unit\",\"serial\":7}",
                            "{\"at\":1,\"change\":\"locked\",\"seq\":-2}",
                            "{\"at\":1,\"change\":\"locked\",\"audit\":{\"at\":1,\"who\":\"a\",\"action\":2}}"}) {
        EXPECT_FALSE(journal::parse(bad)) << bad;
    }
}

TEST(Journal, AFileCutShortByACrashKeepsEveryWholeLine)
{
    temp_dir dir;
    const std::string path = dir.file("changes");
    // Two entries in one call make two lines, and the call also makes the file, whose mode is
    // tested next.
    journal::append(path, {entry(journal_change::reserved), entry(journal_change::locked)});
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Used only for its first characters, as the torn pieces; no whole line of this change reaches
    // the file, so none may be read back.
    const std::string whole = journal::line(entry(journal_change::unit));
    {
        // A write cut in the middle, then another process's line after it,
        // then a write cut at the end.
        std::ofstream(path, std::ios::app) << whole.substr(0, 20) << journal::line(entry(journal_change::unlocked))
                                           << "\n"
                                           << whole.substr(0, 30);
    }
    const std::vector<journal_entry> read = journal::read(path);
    // Two lines from the append and the unlock. The 20 characters in front of the unlock are cut
    // off, and the last 30 characters have no line end and are skipped.
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].change, journal_change::reserved);
    EXPECT_EQ(read[1].change, journal_change::locked);
    EXPECT_EQ(read[2].change, journal_change::unlocked);

    std::ofstream(path, std::ios::app) << "not a change\n";
    try {
        journal::read(path);
        ADD_FAILURE() << "a line that is no change was taken";
    } catch (const admin_error& e) {
        EXPECT_NE(e.message.find("line 4"), std::string::npos) << e.message;
    }
    // A missing file is an error and not an empty list, since an empty list would say that no
    // changes were made.
    EXPECT_THROW(journal::read(dir.file("missing")), admin_error);
}

// The change's line is written before the change commits: a store whose
// changes file cannot be written refuses the change and stays as it was.
TEST_P(StoreTest, AChangeThatCannotBeWrittenDownIsNotMade)
{
    provision("SN-1");
    st->add_token({"tok-1", "partner", "check", "hash", std::nullopt, 0}, NOW);
    // Five wrong answers lock the unit while the store can still be changed, so that there is
    // something to unlock below.
    for (int i = 0; i < 5; i++) {
        const issued_challenge c = st->issue("SN-1", NOW, TTL);
        check(c, answer(record(*st->unit("SN-1"), *c.index), c, false));
    }
    ASSERT_TRUE(st->unit("SN-1")->locked);
    provision("SN-2");
    store_options options;
    // The folder does not exist, so opening the file fails and so does making it: each change that
    // needs a line ends in "cannot be opened".
    options.changes = dir.file("no-such-folder/changes");
    st = store::open(url, false, options);

    // Tests the message as well as the fault, so that a change refused for some other reason does
    // not pass.
    const auto refused = [](const char* what, const std::function<void()>& change) {
        try {
            change();
            ADD_FAILURE() << what << " was made";
        } catch (const store_error& e) {
            EXPECT_EQ(e.fault, store_fault::failed) << what;
            EXPECT_NE(e.message.find("changes file"), std::string::npos) << e.message;
        }
    };
    refused("a reservation", [&] { st->reserve_unit_number("SN-3", false); });
    refused("an unlock", [&] { st->unlock("SN-1"); });
    refused("a revocation", [&] { st->revoke_token("partner"); });
    refused("a new token", [&] { st->add_token({"tok-2", "other", "check", "hash", std::nullopt, 0}, NOW); });
    // The first four wrong answers lock nothing and need no line, so they go through. The fifth
    // would lock the unit and is refused.
    refused("a lock", [&] {
        for (int i = 0; i < 5; i++) {
            const issued_challenge c = st->issue("SN-2", NOW, TTL);
            check(c, answer(record(*st->unit("SN-2"), *c.index), c, false));
        }
    });
    EXPECT_TRUE(st->unit("SN-1")->locked);
    EXPECT_FALSE(st->unit("SN-2")->locked);
    // Still 4 and not 5: the refused check was undone whole, its count of failures included.
    EXPECT_EQ(st->unit("SN-2")->failures, 4u);
    EXPECT_TRUE(st->token("tok-1"));
    EXPECT_FALSE(st->token("tok-2"));
    // The next unit number is the one the refused reservation would have had.
    st = store::open(url, false, {});
    // On PostgreSQL the store is opened once more with a changes file that can be written, as the
    // next line has to provision a unit.
    if (GetParam().engine == sql_engine::postgresql) {
        store_options pg;
        pg.changes = dir.file("changes");
        st = store::open(url, false, pg);
    }
    // Two units were provisioned before. Had the refused reservation used up a number, this one
    // would be 3.
    EXPECT_EQ(provision("SN-3").unit_number, 2u);
}

// A compaction drops the lines every kept copy holds and loses none that
// another process appends while it runs.
TEST(Journal, ACompactionKeepsEveryLineAppendedWhileItRuns)
{
    temp_dir dir;
    const std::string path = dir.file("changes");
    journal_entry e = entry(journal_change::locked);
    // One append for each number, so the file starts with changes 1 to 200, of which the
    // compactions may drop the first 100.
    for (uint64_t n = 1; n <= 200; n++) {
        e.seq = n;
        journal::append(path, {e});
    }
    // Writers that open the file while a compaction replaces it: each of
    // them must find the new one, whatever moment it opened the old.
    constexpr unsigned WRITERS = 4;
    // Four writers make 1,200 appends in all, numbered 201 to 1400.
    constexpr unsigned APPENDS = 300;
    std::atomic<uint64_t> next{201};
    std::atomic<unsigned> done{0};
    std::vector<std::thread> writers;
    for (unsigned t = 0; t < WRITERS; t++) {
        writers.emplace_back([&] {
            journal_entry w = entry(journal_change::locked);
            for (unsigned i = 0; i < APPENDS; i++) {
                // The atomic count gives each append a number of its own. Lines of different
                // threads may still land out of order, so a compaction has to go by the number and
                // not by the place in the file.
                w.seq = next++;
                journal::append(path, {w});
            }
            done++;
        });
    }
    int64_t dropped = 0;
    // Compacts at least once, and again until the last writer is done, so that the file is
    // replaced many times under open writers.
    do {
        dropped += journal::compact(path, 100).dropped;
    } while (done < WRITERS);
    for (std::thread& w : writers) {
        w.join();
    }
    // The first pass drops changes 1 to 100 and later passes find none left to drop. A higher sum
    // would mean that dropped lines had come back.
    EXPECT_EQ(dropped, 100);
    std::set<uint64_t> left;
    for (const journal_entry& r : journal::read(path)) {
        left.insert(r.seq);
    }
    // Changes 101 to 200 and the 1,200 appended make 1,300 different numbers. An append that wrote
    // to a replaced file would be missing here.
    EXPECT_EQ(left.size(), 100u + WRITERS * APPENDS) << "a line appended during a compaction was lost";
    EXPECT_EQ(*left.begin(), 101u);
    EXPECT_EQ(*left.rbegin(), 200u + WRITERS * APPENDS);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file now is one that a compaction made, and it must be as closed to others as the first
    // one.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Lines without a number came before the count began: the oldest copy
// holds them once it holds any numbered change, and not before.
TEST(Journal, ACompactionKeepsUnnumberedLinesForACopyFromBeforeTheCount)
{
    struct {
        uint64_t through;
        std::set<uint64_t> left;
    } const cases[] = {{0, {0, 1, 2, 3}}, {1, {2, 3}}, {3, {}}};
    // Each case starts from a new file with two unnumbered lines and changes 1 to 3. Through 0
    // keeps them all, through 1 drops the unnumbered ones and change 1, through 3 leaves an empty
    // file.
    for (const auto& c : cases) {
        temp_dir dir;
        const std::string path = dir.file("changes");
        for (const uint64_t seq : {0u, 0u, 1u, 2u, 3u}) {
            journal_entry e = entry(journal_change::locked);
            e.seq = seq;
            journal::append(path, {e});
        }
        journal::compact(path, c.through);
        // A set of numbers, so the two unnumbered lines show as a single 0.
        std::set<uint64_t> left;
        for (const journal_entry& r : journal::read(path)) {
            left.insert(r.seq);
        }
        EXPECT_EQ(left, c.left) << "through " << c.through;
    }
}

// On SQLite the checks of a batch commit together: one whose lock the
// changes file refuses fails alone, and its challenge is closed.
TEST_P(StoreTest, ACheckWhoseLockCannotBeWrittenDownFailsAlone)
{
    provision("SN-1");
    provision("SN-2");
    // One failure short of the lock, so that a single wrong answer in the batch has to write a
    // line.
    raw()->exec("UPDATE units SET failures = 4 WHERE serial = 'SN-1'");
    store_options options;
    // This device can be opened, but each write to it fails as on a full disk. The failure thus
    // comes in the write and not in the open, as it does with a missing folder.
    options.changes = "/dev/full";
    st = store::open(url, false, options);
    const issued_challenge locking = st->issue("SN-1", NOW, TTL);
    const issued_challenge genuine = st->issue("SN-2", NOW, TTL);
    // The first answer is wrong and would lock its unit; the second is right and needs no line in
    // the changes file.
    const std::vector<check_item> items{
        {locking.id, answer(record(*st->unit("SN-1"), *locking.index), locking, false)},
        {genuine.id, answer(record(*st->unit("SN-2"), *genuine.index), genuine)},
    };
    const std::vector<batch_outcome> out = st->check_batch(f, items, NOW, 5);
    ASSERT_TRUE(std::holds_alternative<store_error>(out[0]));
    ASSERT_TRUE(std::holds_alternative<check_outcome>(out[1])) << "the neighbour failed with it";
    EXPECT_EQ(std::get<check_outcome>(out[1]).result, verdict::valid);
    // The lock must not stand in the store when its line could not be written.
    EXPECT_FALSE(st->unit("SN-1")->locked);
    // The same answer sent again finds its challenge used: the failed check gave no verdict but
    // still spent the challenge.
    EXPECT_EQ(check(locking, items[0].answer).result, verdict::challenge_used) << "left open to be sent again";
}

}  // namespace
