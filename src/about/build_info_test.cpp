// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What a build says it is, against what git, dpkg and openssl say.
#include "about/build_info.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/run_program.h"

namespace {

// Holds the build's account of itself against outside witnesses: git, dpkg-query and openssl are
// run as child programs, and their output is compared with keyresp_commit() and libraries(). The
// last test needs no child program; it checks that the two version texts carry the same facts. A
// program's output ends in a newline, so first_line cuts it before comparing; text without one
// comes back whole, since substr takes npos as "to the end".
std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

TEST(BuildInfo, TheCommitIsTheSourcesHead)
{
    const program_result git =
        run_program("git", {"git", "-C", KEYRESP_SOURCE_DIR, "rev-parse", "--short=12", "HEAD"});
    if (git.exit_code != 0) {
        GTEST_SKIP() << "a tree without its history: " << git.err;
    }
    const std::string commit = keyresp_commit();
    EXPECT_EQ(commit.substr(0, 12), first_line(git.out));
    // Twelve digits alone, or those digits and exactly "-modified", 21 characters in all; a longer
    // hash or another suffix fails.
    EXPECT_TRUE(commit.size() == 12 || commit.substr(12) == "-modified") << commit;
}

TEST(BuildInfo, TheLibrariesAreTheOnesInstalled)
{
    std::map<std::string, std::string> got;
    for (const library_version& l : libraries()) {
        EXPECT_FALSE(l.version.empty()) << l.name;
        got[l.name] = l.version;
    }
    // Debian's package versions begin with the library's own.
    const std::pair<const char*, const char*> packages[] = {{"sqlite", "libsqlite3-0"}, {"libpq", "libpq5"}};
    for (const auto& [name, package] : packages) {
        const program_result dpkg = run_program("dpkg-query", {"dpkg-query", "-W", "-f", "${Version}", package});
        ASSERT_EQ(dpkg.exit_code, 0) << dpkg.err;
        // rfind from position 0 can match only at the start, so this is a prefix test: 3.40.1
        // passes against 3.40.1-2. at() throws for a library missing from the list, which fails
        // the test too.
        EXPECT_EQ(dpkg.out.rfind(got.at(name), 0), 0u) << name << " " << got.at(name) << " against " << dpkg.out;
    }
    const program_result openssl = run_program("openssl", {"openssl", "version"});
    // The space at the end makes the match cover the whole version: 3.0.1 is not found in "OpenSSL
    // 3.0.11 ".
    EXPECT_NE(openssl.out.find("OpenSSL " + got.at("openssl") + " "), std::string::npos) << openssl.out;
}

TEST(BuildInfo, VersionTextNamesTheProgramVersionCommitAndLibraries)
{
    const std::string text = version_text("keyresp-admin");
    EXPECT_EQ(first_line(text),
              std::string("keyresp-admin ") + KEYRESP_PROJECT_VERSION + " (commit " + keyresp_commit() + ")");
    const std::string line = version_line("keyresp-verifier");
    EXPECT_EQ(line.find('\n'), std::string::npos);
    for (const library_version& l : libraries()) {
        EXPECT_NE(text.find(std::string(l.name) + " " + l.version), std::string::npos) << l.name;
        EXPECT_NE(line.find(std::string(l.name) + " " + l.version), std::string::npos) << l.name;
    }
}

}  // namespace
