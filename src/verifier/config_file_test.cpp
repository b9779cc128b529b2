// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace {

// Every call in a test writes the same verifier.conf, so a row's text replaces the one before it.
// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the path is returned.
std::string written(const temp_dir& dir, const std::string& text)
{
    const std::string path = dir.file("verifier.conf");
    std::ofstream(path) << text;
    return path;
}

TEST(ConfigFile, TheFileIsTheLastConfigAmongTheWords)
{
    const char* const words[] = {"keyresp-verifier", "--config", "a.conf", "--threads", "4", "--config=b.conf"};
    // Both spellings are among the words, --config a.conf and --config=b.conf, and the later one
    // wins.
    EXPECT_EQ(config_path(6, words), "b.conf");
    // The count cuts the same array short: with 3 words, --config=b.conf is out of sight and
    // a.conf is the last.
    EXPECT_EQ(config_path(3, words), "a.conf");
    EXPECT_EQ(config_path(2, words), "") << "--config without its file";
}

TEST(ConfigFile, AQuoteNotClosedIsToldOnItsLine)
{
    temp_dir dir;
    const struct {
        const char* text;
        const char* said;  // after FILE:
    } rows[] = {
        {"store = \"sqlite:a.db\"\nlisten = \"127.0.0.1:8460\n", "2: the value of listen has no closing double quote"},
        {"# listen = \"x\nstore = 'sqlite:a.db\n", "2: the value of store has no closing single quote"},
        {"store = \"\n", "1: the value of store has no closing double quote"},
        {"store = \"sqlite:a.db\"\nthreads = 4\n# \"\n", ""},
        {"store = sqlite:a.db\n", ""},
    };
    for (const auto& r : rows) {
        const std::string path = written(dir, r.text);
        EXPECT_EQ(unclosed_quote(path), *r.said ? path + ":" + r.said : "") << r.text;
    }
}

TEST(ConfigFile, ASettingThatMayNotRepeatIsRefusedOnItsSecondLineInAnyOneFile)
{
    temp_dir dir;
    const std::set<std::string> repeatable{"fleet-key", "trusted-proxy"};
    const struct {
        const char* file;
        const char* drop_in;  // verifier.conf.d/10-local.conf, "" for none
        const char* said;     // after FILE: of the file (f) or the drop-in (d)
    } rows[] = {
        {"ttl = 60\nthreads = 4\nttl = 30\n", "", "f3: ttl is set again (first on line 1)"},
        {"ttl = 60\nttl = 30\n", "", "f2: ttl is set again (first on line 1)"},
        {"max_failures = 3\n# x\nmax-failures = 4\n", "", "f3: max-failures is set again (first on line 1)"},
        {"fleet-key = a.key\nttl = 60\nfleet_key = b.key\ntrusted-proxy = ::1\ntrusted-proxy = 10.0.0.1\n", "", ""},
        {"ttl = 60\n", "ttl = 30\n", ""},  // a drop-in replaces the file's value
        {"ttl = 60\n", "threads = 2\nttl = 30\nttl = 20\n", "d3: ttl is set again (first on line 2)"},
        {"fleet-key = a.key\n", "fleet-key = b.key\nfleet-key = c.key\n", ""},
    };
    for (const auto& r : rows) {
        const std::string path = written(dir, r.file);
        const std::string drop_in = dir.file("verifier.conf.d/10-local.conf");
        // The rows share one folder, so the drop-in of an earlier row has to go first, or a row
        // with none would be read together with it.
        std::filesystem::remove_all(dir.file("verifier.conf.d"));
        // The folder is made only for a row that has a drop-in, so the other rows also cover a
        // file with no .d folder beside it.
        if (*r.drop_in) {
            std::filesystem::create_directory(dir.file("verifier.conf.d"));
            std::ofstream(drop_in) << r.drop_in;
        }
        std::string want;
        if (*r.said) {
            // The first letter picks the file and is then skipped: "d3: ttl is set again" becomes
            // the drop-in's path, a colon and "3: ttl is set again". Lines are counted within that
            // file alone.
            want = (r.said[0] == 'f' ? path : drop_in) + ":" + (r.said + 1) +
                   "; only fleet-key and trusted-proxy may be given more than once";
        }
        EXPECT_EQ(set_twice(path, repeatable), want) << r.file << "|" << r.drop_in;
    }
}

TEST(ConfigFile, AnOptionsMistakeIsToldOnItsLineUnlessTheWordsGaveIt)
{
    temp_dir dir;
    const std::string path = written(dir, "store = \"sqlite:a.db\"\n\n# a comment\nthreds = 4\nmax_failures = 0\n");
    const char* const file_only[] = {"keyresp-verifier", "--config", path.c_str()};
    const char* const both[] = {"keyresp-verifier", "--config", path.c_str(), "--max-failures=0"};
    const std::string help = " (keyresp-verifier --help lists the options)";
    // CLI11's wording is replaced here, while a bad value's message below is kept whole behind its
    // line.
    EXPECT_EQ(located("INI was not able to parse threds", 3, file_only, path),
              path + ":4: threds is not an option of keyresp-verifier (keyresp-verifier --help lists them)");
    EXPECT_EQ(located("--max-failures: Value 0 not in range 1 to 1000", 3, file_only, path),
              path + ":5: --max-failures: Value 0 not in range 1 to 1000")
        << "fleet_key and fleet-key are one name";
    EXPECT_EQ(located("--max-failures: Value 0 not in range 1 to 1000", 4, both, path),
              "--max-failures: Value 0 not in range 1 to 1000" + help);
    EXPECT_EQ(located("--ttl: Value 0 not in range", 3, file_only, path), "--ttl: Value 0 not in range" + help)
        << "an option the file lacks has no line";
    EXPECT_EQ(located("--listen is wrong", 1, file_only, ""), "--listen is wrong" + help);
}

}  // namespace
