// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Every keyresp-admin subcommand that changes the store, run as an
// operator would: each change leaves its audit line, naming the person
// who made it, and nothing else does.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/run_program.h"

namespace {

// The trail as `action subject` lines, each line's who checked.
std::vector<std::string> trail(const std::string& store, const std::string& who,
                               const std::vector<std::string>& filters = {})
{
    std::vector<std::string> words{"audit", "--store", store, "--json"};
    words.insert(words.end(), filters.begin(), filters.end());
    const program_result r = run_admin(words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto e = nlohmann::json::parse(line);
        if (!who.empty()) {
            EXPECT_EQ(e.at("who"), who) << line;
        }
        out.push_back(e.at("action").get<std::string>() + " " + e.at("subject").get<std::string>());
    }
    return out;
}

// Whom the kernel says this test (and the keyresp-admin it starts) runs
// for: the login's user, else the effective user.
std::pair<std::string, std::string> kernel_person()
{
    std::ifstream loginuid("/proc/self/loginuid");
    long long uid = -1;
    const bool login = loginuid >> uid && uid != 4294967295LL;
    const uid_t who = login ? static_cast<uid_t>(uid) : geteuid();
    const passwd* p = getpwuid(who);
    return {login ? "login" : "user", p != nullptr ? std::string(p->pw_name) : "uid" + std::to_string(who)};
}

// The trail's name for a command whose operator claimed to be `claim`.
std::string audited_as(const std::string& claim)
{
    const auto [kind, name] = kernel_person();
    return claim == name ? "keyresp-admin:" + name : "keyresp-admin:" + claim + " (" + kind + " " + name + ")";
}

TEST(AdminAudit, EachChangeToTheStoreLeavesOneLineNamingItsOperator)
{
    temp_dir dir;
    const std::string db = "sqlite:" + dir.file("fleet.db");
    const std::string k1 = dir.file("k1.key");
    const std::string k2 = dir.file("k2.key");
    ASSERT_EQ(run_admin({"fleet-key", k1}).exit_code, 0);
    ASSERT_EQ(run_admin({"gen-records", "--count", "1024", dir.file("old1.bin")}).exit_code, 0);
    ASSERT_EQ(run_admin({"gen-records", "--count", "1024", dir.file("old1-again.bin")}).exit_code, 0);
    std::filesystem::create_directory(dir.file("files"));
    std::filesystem::create_directory(dir.file("renewed"));
    std::filesystem::create_directory(dir.file("again"));
    const auto store_words = [&](std::vector<std::string> words) {
        words.insert(words.begin() + 1, {"--store", db, "--operator", "alice"});
        return words;
    };
    struct row {
        std::vector<std::string> words;  // the subcommand, then its own words (--store and --operator added)
        std::vector<std::string> lines;  // the lines it adds to the trail
    } const rows[] = {
        {{"provision", "--fleet-key", k1, "--serial", "SN-1", "--serial", "SN-2", "--count", "1024", "--folder",
          dir.file("files")},
         {"store-create schema 11", "provision SN-1", "provision SN-2"}},
        {{"import", "--fleet-key", k1, "--serial", "OLD-1", dir.file("old1.bin")}, {"import OLD-1"}},
        {{"token", "--name", "backend", "--role", "check"}, {"token-add backend"}},
        {{"token", "--name", "backend", "--expires", "90d"}, {"token-expires backend"}},
        {{"token", "--revoke", "backend"}, {"token-revoke backend"}},
        {{"renew", "--fleet-key", k1, "--serial", "SN-1", "--count", "1024", "--folder", dir.file("renewed")},
         {"renew SN-1"}},
        {{"renew", "--cancel", "--serial", "SN-1"}, {"renew-cancel SN-1"}},
        {{"retire", "--serial", "SN-2", "--reason", "returned"}, {"retire SN-2: returned"}},
        {{"retire", "--serial", "SN-2", "--undo"}, {"return SN-2"}},
        {{"unlock", "SN-1"}, {"unlock SN-1"}},
        {{"backup", dir.file("copy.db")}, {"backup " + dir.file("copy.db")}},
        {{"fleet-key", "--rotate", k2}, {"fleet-key-rotate"}},
        {{"fleet-key", "--compromised", "1", "--from", "2026-01-01T00:00:00Z"},
         {"fleet-key-compromised generation 1 from 2026-01-01T00:00:00.000Z"}},
        {{"provision", "--fleet-key", k2, "--serial", "SN-1", "--serial", "SN-2", "--count", "1024", "--folder",
          dir.file("again"), "--force"},
         {"provision-force SN-1", "provision-force SN-2"}},
        {{"import", "--fleet-key", k2, "--serial", "OLD-1", "--force", dir.file("old1-again.bin")},
         {"import-force OLD-1"}},
        {{"fleet-key", "--retire", "1"}, {"fleet-key-retire generation 1"}},
    };
    size_t seen = 0;
    for (const row& r : rows) {
        const program_result run = run_admin(store_words(r.words));
        ASSERT_EQ(run.exit_code, 0) << r.words[0] << ": " << run.err;
        const std::vector<std::string> now = trail(db, audited_as("alice"));
        ASSERT_EQ(now.size(), seen + r.lines.size()) << r.words[0];
        for (size_t i = 0; i < r.lines.size(); i++) {
            // The rotation's subject is the new key's id, which only the
            // key file knows.
            EXPECT_EQ(now[seen + i].substr(0, r.lines[i].size()), r.lines[i]) << r.words[0];
        }
        seen = now.size();
    }

    // A challenge expired and forgotten: one line for what prune forgot,
    // none for a prune that forgot nothing.
    ASSERT_EQ(run_admin(store_words({"issue", "--unit", "SN-1", "--ttl", "1"})).exit_code, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(run_admin(store_words({"prune", "--older-than", "0"})).exit_code, 0);
    ASSERT_EQ(run_admin(store_words({"prune", "--older-than", "0"})).exit_code, 0);
    const std::vector<std::string> pruned = trail(db, audited_as("alice"), {"--action", "prune"});
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_EQ(pruned[0].substr(0, 24), "prune 1 challenges expir");

    // The copy holds the line of its own making, and its fence adds one.
    const std::string copy = "sqlite:" + dir.file("copy.db");
    ASSERT_EQ(run_admin({"fence", "--store", copy, "--operator", "bob", "--without-changes", "--unit-challenges-per-minute", "6"}).exit_code, 0);
    const std::vector<std::string> fenced = trail(copy, "", {"--since", "1h"});
    ASSERT_GE(fenced.size(), 2u);
    EXPECT_EQ(fenced[fenced.size() - 2], "backup " + dir.file("copy.db"));
    EXPECT_EQ(fenced.back(), "fence all units: 0 changes replayed, 6 challenges a unit a minute (--unit-challenges-per-minute)");
    const std::vector<std::string> fence_line{
        "fence all units: 0 changes replayed, 6 challenges a unit a minute (--unit-challenges-per-minute)"};
    EXPECT_EQ(trail(copy, audited_as("bob"), {"--who", "bob"}), fence_line) << "the person claimed";
    EXPECT_EQ(trail(copy, audited_as("bob"), {"--who", audited_as("bob").substr(14)}), fence_line) << "the whole name";
    const std::vector<std::string> by_kernel = trail(copy, "", {"--who", kernel_person().second});
    EXPECT_EQ(by_kernel.back(), fence_line.back()) << "the kernel's person";
    EXPECT_TRUE(trail(copy, "", {"--who", "bo"}).empty()) << "a name is matched whole";

    // What looks and lists writes nothing.
    const size_t before = trail(db, "").size();
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"unit", "SN-1"}, {"units"}, {"token", "--list"}, {"audit"}}) {
        EXPECT_EQ(run_admin(store_words(words)).exit_code, 0) << words[0];
    }
    EXPECT_EQ(trail(db, "").size(), before);
}

// Without --operator the person is the login behind sudo or runuser, never
// the service's user the command runs as; sudo's SUDO_USER, which anyone
// can set, stands beside it.
TEST(AdminAudit, WithoutOperatorThePersonIsTheLoginOrSudoUser)
{
    temp_dir dir;
    const std::string db = "sqlite:" + dir.file("fleet.db");
    ASSERT_EQ(run_admin({"fleet-key", dir.file("k.key")}).exit_code, 0);
    const program_result made = run_program(
        "/usr/bin/env", {"env", "SUDO_USER=bob", KEYRESP_ADMIN_BIN, "provision", "--store", db, "--fleet-key",
                         dir.file("k.key"), "--serial", "SN-1", "--count", "1024", dir.file("sn1.bin")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // sudo's word is a claim like --operator's: beside the kernel's.
    EXPECT_EQ(trail(db, audited_as("bob"), {"--action", "provision"}), std::vector<std::string>{"provision SN-1"});
    EXPECT_NE(run_admin({"unit", "--store", db, "--operator", "bob\nroot", "SN-1"}).exit_code, 0)
        << "an operator's name goes into the trail as a serial does";
}

}  // namespace
