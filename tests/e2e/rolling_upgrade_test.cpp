// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A fleet upgraded as docs/operating.md says, under load, on both engines:
// the store made by the build before this release (schema 10), two of its
// verifiers judging for clients; one replaced in place by this release's,
// which serves the older schema as it is; this release's keyresp-admin
// migrate, while both serve; the other replaced. Clients ride out each
// restart on the same port; afterwards no record and no challenge was
// valid twice, every valid answer is kept, and no clone was taken.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "support/checking_clients.h"
#include "support/fixtures.h"
#include "support/postgres_server.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

constexpr size_t VALID_BETWEEN = 100;
constexpr std::chrono::seconds WITHIN{60};

// The older release's program.
std::string previous(const std::string& name)
{
    return std::string(KEYRESP_PREVIOUS_DIR) + "/" + name;
}

class RollingUpgrade : public ::testing::TestWithParam<const char*> {};

TEST_P(RollingUpgrade, VerifiersReplacedOneAtATimeAroundTheMigrationKeepEachRecordOnce)
{
    temp_dir dir;
    const std::string url = std::string(GetParam()) == "sqlite" ? "sqlite:" + dir.file("fleet.db")
                                                                 : shared_postgres().new_database();
    const auto old_admin = [&](const std::vector<std::string>& words) {
        std::vector<std::string> argv{previous("keyresp-admin")};
        argv.insert(argv.end(), words.begin(), words.end());
        const program_result r = run_program(argv[0], argv, 60);
        EXPECT_EQ(r.exit_code, 0) << words[0] << ": " << r.err;
        return r;
    };
    old_admin({"fleet-key", dir.file("fleet.key")});
    old_admin({"provision", "--store", url, "--fleet-key", dir.file("fleet.key"), "--serial", "SN-1", "--count",
               "419430", dir.file("sn1.bin")});
    const std::string token =
        without_line_end(old_admin({"token", "--store", url, "--name", "backend", "--role", "check"}).out);
    const bytes records = read_file(dir.file("sn1.bin"));

    const std::vector<std::string> words{"--store", url, "--fleet-key", dir.file("fleet.key"),
                                         "--unit-challenges-per-minute", "100000"};
    process_options older;
    older.program = previous("keyresp-verifier");
    verifier_process one(words, dir.file("log-1"), older);
    verifier_process two(words, dir.file("log-2"), older);
    checking_clients clients({&one, &two}, 3, token, records);
    ASSERT_TRUE(clients.wait_for_valid(VALID_BETWEEN, WITHIN)) << "no verdicts from the older release";

    one.restart(words);
    EXPECT_TRUE(clients.wait_for_valid(clients.valid() + VALID_BETWEEN, WITHIN))
        << "no verdicts with a verifier of this release on the older schema";
    const program_result migrated = run_admin({"migrate", "--store", url}, 300);
    EXPECT_EQ(migrated.exit_code, 0) << migrated.err;
    EXPECT_NE(migrated.out.find("migrated schema 10 to"), std::string::npos) << migrated.out;
    EXPECT_TRUE(clients.wait_for_valid(clients.valid() + VALID_BETWEEN, WITHIN)) << "no verdicts after the migration";
    // The older release's programs, started on the migrated store, say
    // they do not know its schema; the one still running serves on.
    std::vector<std::string> argv{previous("keyresp-admin"), "unit", "--store", url, "SN-1"};
    const program_result older_admin = run_program(argv[0], argv, 60);
    EXPECT_EQ(older_admin.exit_code, 2) << older_admin.out;
    EXPECT_NE(older_admin.err.find("knows versions up to 10"), std::string::npos) << older_admin.err;
    two.restart(words);
    EXPECT_TRUE(clients.wait_for_valid(clients.valid() + VALID_BETWEEN, WITHIN))
        << "no verdicts with both verifiers of this release";

    const std::vector<seen_check> seen = clients.stop();
    EXPECT_EQ(one.stop(), 0);
    EXPECT_EQ(two.stop(), 0);
    const size_t valid = expect_each_record_taken_once(url, dir.file("fleet.key"), records, seen);
    std::cerr << seen.size() << " checks, " << valid << " valid, " << clients.unanswered()
              << " requests without a verdict, longest without a verdict " << longest_gap_s(seen) << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Engines, RollingUpgrade, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
