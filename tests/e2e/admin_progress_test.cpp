// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Long admin work on a terminal shows a progress line, redrawn in place and
// wiped at the end; into a pipe, or with --json, nothing but the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run_program.h"

namespace {

// `words` run by keyresp-admin on a terminal of its own (script(1) gives
// it a pseudo-terminal): what the terminal showed, both streams together.
program_result on_a_terminal(const std::vector<std::string>& words)
{
    std::string command = KEYRESP_ADMIN_BIN;
    for (const std::string& w : words) {
        command += " '" + w + "'";
    }
    return run_program("script", {"script", "--quiet", "--return", "--command", command, "/dev/null"}, 120);
}

TEST(AdminProgress, OnATerminalALineThatIsWipedInAPipeNothing)
{
    temp_dir dir;
    const std::string db = "sqlite:" + dir.file("fleet.db");
    ASSERT_EQ(run_admin({"fleet-key", dir.file("k.key")}).exit_code, 0);
    std::string serials;
    for (int i = 0; i < 150; i++) {
        serials += "SN-" + std::to_string(i) + "\n";
    }
    write_file(dir.file("serials"), bytes(serials.begin(), serials.end()));
    std::filesystem::create_directory(dir.file("t"));
    std::filesystem::create_directory(dir.file("p"));
    const auto provision = [&](const std::string& folder, const std::string& first) {
        return std::vector<std::string>{"provision", "--store", db, "--fleet-key", dir.file("k.key"), "--serials",
                                        dir.file("serials"), "--count", "1024", "--folder", dir.file(folder),
                                        "--operator", first};
    };

    const program_result shown = on_a_terminal(provision("t", "ops"));
    ASSERT_EQ(shown.exit_code, 0) << shown.out;
    EXPECT_NE(shown.out.find("\rprovision: 1 of 150 units"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("unit SN-149: 1024 records written to"), std::string::npos);
    // Every output line starts clean: the progress was wiped before it.
    EXPECT_EQ(shown.out.find("unitsunit"), std::string::npos);
    EXPECT_EQ(shown.out.find("units, unit"), std::string::npos);

    // A pipe gets the lines alone, one a unit.
    std::filesystem::remove(dir.file("fleet.db"));
    const program_result piped = run_admin(provision("p", "ops"));
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(std::count(piped.out.begin(), piped.out.end(), '\n'), 150);
    EXPECT_EQ(piped.out.find('\r'), std::string::npos);

    // An import counts records.
    ASSERT_EQ(run_admin({"gen-records", "--count", "20000", dir.file("old.bin")}).exit_code, 0);
    const program_result imported =
        on_a_terminal({"import", "--store", db, "--fleet-key", dir.file("k.key"), "--serial", "OLD-1", dir.file("old.bin")});
    ASSERT_EQ(imported.exit_code, 0) << imported.out;
    EXPECT_NE(imported.out.find("\rimport: "), std::string::npos) << imported.out;
    EXPECT_NE(imported.out.find(" of 20,000 records"), std::string::npos) << imported.out;

        // A listing on a terminal shows its count; with --json, nothing extra.
    const program_result listed = on_a_terminal({"units", "--store", db});
    EXPECT_NE(listed.out.find("\rlisting: "), std::string::npos) << listed.out;
    const program_result json = on_a_terminal({"units", "--store", db, "--json"});
    EXPECT_EQ(json.out.find("listing:"), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find('\r'), json.out.find("\r\n")) << "no carriage return but the terminal's line ends";
}

}  // namespace
