// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The schema: migrations of an older store, a newer one refused, and
// another fleet's key refused.
#include <chrono>
#include <tuple>
#include <utility>
#include <vector>

#include "support/store_fixture.h"

namespace {

// A store made by the first version of the schema is brought up to date
// when it is opened, its units kept as they were and their serials and
// numbers still each a unit's own (PostgreSQL rebuilds the table).
TEST_P(StoreTest, AnOlderSchemaIsRefusedUntilMigratedAndThenMigratedOnce)
{
    const unit_status one = provision("SN-1");
    provision("SN-2");
    {
        auto db = raw();
        db->exec("UPDATE units SET next_index = 7, failures = 3, locked = 1 WHERE serial = 'SN-1'");
        db->exec("DROP TABLE tokens");
        db->exec("DROP TABLE audit");
        db->exec("DROP INDEX challenges_expiry");
        db->exec("ALTER TABLE units DROP COLUMN challenges_until");
        db->exec("DROP TABLE restore_point");
        db->exec("DROP TABLE token_units");
        db->exec("DROP INDEX challenges_issue_key");
        undo_renewals_step(*db);
        db->exec("ALTER TABLE units DROP COLUMN retired_at");
        db->exec("ALTER TABLE units DROP COLUMN retired_reason");
        for (const char* column : {"issue_key", "issue_hash", "issue_body", "check_key", "check_hash", "check_body"}) {
            db->exec(std::string("ALTER TABLE challenges DROP COLUMN ") + column);
        }
        db->exec("DELETE FROM keyresp_schema WHERE version >= 2");
    }
    store_options as_ops;
    as_ops.who = "keyresp-admin:ops";
    // Opened to read, or to start a verifier, it is refused as it is, the
    // refusal naming both versions and the command.
    for (const bool create : {false, true}) {
        try {
            store::open(url, create, as_ops);
            ADD_FAILURE() << "an older schema opened without migrate";
        } catch (const admin_error& e) {
            EXPECT_NE(e.message.find("schema is version 1; this program needs version " +
                                     std::to_string(STORE_SCHEMA_VERSION)),
                      std::string::npos)
                << e.message;
            EXPECT_NE(e.message.find("keyresp-admin migrate"), std::string::npos) << e.message;
        }
        EXPECT_EQ(raw()->exec("SELECT MAX(version) FROM keyresp_schema").rows[0][0], "1") << "changed by a refusal";
    }
    as_ops.migrate = true;
    const auto again = store::open(url, false, as_ops);
    EXPECT_EQ(raw()->exec("SELECT MAX(version) FROM keyresp_schema").rows[0][0], std::to_string(STORE_SCHEMA_VERSION));
    const std::vector<audit_entry> migrated = again->audit_trail({.action = "migrate"});
    ASSERT_EQ(migrated.size(), 1u) << "the audit table came with the migration, and so did its line";
    EXPECT_EQ(migrated[0].who, "keyresp-admin:ops");
    EXPECT_EQ(migrated[0].subject, "schema 1 to " + std::to_string(STORE_SCHEMA_VERSION));
    EXPECT_TRUE(store::open(url, false, as_ops)->audit_trail({.action = "migrate"}).size() == 1u)
        << "opened again, nothing to migrate";
    const auto kept = again->unit("SN-1");
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::make_tuple(kept->unit_number, kept->records, kept->next_index, kept->failures, kept->locked),
              std::make_tuple(one.unit_number, one.records, 7u, 3u, true));
    const std::vector<key_generation_row> gens = again->generations();
    ASSERT_EQ(gens.size(), 1u) << "the one key, generation 1";
    EXPECT_EQ(gens[0].key_id, to_hex(f.key_id()));
    EXPECT_EQ(kept->generation, 1u);
    again->add_token({"00000000000000aa", "ops", "admin", std::string(64, 'c'), std::nullopt, 0}, NOW);
    EXPECT_EQ(again->token("00000000000000aa")->role, "admin");
    const std::vector<std::pair<std::string, int64_t>> clashes = {
        {"SN-1", 999999999}, {"SN-3", static_cast<int64_t>(one.unit_number)}};
    for (const auto& [serial, number] : clashes) {
        try {
            raw()->exec("INSERT INTO units (serial, unit_number, records, next_index, failures, locked, imported)"
                        " VALUES ($1, $2, 1024, 0, 0, 0, 0)",
                        {serial, number});
            ADD_FAILURE() << "a unit taken twice: " << serial << ", " << number;
        } catch (const store_error& e) {
            EXPECT_EQ(e.fault, store_fault::constraint) << e.message;
        }
    }
    EXPECT_NE(provision("SN-3").unit_number, one.unit_number);
}

// A store of the schema before fleet key generations, with units in every
// state, opens with its one key as generation 1 and every answer judged as
// it was: a unit that serves, one locked, one retired, one imported, one
// with a renewal pending, a record spent in the anonymous flow, and a
// challenge issued before the upgrade and answered after.
TEST_P(StoreTest, AStoreOfOneKeyOpensAsGenerationOneWithEveryAnswerAsBefore)
{
    const unit_status serving = provision("SN-SERVES");
    const unit_status locked = provision("SN-LOCKED");
    const unit_status retired = provision("SN-RETIRED");
    const unit_status pending = provision("SN-PENDING");
    const byte_string file = make_records(1024, 41);
    st->import_unit(f, "SN-IMPORTED", file, false, "test");
    raw()->exec("UPDATE units SET locked = 1 WHERE serial = 'SN-LOCKED'");
    ASSERT_TRUE(st->retire("SN-RETIRED", std::string("returned")));
    const planned_renewal renewal = renew("SN-PENDING");
    const issued_challenge spent = st->issue(std::nullopt, NOW, TTL);
    ASSERT_EQ(check(spent, answer(record(serving, 900), spent)).result, verdict::valid);
    const issued_challenge before = st->issue("SN-SERVES", NOW, TTL);
    {
        auto db = raw();
        for (const char* undo : {"DROP TABLE fleet_keys", "ALTER TABLE fleet DROP COLUMN generation",
                                 "ALTER TABLE units DROP COLUMN generation",
                                 "ALTER TABLE units DROP COLUMN pending_generation",
                                 "DELETE FROM keyresp_schema WHERE version >= 10"}) {
            db->exec(undo);
        }
    }
    store_options migrating;
    migrating.migrate = true;
    st = store::open(url, false, migrating);
    const std::vector<key_generation_row> gens = st->generations();
    ASSERT_EQ(gens.size(), 1u);
    EXPECT_EQ(gens[0].generation, 1u);
    EXPECT_EQ(gens[0].key_id, to_hex(f.key_id()));
    EXPECT_TRUE(gens[0].current);
    EXPECT_NO_THROW(st->bind_fleet(f, false));

    EXPECT_EQ(check(before, answer(record(serving, *before.index), before)).result, verdict::valid);
    const auto identified = [&](const unit_status& u) {
        const issued_challenge c = st->issue(u.serial, NOW, TTL);
        return check(c, answer(record(u, *c.index), c)).result;
    };
    EXPECT_EQ(identified(serving), verdict::valid);
    EXPECT_THROW(st->issue("SN-LOCKED", NOW, TTL), issue_refused);
    const auto anonymous = [&](const byte_string& rec) {
        const issued_challenge c = st->issue(std::nullopt, NOW, TTL);
        return check(c, answer(rec, c)).result;
    };
    EXPECT_EQ(anonymous(record(locked, 5)), verdict::unit_locked);
    EXPECT_EQ(anonymous(record(retired, 5)), verdict::unit_retired);
    EXPECT_EQ(anonymous(record(serving, 900)), verdict::record_spent);
    EXPECT_EQ(anonymous(byte_string(file.begin() + 30, file.begin() + 40)), verdict::valid) << "imported record 3";
    const issued_challenge c = st->issue("SN-PENDING", NOW, TTL);
    EXPECT_EQ(check(c, answer(record(pending, *c.index), c)).result, verdict::valid) << "the old file, while pending";
    const issued_challenge n = st->issue("SN-PENDING", NOW, TTL);
    EXPECT_EQ(check(n, answer(renewed_record(renewal, *n.index), n)).result, verdict::valid);
    EXPECT_EQ(st->unit("SN-PENDING")->generation, 1u);
    EXPECT_EQ(provision("SN-NEW").generation, 1u);
}

// A migration may rewrite the table of every unit, far longer than a
// request may wait for the store: it runs within bounds of its own, and
// the store still opens with the request's.
TEST_P(StoreTest, ALargeStoreMigratesWithinItsOwnBounds)
{
    if (GetParam().engine != sql_engine::postgresql || GetParam().in_token) {
        GTEST_SKIP() << "only PostgreSQL rewrites its units table; where the keys are is not the subject";
    }
    {
        auto db = raw();
        db->exec("INSERT INTO units (serial, unit_number, records, next_index, failures, locked, imported)"
                 " SELECT 'M' || n, n + 1000000, 1024, 0, 0, 0, 0 FROM generate_series(1, 200000) n");
        for (const char* undo : {"DROP TABLE token_units", "DROP INDEX challenges_issue_key",
                                 "ALTER TABLE tokens DROP COLUMN identified_until, DROP COLUMN wrong_until,"
                                 " DROP COLUMN serials",
                                 "ALTER TABLE challenges DROP COLUMN issue_key, DROP COLUMN issue_hash,"
                                 " DROP COLUMN issue_body, DROP COLUMN check_key, DROP COLUMN check_hash,"
                                 " DROP COLUMN check_body", "ALTER TABLE challenges DROP COLUMN renewal_number",
                                 "DROP TABLE fleet_keys", "ALTER TABLE fleet DROP COLUMN generation",
                                 "DELETE FROM keyresp_schema WHERE version >= 5"}) {
            db->exec(undo);
        }
    }
    store_options request_bounds;
    request_bounds.timeout = std::chrono::milliseconds(100);
    request_bounds.migrate = true;
    const auto again = store::open(url, false, request_bounds);
    EXPECT_EQ(raw()->exec("SELECT MAX(version) FROM keyresp_schema").rows[0][0], std::to_string(STORE_SCHEMA_VERSION));
    EXPECT_EQ(raw()->exec("SELECT COUNT(*) FROM units").rows[0][0], "200000");
    EXPECT_EQ(again->unit("M150000")->unit_number, 1150000u);
}

// What a verifier of this release does with the schema of the release
// before: serves it as it is (its checks judged, its changes written
// unnumbered, no limit recorded) until the migration, and goes on across
// it; a schema older still it refuses.
TEST_P(StoreTest, TheSchemaBeforeIsServedAsItIsUntilMigrated)
{
    const unit_status u = provision("SN-1");
    st.reset();
    {
        auto db = raw();
        for (const char* undo : {"DROP TABLE changes_counted", "DROP TABLE unit_limits",
                                 "DELETE FROM keyresp_schema WHERE version >= 11"}) {
            db->exec(undo);
        }
    }
    ASSERT_EQ(STORE_SCHEMA_SERVED_FROM, STORE_SCHEMA_VERSION - 1) << "take the store back to the schema served";
    store_options as_a_verifier;
    as_a_verifier.oldest_schema = STORE_SCHEMA_SERVED_FROM;
    as_a_verifier.changes = dir.file("verifier.changes");
    st = store::open(url, false, as_a_verifier);
    st->bind_fleet(f, false);
    st->record_unit_limit("verifier 1", 6);
    const issued_challenge c = st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(check(c, answer(record(u, *c.index), c)).result, verdict::valid);
    provision("SN-2");  // a change, written to the changes file
    EXPECT_EQ(raw()->exec("SELECT MAX(version) FROM keyresp_schema").rows[0][0], "10") << "migrated by serving";
    const std::vector<journal_entry> lines = journal::read(dir.file("verifier.changes"));
    ASSERT_FALSE(lines.empty());
    for (const journal_entry& e : lines) {
        EXPECT_EQ(e.seq, 0u) << "numbered before the count began";
    }

    store_options migrating;
    migrating.migrate = true;
    store::open(url, false, migrating);
    const issued_challenge again = st->issue("SN-1", NOW, TTL);
    EXPECT_EQ(check(again, answer(record(u, *again.index), again)).result, verdict::valid)
        << "the session opened before the migration serves on";

    st.reset();
    raw()->exec("DELETE FROM keyresp_schema WHERE version >= 10");
    try {
        store::open(url, false, as_a_verifier);
        ADD_FAILURE() << "schema 9 served";
    } catch (const admin_error& e) {
        EXPECT_NE(e.message.find("schema is version 9"), std::string::npos) << e.message;
    }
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
    // The next release's schema, and one far ahead: neither is read.
    for (const int64_t newer : {int64_t{STORE_SCHEMA_VERSION} + 1, int64_t{99}}) {
        raw()->exec("INSERT INTO keyresp_schema (version) VALUES ($1)", {newer});
        try {
            store::open(url, false);
            ADD_FAILURE() << "a newer schema was taken: " << newer;
        } catch (const admin_error& e) {
            EXPECT_NE(e.message.find("version " + std::to_string(newer) + "; this program knows versions up to"),
                      std::string::npos)
                << e.message;
        }
    }
}

}  // namespace
