// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace {

// read_config over `words`: its status, and what it said.
int read_words(const std::vector<std::string>& words, verifier_config& c, std::string& said)
{
    // The pointers in argv point into the strings of `words`, which outlive the call. There is no
    // null pointer at the end, so argc alone tells read_config where the words stop.
    std::vector<const char*> argv;
    for (const std::string& w : words) {
        argv.push_back(w.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    const int status = read_config(static_cast<int>(argv.size()), argv.data(), c, out, err);
    // Only the error stream is handed back. What --version prints goes to `out` and is dropped, so
    // a row for it expects nothing said.
    said = err.str();
    return status;
}

// The configuration these words make, all of it checked; a --store or
// --fleet-key among them in place of the usual ones.
verifier_config read(const std::vector<std::string>& more)
{
    std::vector<std::string> words{"keyresp-verifier"};
    // Only the first word is looked at, so a row that replaces the store or the key must begin
    // with it. {"--store", "sqlite:b.db", "--threads", "64"} gets the usual key but not the usual
    // store; a --fleet-key further along would be added to "k", not replace it.
    const bool own = !more.empty() && (more[0] == "--store" || more[0] == "--fleet-key");
    if (!own || more[0] != "--store") {
        words.insert(words.end(), {"--store", "sqlite:a.db"});
    }
    if (!own || more[0] != "--fleet-key") {
        words.insert(words.end(), {"--fleet-key", "k"});
    }
    words.insert(words.end(), more.begin(), more.end());
    verifier_config c;
    std::string said;
    // EXPECT and not ASSERT, as gtest's ASSERT macros return without a value and this function
    // returns a configuration. After a failure the caller goes on with whatever was filled in.
    EXPECT_EQ(read_words(words, c, said), -1) << said;
    return c;
}

// Each row is compared with the defaults through both functions, so a row also shows that the
// other one stays silent: --ttl 30 must give the change "ttl 60 -> 30" and an empty restart list.
TEST(Options, EachSettingIsEitherReloadedOrNeedsARestart)
{
    // The rows' old values are the defaults read here. A changed default, such as 60 for ttl,
    // changes the expected text of its row.
    const verifier_config base = read({});
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> restart;
        std::vector<std::string> reloaded;
    } rows[] = {
        {{"--ttl", "30"}, {}, {"ttl 60 -> 30"}},
        {{"--max-failures", "9"}, {}, {"max-failures 5 -> 9"}},
        {{"--unit-challenges-per-minute", "7"}, {}, {"unit-challenges-per-minute 6 -> 7"}},
        {{"--anonymous-challenges-per-minute", "8"}, {}, {"anonymous-challenges-per-minute 600000 -> 8"}},
        {{"--token-unit-challenges-per-minute", "2"}, {}, {"token-unit-challenges-per-minute 0 -> 2"}},
        {{"--token-challenges-per-minute", "3"}, {}, {"token-challenges-per-minute 120000 -> 3"}},
        {{"--token-unit-wrong-answers-per-hour", "4"}, {}, {"token-unit-wrong-answers-per-hour 5 -> 4"}},
        {{"--token-wrong-answers-per-hour", "5"}, {}, {"token-wrong-answers-per-hour 600 -> 5"}},
        {{"--ttl", "30", "--max-failures", "9"}, {}, {"ttl 60 -> 30", "max-failures 5 -> 9"}},
        {{"--store", "sqlite:b.db", "--threads", "64"}, {"--store"}, {}},
        {{"--fleet-key", "k", "--fleet-key", "k2"}, {"--fleet-key"}, {}},
        {{"--listen", "127.0.0.1:9"}, {"--listen"}, {}},
        {{"--threads", "3"}, {"--threads"}, {}},
        {{"--max-connections", "10"}, {"--max-connections"}, {}},
        {{"--max-connections-per-client", "10"}, {"--max-connections-per-client"}, {}},
        {{"--request-timeout", "9"}, {"--request-timeout"}, {}},
        {{"--trusted-proxy", "127.0.0.2"}, {"--trusted-proxy"}, {}},
        {{"--store-timeout", "900"}, {"--store-timeout"}, {}},
        {{"--changes", "x.changes"}, {"--changes"}, {}},
        {{"--prune-after", "0"}, {"--prune-after"}, {}},
        {{"--census-units-per-second", "0"}, {"--census-units-per-second"}, {}},
        {{"--log-format", "json"}, {"--log-format"}, {}},
        {{"--log-probes"}, {"--log-probes"}, {}},
        {{"--threads", "64", "--listen", "127.0.0.1:8460"}, {}, {}},  // as they were
    };
    // The number of threads depends on the store when it is not given. The --store row therefore
    // gives --threads 64, the value the base has, so that --store is the one difference reported.
    for (const auto& r : rows) {
        const verifier_config next = read(r.words);
        EXPECT_EQ(needs_restart(base, next), r.restart) << r.words[0];
        EXPECT_EQ(reloaded(base.settings, next.settings), r.reloaded) << r.words[0];
    }
    // The loop cannot notice an option that has no row. This count fails when the table grows or
    // shrinks, and is changed together with the rows.
    EXPECT_EQ(RELOADABLE.size(), 8u) << "a new reloadable option has a row above";
}

// The shipped file, its drop-ins and the words, as an operator lays them:
// a repeatable option's every line counted wherever it stands, any other
// option's last, the words over them all.
TEST(Options, TheFileAndItsDropInsAreOneConfiguration)
{
    temp_dir dir;
    const std::string conf = dir.file("verifier.conf");
    // Each stream is a temporary, closed at the end of its statement, so the file is complete
    // before read_config opens it. The two fleet-key lines stand apart to show that a repeatable
    // option need not be in one block.
    std::ofstream(conf) << "store = \"sqlite:a.db\"\nfleet-key = \"k1.key\"\nttl = 60\nfleet-key = \"k2.key\"\n"
                           "max-failures = 4\n";
    std::filesystem::create_directory(conf + ".d");
    std::ofstream(conf + ".d/20-keys.conf") << "fleet-key = \"k3.key\"\n";
    std::ofstream(conf + ".d/10-limits.conf") << "ttl = 30\ntrusted-proxy = 10.0.0.1\ntrusted-proxy = 10.0.0.2\n";
    // No other file sets ttl to 5, so that value in the result would mean that a name not ending
    // in .conf had been read.
    std::ofstream(conf + ".d/10-limits.conf.dpkg-old") << "ttl = 5\n";
    // max-failures is now set in three layers: 4 in the main file, 7 here and 9 on the command
    // line. The 9 has to win.
    std::ofstream(conf + ".d/30-local.conf") << "max-failures = 7\n";
    verifier_config c;
    std::string said;
    ASSERT_EQ(read_words({"keyresp-verifier", "--config", conf, "--max-failures", "9"}, c, said), -1) << said;
    EXPECT_EQ(c.fleet_keys, (std::vector<std::string>{"k1.key", "k2.key", "k3.key"}))
        << "a line apart, or in a drop-in, is a key all the same";
    EXPECT_EQ(c.settings.challenge_ttl_s, 30) << "the drop-in over the shipped file, .dpkg-old no drop-in";
    EXPECT_EQ(c.http.trusted_proxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(c.settings.max_failures, 9u) << "the words over every file";

    // An empty value drops the lines before it: a drop-in replaces the
    // shipped file's key (a key in a token for the file, say).
    std::ofstream(conf + ".d/25-token.conf") << "fleet-key =\nfleet-key = \"pkcs11:token=keyresp;object=fleet?a=1&b=2\"\n";
    // 25-token.conf sorts after 20-keys.conf, so its empty value drops k1 and k2 from the main
    // file and k3 from the drop-in. `c` still holds those three from the read before, so this also
    // shows that a new read replaces the list and does not add to it.
    ASSERT_EQ(read_words({"keyresp-verifier", "--config", conf}, c, said), -1) << said;
    EXPECT_EQ(c.fleet_keys, (std::vector<std::string>{"pkcs11:token=keyresp;object=fleet?a=1&b=2"}));
    // Opening the file again truncates it, which leaves the empty value with no key after it.
    std::ofstream(conf + ".d/25-token.conf") << "fleet-key =\n";
    EXPECT_EQ(read_words({"keyresp-verifier", "--config", conf}, c, said), 2) << "no key left is no key given";
    EXPECT_NE(said.find("--fleet-key is required"), std::string::npos) << said;
    // With this file still there the configuration would have no key, and the checks below could
    // fail for that reason and not for their own.
    std::filesystem::remove(conf + ".d/25-token.conf");

    // A drop-in's mistake is told on its own line.
    std::ofstream(conf + ".d/40-typo.conf") << "\nthreds = 4\n";
    EXPECT_EQ(read_words({"keyresp-verifier", "--config", conf}, c, said), 2);
    EXPECT_EQ(said, "keyresp-verifier: " + conf + ".d/40-typo.conf:2: threds is not an option of keyresp-verifier "
                    "(keyresp-verifier --help lists them)\n");
    // A setting that may be given once, given on two lines of one file,
    // is no guess at which one was meant.
    std::filesystem::remove(conf + ".d/40-typo.conf");
    std::ofstream(conf + ".d/40-twice.conf") << "ttl = 20\n\nttl = 10\n";
    EXPECT_EQ(read_words({"keyresp-verifier", "--config", conf}, c, said), 2);
    EXPECT_EQ(said, "keyresp-verifier: " + conf + ".d/40-twice.conf:3: ttl is set again (first on line 1); only "
                    "fleet-key and trusted-proxy may be given more than once\n");
}

// A proxy's address as the system writes a peer's, however it was given:
// 0:0:0:0:0:0:0:1 is the ::1 that connections come from.
TEST(Options, TrustedProxiesAreWrittenAsPeersAre)
{
    // One address for each rewriting: zeros compressed, letters lowered, plain IPv4 left alone,
    // and an IPv4-mapped address reduced to its IPv4 form. The result keeps the order given.
    const verifier_config c = read({"--trusted-proxy", "0:0:0:0:0:0:0:1", "--trusted-proxy", "2001:DB8::0:1",
                                    "--trusted-proxy", "127.0.0.2", "--trusted-proxy", "::ffff:10.0.0.1"});
    EXPECT_EQ(c.http.trusted_proxies, (std::vector<std::string>{"::1", "2001:db8::1", "127.0.0.2", "10.0.0.1"}));
}

// Each row's words follow a store and a key that are enough by themselves, so the status comes
// from the row. The limit for one token may equal the unit's (10 and 10 go on) but not exceed it
// (7 against the default 6 is refused).
TEST(Options, WordsTheConfigurationCannotTakeSayWhy)
{
    const struct {
        std::vector<std::string> words;
        int status;
        const char* said;
    } rows[] = {
        {{"--version"}, 0, ""},
        {{"--listen", "127.0.0.1"}, 2, "keyresp-verifier: --listen is ADDRESS:PORT\n"},
        {{"--threads", "0"}, 2, "keyresp-verifier: --threads: Value 0 not in range 1 to 1024 (keyresp-verifier "
                                "--help lists the options)\n"},
        {{"--config", "/nonexistent/verifier.conf"}, 2, "keyresp-verifier: "},
        {{"--ttl", "5", "--ttl", "6"}, 2, "keyresp-verifier: --ttl: At Most 1 required but received 2"},
        {{"--unit-challenges-per-minute", "10", "--token-unit-challenges-per-minute", "50"}, 2,
         "keyresp-verifier: --token-unit-challenges-per-minute 50 is above --unit-challenges-per-minute 10: one token "
         "could take every challenge of a unit"},
        {{"--token-unit-challenges-per-minute", "7"}, 2, "keyresp-verifier: --token-unit-challenges-per-minute 7 is "
                                                          "above --unit-challenges-per-minute 6"},
        {{"--unit-challenges-per-minute", "10", "--token-unit-challenges-per-minute", "10"}, -1, ""},
    };
    for (const auto& r : rows) {
        std::vector<std::string> words{"keyresp-verifier", "--store", "sqlite:a.db", "--fleet-key", "k"};
        words.insert(words.end(), r.words.begin(), r.words.end());
        verifier_config c;
        std::string said;
        EXPECT_EQ(read_words(words, c, said), r.status) << r.words[0];
        // Only the start of the message is compared, as long as the expected text. An empty
        // expectation therefore matches anything, and in those rows the status is the whole check.
        EXPECT_EQ(said.substr(0, std::string(r.said).size()), r.said) << r.words[0];
    }
}

}  // namespace
