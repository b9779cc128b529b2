// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The schema: migrations of an older store, a newer one refused, and
// another fleet's key refused.
#include "support/store_fixture.h"

namespace {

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
        db->exec("ALTER TABLE units DROP COLUMN challenges_until");
        db->exec("DROP TABLE restore_point");
        db->exec("DELETE FROM keyresp_schema WHERE version >= 2");
    }
    const auto again = store::open(url, false);
    EXPECT_EQ(raw()->exec("SELECT MAX(version) FROM keyresp_schema").rows[0][0], std::to_string(STORE_SCHEMA_VERSION));
    EXPECT_TRUE(again->unit("SN-1"));
    again->add_token({"00000000000000aa", "ops", "admin", std::string(64, 'c'), std::nullopt, 0}, NOW);
    EXPECT_EQ(again->token("00000000000000aa")->role, "admin");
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

}  // namespace
