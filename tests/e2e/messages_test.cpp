// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The messages an operator meets first, each of which must say what is
// wrong and what to do: files the service's user may not read or write
// (run as nobody: root may do anything), a folder that is not there, a
// mistyped subcommand, a second fence, a malformed token.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/postgres_engine.h"
#include "support/fixtures.h"
#include "support/postgres_server.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

// keyresp-admin as nobody, groups and all.
program_result admin_as_nobody(const std::vector<std::string>& words)
{
    // Clearing the supplementary groups matters: with root's groups kept, a group's mode bits
    // could still let the program in, and its message would list more than nogroup. The -- ends
    // setpriv's own options, so what follows reaches keyresp-admin untouched.
    std::vector<std::string> argv{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                  KEYRESP_ADMIN_BIN};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_program("setpriv", argv);
}

// Prepares the tests that hand files to nobody and then run a program as that user, both of which
// take root. A skip in SetUp also keeps the test body from running, so a body may count on uid and
// gid being filled.
struct nobody_fixture : ::testing::Test {
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "runs programs as nobody: run as root";
        }
        const passwd* p = getpwnam("nobody");
        ASSERT_NE(p, nullptr);
        uid = static_cast<int>(p->pw_uid);
        gid = static_cast<int>(p->pw_gid);
        // Without search permission here, opens as nobody would fail on the way to the file, and
        // the messages would not be about the file's own mode.
        chmod(dir.path().c_str(), 0755);  // nobody may look in, not write
    }
    temp_dir dir;
    // To chown, -1 means leave the id as it is, so a use before SetUp has filled these would
    // change nothing and report success.
    int uid = -1;
    int gid = -1;
};

using PermissionMessages = nobody_fixture;

TEST_F(PermissionMessages, AStoreItMayNotOpenNamesItsOwnerModeAndUser)
{
    const std::string db = dir.file("fleet.db");
    const auto fleet = provision_one_unit("sqlite:" + db, dir);  // root's, 0600
    const program_result r = admin_as_nobody({"unit", "--store", "sqlite:" + db, "SN-1"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(db + " is root:root, mode 0600, and this process runs as nobody (groups nogroup)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("a store is made by provision"), std::string::npos) << "the file exists: " << r.err;
}

TEST_F(PermissionMessages, AStoreItCannotWriteStopsTheVerifierBeforeItListens)
{
    const std::string folder = dir.file("state");
    std::filesystem::create_directory(folder);
    const std::string db = folder + "/fleet.db";
    const auto fleet = provision_one_unit("sqlite:" + db, dir);
    // nobody's store and key, but the store read-only to it and its folder
    // not its own: the WAL files cannot be made beside it.
    for (const std::string& p : {db, fleet.key}) {
        // The key is handed over as well, or the verifier could stop over the key and never reach
        // the store.
        ASSERT_EQ(chown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), 0);
    }
    // As the owner, nobody may now read the store but not write it, so what stops the verifier is
    // writing and not reading.
    chmod(db.c_str(), 0400);
    // Files left here by provisioning could spare SQLite from making them, and the folder's mode
    // would then not be put to the test. Removing one that is not there is no error.
    for (const char* end : {"-wal", "-shm"}) {
        std::filesystem::remove(db + end);
    }
    // Port 0 lets the kernel choose a free port, so a port in use cannot be what ends the run.
    const program_result r =
        run_program("setpriv", {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                verifier_path(), "--store", "sqlite:" + db, "--fleet-key", fleet.key, "--listen",
                                "127.0.0.1:0"},
                    20);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("and this process runs as nobody"), std::string::npos) << r.err;
    // Either refusal will do: the store would show mode 0400, the folder 0755 under the usual
    // umask of 022, and both match ", mode 0".
    EXPECT_NE(r.err.find(", mode 0"), std::string::npos) << "the file's or the folder's mode: " << r.err;
}

TEST_F(PermissionMessages, AFleetKeyItMayNotReadNamesTheGroupThatMay)
{
    const auto fleet = provision_one_unit("sqlite:" + dir.file("fleet.db"), dir);
    // Nobody is neither the owner nor in group root, so the last digit, 0, applies and the read is
    // refused. The store is still root's too, so the message expected below comes only if the key
    // is read before the store is opened.
    chmod(fleet.key.c_str(), 0640);  // root:root, as a key made before its group was given
    const program_result r = run_program(
        "setpriv", {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", verifier_path(),
                    "--store", "sqlite:" + dir.file("fleet.db"), "--fleet-key", fleet.key, "--listen", "127.0.0.1:0"},
        20);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(fleet.key + ": Permission denied: " + fleet.key +
                         " is root:root, mode 0640, and this process runs as nobody (groups nogroup): let this user "
                         "read it (chgrp GROUP " + fleet.key),
              std::string::npos)
        << r.err;
}

// A store that answers but takes no writes (here a PostgreSQL database
// read-only by default, as a standby is): the verifier does not start.
TEST(Messages, AStoreThatTakesNoWritesStopsTheVerifier)
{
    temp_dir dir;
    postgres_server pg;
    const std::string url = pg.new_database("read_only_store");
    const auto fleet = provision_one_unit(url, dir);
    // Provisioning has to write, so it comes first. The setting takes hold for sessions begun
    // after it, which includes the verifier's.
    open_postgres(url)->exec("ALTER DATABASE read_only_store SET default_transaction_read_only = on");
    const program_result r = run_program(
        verifier_path(), {verifier_path(), "--store", url, "--fleet-key", fleet.key, "--listen", "127.0.0.1:0"}, 30);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("keyresp-verifier: the store takes no writes, so the verifier does not start: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
}

TEST(Messages, EachSaysWhatIsWrongAndWhatToDo)
{
    temp_dir dir;
    const std::string db = "sqlite:" + dir.file("fleet.db");
    const auto fleet = provision_one_unit(db, dir);
    // The fence goes on a copy, so the store the verifier serves further down stays unfenced.
    ASSERT_EQ(run_admin({"backup", "--store", db, dir.file("copy.db")}).exit_code, 0);
    const std::string copy = "sqlite:" + dir.file("copy.db");
    // This first fence must succeed: the later ones are refused because of it, and the name ops is
    // looked for in that refusal.
    ASSERT_EQ(run_admin({"fence", "--store", copy, "--without-changes", "--operator", "ops", "--unit-challenges-per-minute", "6"}).exit_code, 0);
    const struct {
        std::vector<std::string> words;
        std::string said;
    } rows[] = {
        {{"provison", "--store", db}, "keyresp-admin: provison is not a subcommand (did you mean provision?); "
                                      "keyresp-admin --help lists them\n"},
        {{"fence", "--store", copy, "--without-changes"},
         "keyresp-admin: the store was fenced already, at "},
        {{"fence", "--store", copy, "--without-changes", "--since", "yesterday"},
         "keyresp-admin: --since is a UTC time: 2027-06-30T00:00:00Z\n"},
        {{"provision", "--store", db, "--fleet-key", fleet.key, "--serial", "SN-9", "--count", "1024", "--folder",
          dir.file("missing")},
         "keyresp-admin: " + dir.file("missing") + "/SN-9.bin: the folder " + dir.file("missing") +
             " does not exist (make it first: install -d -m 0700 " + dir.file("missing") + ")\n"},
    };
    for (const auto& r : rows) {
        const program_result out = run_admin(r.words);
        EXPECT_EQ(out.exit_code, 2) << r.words[0];
        // Only the start is compared, as the fence answer goes on with a time that differs from
        // run to run. The row with "yesterday" also shows that --since is checked before the store
        // is found to be fenced.
        EXPECT_EQ(out.err.substr(0, r.said.size()), r.said) << r.words[0];
    }
    // The operator's name comes after the time, beyond what the table compares, so the refusal is
    // asked for once more and searched.
    EXPECT_NE(run_admin({"fence", "--store", copy, "--without-changes"}).err.find("by keyresp-admin:ops"),
              std::string::npos);

    // A token that is not one, told apart from none and from a wrong one.
    verifier_process v(db, fleet.key, dir.file("log"));
    const struct {
        const char* authorization;
        const char* detail;
    } tokens[] = {
        {"", "a bearer token is needed (Authorization: Bearer TOKEN)"},
        {"Basic dXNlcjpwYXNz", "the Authorization header is not Bearer TOKEN"},
        {"Bearer 0123", "the bearer token is malformed: a token is 16 hex digits, a dot and 64 hex digits, as "
                        "keyresp-admin token printed it"},
        {"Bearer 0123456789abcdef.0000000000000000000000000000000000000000000000000000000000000000",
         "the token is not valid"},
    };
    for (const auto& t : tokens) {
        httplib::Headers h;
        // An empty entry stands for a request with no Authorization header at all, which is not
        // the same as sending an empty one.
        if (*t.authorization != '\0') {
            h.emplace("Authorization", t.authorization);
        }
        const auto r = v.client().Post("/v1/challenges", h, "{}", "application/json");
        // A request that got no response has nothing to dereference, so the test stops here
        // instead of reading a status.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        // The status is 401 in each case, so only the detail tells them apart. "Bearer 0123" fails
        // on its form, while the last token has the 16 digits, dot and 64 digits and is refused as
        // not valid.
        EXPECT_EQ(nlohmann::json::parse(r->body)["detail"], t.detail) << t.authorization;
    }
}

}  // namespace
