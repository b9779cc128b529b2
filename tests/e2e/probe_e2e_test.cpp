// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-admin probe against the real keyresp built with a key made for
// this build, against the same program built with the published test key,
// against stand-ins that each get one thing wrong, and (when a device build
// names one) against the device binary under its emulator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run_program.h"

namespace {

const std::string KEYS = KEYRESP_SOURCE_DIR "/tests/keys/";

struct probe_run {
    program_result r;
    nlohmann::json report;  // the --json report, when there is one
    std::set<std::string> failed;
};

class Probe : public ::testing::Test {
protected:
    void SetUp() override
    {
        records_ = dir_.file("unit-keys.bin");
        const std::vector<std::string> gen{KEYRESP_ADMIN_BIN, "gen-records", "--count", "1024", records_};
        ASSERT_EQ(run_program(gen[0], gen).exit_code, 0);
    }

    probe_run probe(const std::vector<std::string>& command, const std::string& signing_key,
                    std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv{KEYRESP_ADMIN_BIN, "probe", "--json", "--records", records_};
        if (!signing_key.empty()) {
            argv.push_back("--signing-key");
            argv.push_back(signing_key);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        probe_run p{run_program(argv[0], argv, 300), {}, {}};
        if (p.r.exit_code == 0 || p.r.exit_code == 1) {
            p.report = nlohmann::json::parse(p.r.out);
            for (const auto& c : p.report["checks"]) {
                if (!c["passed"].get<bool>()) {
                    p.failed.insert(c["name"].get<std::string>());
                }
            }
        }
        return p;
    }

    std::string reason(const probe_run& p, const std::string& check)
    {
        for (const auto& c : p.report["checks"]) {
            if (c["name"] == check) {
                return c["reason"];
            }
        }
        return "";
    }

    temp_dir dir_;
    std::string records_;
};

const std::string TEST_KEY_1024 = "f3 refuses the published test key test-only-signing-key.pem";
const std::string TEST_KEY_2048 = "f3 refuses the published test key test-only-2048-signing-key.pem";
const std::string TEST_KEY_OTHER = "f3 refuses the published test key test-only-other-signing-key.pem";

TEST_F(Probe, AUnitWithItsOwnKeyPassesEveryCheck)
{
    const probe_run p = probe({KEYRESP_PROBE_UNIT}, KEYRESP_PROBE_SIGNING_KEY);
    EXPECT_EQ(p.r.exit_code, 0) << p.r.out << p.r.err;
    EXPECT_EQ(p.failed, std::set<std::string>{});
    EXPECT_TRUE(p.report["passed"].get<bool>());
    EXPECT_FALSE(p.report["test_key_accepted"].get<bool>());
    EXPECT_EQ(p.report["program_path"], KEYRESP_PROBE_UNIT);
    EXPECT_EQ(p.report["version_line"], "Version V1.2");
    std::vector<std::string> names;
    for (const auto& c : p.report["checks"]) {
        names.push_back(c["name"]);
    }
    const std::vector<std::string> expected{
        "version", "f2 first record", "f2 middle record", "f2 last record", "f2 index past the end",
        "f1 with an index", "f1 without an index", "f1 nonces differ", "f3 takes a signed message",
        "f3 refuses a changed message", TEST_KEY_1024, TEST_KEY_2048, TEST_KEY_OTHER,
    };
    EXPECT_EQ(names, expected);
}

// The default build carries the published test key: whatever else passes,
// the probe fails and says why in words a factory line cannot miss.
TEST_F(Probe, AUnitBuiltWithThePublishedTestKeyFails)
{
    const probe_run p = probe({KEYRESP_BIN_WITH_TEST_KEY}, KEYS + "test-only-signing-key.pem");
    EXPECT_EQ(p.r.exit_code, 1);
    EXPECT_EQ(p.failed, std::set<std::string>{TEST_KEY_1024});
    EXPECT_TRUE(p.report["test_key_accepted"].get<bool>());
    EXPECT_NE(reason(p, TEST_KEY_1024).find("anyone can make signatures it accepts"), std::string::npos);

    // The same in plain text.
    const std::vector<std::string> argv{KEYRESP_ADMIN_BIN, "probe", "--records", records_, "--", KEYRESP_BIN_WITH_TEST_KEY};
    const program_result text = run_program(argv[0], argv);
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_NE(text.out.find("THE UNIT ACCEPTS SIGNATURES ANYONE CAN MAKE"), std::string::npos) << text.out;
}

// Each stand-in gets one thing wrong, and exactly the checks that look at
// that thing fail, with a reason that names it. The timeout is one that
// only a hang reaches, except for the stand-in that hangs.
TEST_F(Probe, EachFaultFailsExactlyItsCheck)
{
    const std::set<std::string> f2{"f2 first record", "f2 middle record", "f2 last record", "f2 index past the end"};
    const struct {
        std::string mode;
        std::set<std::string> failed;
        std::string check;   // one of them, whose reason must say
        std::string reason;  // this
    } cases[] = {
        {"crc", {"f1 with an index", "f1 without an index"}, "f1 with an index", "CRC"},
        {"position", f2, "f2 last record", "index 1023 gave record 0, not record 1023"},
        {"echo-blank", {"version"}, "version", "the echo does not end with the words sent"},
        {"nonce", {"f1 nonces differ"}, "f1 nonces differ", "the same nonce 000102030405060708090a0b"},
        // Accepting everything is accepting the published keys too.
        {"f3-accepts", {"f3 refuses a changed message", TEST_KEY_1024, TEST_KEY_2048, TEST_KEY_OTHER},
         "f3 refuses a changed message", "f3rsp:ok for the same signature over another message"},
        {"hang", f2, "f2 middle record", "no answer within the timeout of 1 s"},
    };
    for (const auto& c : cases) {
        const bool hangs = c.mode == "hang";
        const probe_run p = probe({PROBE_STANDIN, c.mode, KEYRESP_PROBE_UNIT}, KEYRESP_PROBE_SIGNING_KEY,
                                  {"--timeout", hangs ? "1" : "600"});
        EXPECT_EQ(p.r.exit_code, 1) << c.mode << p.r.err;
        EXPECT_NE(reason(p, c.check).find(c.reason), std::string::npos) << c.mode << ": " << reason(p, c.check);
        EXPECT_EQ(p.report["test_key_accepted"].get<bool>(), c.mode == "f3-accepts") << c.mode;
        if (!hangs) {
            EXPECT_EQ(p.failed, c.failed) << c.mode;
            continue;
        }
        // Under a one-second timeout a request to the real program may time
        // out on a loaded machine too; nothing else may fail.
        for (const std::string& name : c.failed) {
            EXPECT_NE(reason(p, name).find(c.reason), std::string::npos) << name << ": " << reason(p, name);
        }
        for (const std::string& name : p.failed) {
            EXPECT_TRUE(c.failed.count(name) == 1 || reason(p, name).find("no answer within") != std::string::npos)
                << name << ": " << reason(p, name);
        }
    }

    // A unit that fails every request fails every check, and says how.
    const probe_run p = probe({PROBE_STANDIN, "exit255", KEYRESP_PROBE_UNIT}, KEYRESP_PROBE_SIGNING_KEY);
    EXPECT_EQ(p.r.exit_code, 1);
    for (const auto& c : p.report["checks"]) {
        EXPECT_FALSE(c["passed"].get<bool>()) << c["name"];
        const std::string why = c["reason"];
        const bool names_it = why.find("exit status 255") != std::string::npos ||
                              why.find("only 0 f1 answers") != std::string::npos;
        EXPECT_TRUE(names_it) << c["name"] << ": " << why;
    }
    EXPECT_FALSE(p.report["test_key_accepted"].get<bool>());
}

// A unit that floods its console (here yes, which prints its words forever) is
// ended at the probe's limit for each request: every check fails and says
// why, at once rather than at the timeout, and the probe's memory stays
// what it is for a unit that answers.
TEST_F(Probe, AUnitThatFloodsItsConsoleFailsEveryCheckAtTheLimit)
{
    const probe_run normal = probe({KEYRESP_PROBE_UNIT}, KEYRESP_PROBE_SIGNING_KEY);
    ASSERT_EQ(normal.r.exit_code, 0);
    const probe_run flood = probe({"yes", "--"}, KEYRESP_PROBE_SIGNING_KEY, {"--timeout", "3"});
    EXPECT_EQ(flood.r.exit_code, 1) << flood.r.err;
    ASSERT_EQ(flood.report["checks"].size(), 13u);
    for (const auto& c : flood.report["checks"]) {
        EXPECT_FALSE(c["passed"].get<bool>()) << c["name"];
        const std::string why = c["reason"];
        const bool says = why.rfind("the unit printed more than 65536 bytes for one request", 0) == 0 ||
                          why == "only 0 f1 answers could be read";
        EXPECT_TRUE(says) << c["name"] << ": " << why;
    }
    EXPECT_GT(normal.r.max_rss_kb, 0);
    EXPECT_LT(flood.r.max_rss_kb, normal.r.max_rss_kb + 4096)
        << "the probe grew from " << normal.r.max_rss_kb << " KiB to " << flood.r.max_rss_kb << " KiB";
}

TEST_F(Probe, InputItCannotUseIsAUsageError)
{
    const std::vector<std::vector<std::string>> cases{
        {"probe", "--records", dir_.file("missing"), "--", KEYRESP_PROBE_UNIT},
        {"probe", "--records", records_, "--", dir_.file("no-such-program")},
        {"probe", "--records", records_, "--unit-records", "/data/key file.bin", "--", KEYRESP_PROBE_UNIT},
        {"probe", "--records", records_, "--unit-records", "/data/$(reboot)", "--", KEYRESP_PROBE_UNIT},
        {"probe", "--records", records_, "--signing-key", dir_.file("missing.pem"), "--", KEYRESP_PROBE_UNIT},
        {"probe", "--records", records_},
    };
    for (std::vector<std::string> args : cases) {
        args.insert(args.begin(), KEYRESP_ADMIN_BIN);
        const program_result r = run_program(args[0], args);
        EXPECT_EQ(r.exit_code, 2) << args[3] << " " << r.out;
        EXPECT_EQ(r.out, "") << args[3];
        EXPECT_NE(r.err, "") << args[3];
    }
}

// A device build points this at its binary and emulator; the device binary
// carries the published test key, so the alarm must fire and nothing else.
TEST_F(Probe, TheDeviceBinaryThroughItsEmulator)
{
    const char* device = std::getenv("KEYRESP_PROBE_DEVICE_BIN");
    const char* emulator = std::getenv("KEYRESP_EMULATOR");
    if (device == nullptr || *device == '\0' || emulator == nullptr || *emulator == '\0') {
        GTEST_SKIP() << "no device binary named (KEYRESP_PROBE_DEVICE_BIN, KEYRESP_EMULATOR)";
    }
    const probe_run p = probe({emulator, device}, KEYS + "test-only-signing-key.pem", {"--timeout", "60"});
    EXPECT_EQ(p.r.exit_code, 1) << p.r.out << p.r.err;
    EXPECT_EQ(p.failed, std::set<std::string>{TEST_KEY_1024}) << p.r.out;
    EXPECT_EQ(p.report["program_path"], device);
    EXPECT_TRUE(p.report["test_key_accepted"].get<bool>());
}

}  // namespace
