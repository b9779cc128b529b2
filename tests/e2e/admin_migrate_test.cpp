// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A store of the schema before this release's, as an upgrade finds it:
// every subcommand that reads or changes it refuses it as it is, saying
// what to run; a verifier of this release serves it as it is, and goes on
// serving across the migration; keyresp-admin migrate --dry-run says what
// it would do and changes nothing; keyresp-admin migrate does it, once,
// audited under the operator's name. A schema older still the verifier
// refuses too.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/schema.h"
#include "store/sqlite_engine.h"
#include "support/fixtures.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

using nlohmann::json;

// A challenge for SN-1 answered from its file through the verifier: the verdict.
std::string one_check(const verifier_process& service, const std::string& token, const std::string& unit_file)
{
    auto c = service.client();
    const httplib::Headers auth{{"Authorization", "Bearer " + token}};
    const auto issued = c.Post("/v1/challenges", auth, R"({"unit": "SN-1"})", "application/json");
    // On failure the reply's body, or "no answer" when no reply came, is returned in place of a
    // verdict, so the caller's comparison with "valid" fails and prints the reason.
    if (!issued || issued->status != 201) {
        return issued ? issued->body : "no answer";
    }
    const json ch = json::parse(issued->body);
    // The index arrives as a JSON number and is turned into decimal text, since a program's words
    // are strings.
    const program_result r =
        run_keyresp({"f1", unit_file, ch["challenge"].get<std::string>(), std::to_string(ch["index"].get<int>())});
    // What the program prints ahead of the response is cut off, but "f1rsp:" itself stays in the
    // answer. Output without that marker makes find give npos and substr throw, which fails the
    // test.
    const std::string answer = without_line_end(r.out.substr(r.out.find("f1rsp:")));
    const auto checked =
        c.Post("/v1/checks", auth, json{{"challenge_id", ch["challenge_id"]}, {"answer", answer}}.dump(), "application/json");
    // A reply without a "verdict" field, such as an error, comes back as its whole body; the
    // status is not looked at.
    return checked ? json::parse(checked->body).value("verdict", checked->body) : "no answer";
}

// The schema is the highest version among the table's rows, so deleting the newest rows is enough
// to lower it. It comes back as text, hence the comparisons with "10" and not 10.
std::string schema_of(const std::string& path)
{
    const auto db = open_sqlite(path, false);
    return *db->exec("SELECT MAX(version) FROM keyresp_schema").rows.at(0).at(0);
}

// A fleet of one unit, SN-1 (sn1.bin), in the SQLite store DIR/fleet.db.
void one_unit_store(const temp_dir& dir)
{
    // The key file must exist before provision can name it. A failed ASSERT leaves only this
    // helper, not the test that called it.
    ASSERT_EQ(run_admin({"fleet-key", dir.file("fleet.key")}).exit_code, 0);
    ASSERT_EQ(run_admin({"provision", "--store", "sqlite:" + dir.file("fleet.db"), "--fleet-key", dir.file("fleet.key"),
                         "--serial", "SN-1", "--count", "1024", dir.file("sn1.bin")})
                  .exit_code,
              0);
}

TEST(AdminMigrate, OnlyMigrateMigratesAndSaysWhatItDidOrWould)
{
    temp_dir dir;
    const std::string path = dir.file("fleet.db");
    const std::string db = "sqlite:" + path;
    one_unit_store(dir);
    // The token has to be made while the store is still at schema 11: the same subcommand is among
    // those refused at 10 below.
    const std::string token = without_line_end(
        run_admin({"token", "--store", db, "--name", "backend", "--role", "check"}).out);
    // Schema 10, as the release before left it.
    {
        // The block ends this handle's life before any program opens the store.
        const auto raw = open_sqlite(path, false);
        // Dropping the tables alone would leave the highest version row at 11; deleting the rows
        // from 11 up makes the store report 10.
        for (const char* undo : {"DROP TABLE changes_counted", "DROP TABLE unit_limits",
                                 "DELETE FROM keyresp_schema WHERE version >= 11"}) {
            raw->exec(undo);
        }
    }
    // The undo list above is written by hand for one schema step. When the version rises this
    // stops the test until the list and the numbers in the messages follow.
    ASSERT_EQ(STORE_SCHEMA_VERSION, 11) << "take the store back to the schema before this one";
    const std::string refusal = "schema is version 10; this program needs version 11: migrate it first, "
                                "keyresp-admin migrate";
    const std::vector<std::vector<std::string>> others = {
        {"unit", "--store", db, "SN-1"},
        {"units", "--store", db, "--locked", "yes"},
        {"audit", "--store", db},
        {"token", "--store", db, "--name", "backend", "--role", "check"},
        {"provision", "--store", db, "--fleet-key", dir.file("fleet.key"), "--serial", "SN-2", "--count", "1024",
         dir.file("sn2.bin")},
        {"backup", "--store", db, dir.file("copy.db")},
    };
    // The version is read after each command and not once at the end, so a failure names the
    // subcommand that changed the store.
    for (const auto& words : others) {
        SCOPED_TRACE(words[0]);
        const program_result r = run_admin(words);
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
        EXPECT_EQ(schema_of(path), "10") << "changed by " << words[0];
    }
    // This one process answers both checks, before and after the migration. Starting another after
    // migrate would no longer show that a running verifier keeps serving.
    verifier_process service({"--store", db, "--fleet-key", dir.file("fleet.key")}, dir.file("log"));
    // This check also leaves a challenge in the store. The dry run's "1 units and 1 challenges"
    // counts it, along with SN-1; SN-2 was refused above and adds nothing.
    EXPECT_EQ(one_check(service, token, dir.file("sn1.bin")), "valid") << "on the schema before";
    EXPECT_EQ(schema_of(path), "10") << "changed by the verifier";

    const program_result dry = run_admin({"migrate", "--store", db, "--dry-run"});
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_NE(dry.out.find("would migrate schema 10 to 11, 1 units and 1 challenges"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("on a copy of this store it took"), std::string::npos) << dry.out;
    EXPECT_EQ(schema_of(path), "10") << "changed by the dry run";
    // The dry run times itself on a copy, so no file with "dry-run" in its name may remain beside
    // the store.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find("dry-run"), std::string::npos) << "left behind: " << entry.path();
    }

    const program_result done = run_admin({"migrate", "--store", db, "--operator", "alice"});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_NE(done.out.find("migrated schema 10 to 11"), std::string::npos) << done.out;
    EXPECT_EQ(schema_of(path), "11");
    EXPECT_EQ(one_check(service, token, dir.file("sn1.bin")), "valid") << "after the migration, still serving";
    const program_result trail = run_admin({"audit", "--store", db, "--json", "--action", "migrate"});
    ASSERT_EQ(trail.exit_code, 0) << trail.err;
    // The trail is one JSON object a line, and only the first is parsed. An empty trail would make
    // parse throw.
    const auto line = nlohmann::json::parse(trail.out.substr(0, trail.out.find('\n')));
    EXPECT_EQ(line.at("subject"), "schema 10 to 11");
    // The name is searched for, not compared whole, because the trail may put the kernel's person
    // beside the claimed one.
    EXPECT_NE(line.at("who").get<std::string>().find("alice"), std::string::npos) << trail.out;
    EXPECT_EQ(run_admin({"migrate", "--store", db}).out, "schema 11: nothing to migrate\n");
    // The same command ended with status 2 before the migration.
    EXPECT_EQ(run_admin({"unit", "--store", db, "SN-1"}).exit_code, 0);
}

TEST(AdminMigrate, AVerifierRefusesASchemaOlderThanTheReleaseBefore)
{
    temp_dir dir;
    const std::string path = dir.file("fleet.db");
    const std::string db = "sqlite:" + path;
    one_unit_store(dir);
    {
        const auto raw = open_sqlite(path, false);
        // Two steps are undone here: the first two tables belong to 11, fleet_keys and the
        // generation columns to 10. With the rows from 10 up gone, the highest left is 9.
        for (const char* undo : {"DROP TABLE changes_counted", "DROP TABLE unit_limits", "DROP TABLE fleet_keys",
                                 "ALTER TABLE fleet DROP COLUMN generation", "ALTER TABLE units DROP COLUMN generation",
                                 "ALTER TABLE units DROP COLUMN pending_generation",
                                 "DELETE FROM keyresp_schema WHERE version >= 10"}) {
            raw->exec(undo);
        }
    }
    // Schema 9 is the nearest one refused only while serving starts at 10; if that bound moves,
    // the undo list has to move with it.
    ASSERT_EQ(STORE_SCHEMA_SERVED_FROM, 10) << "take the store back to the schema before the one served";
    // The verifier is expected to exit by itself, so it is run to its end here and not kept as a
    // verifier_process. Port 0 leaves the choice of a free port to the system.
    const program_result verifier =
        run_program(verifier_path(), {"keyresp-verifier", "--store", db, "--fleet-key", dir.file("fleet.key"),
                                      "--listen", "127.0.0.1:0"});
    EXPECT_EQ(verifier.exit_code, 2) << verifier.err;
    // The message names 11, the version migrate leads to, although 10 would be served too.
    EXPECT_NE(verifier.err.find("schema is version 9; this program needs version 11: migrate it first, "
                                "keyresp-admin migrate"),
              std::string::npos)
        << verifier.err;
    EXPECT_EQ(schema_of(path), "9") << "changed by the verifier";
}

}  // namespace
