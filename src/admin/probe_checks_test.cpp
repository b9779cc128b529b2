// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/probe_checks.h"

#include <gtest/gtest.h>

#include "admin/records.h"
#include "support/model.h"

namespace {

// A unit played in-process: it answers as keyresp does, through the plain
// models, with `spoil` applied to each reply.
struct fake_unit {
    // The smallest count that make_records takes. reply() wraps indexes with a literal 1024, so
    // the two numbers have to change together.
    byte_string records = make_records(1024);
    // Every f1 answer carries these same bytes, so two answers from this fake must fail
    // check_nonces_differ.
    byte_string nonce{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Given to every f3 request whatever its signature, so a test picks the outcome by setting
    // this word.
    std::string f3_answer = "failed";
    // Called last in reply(), when the result is complete, so it can replace any part of it; the
    // default changes nothing.
    std::function<void(const std::vector<std::string>&, process_result&)> spoil = [](auto&, auto&) {};

    process_result reply(const std::vector<std::string>& words) const
    {
        process_result r;
        r.exit_code = 0;
        // The echo that check_version splits off: the program path, then each word followed by one
        // blank.
        r.out = "/usr/bin/keyresp ";
        for (const std::string& w : words) {
            r.out += w + " ";
        }
        if (words[0] == "-v") {
            r.out += "Version V1.2 \r\n";
        } else if (words[0] == "f2") {
            r.out += "\nf2rsp:" + model_base64_encode(record_of(records, std::stoul(words[2]) % 1024)) + "\n";
        } else if (words[0] == "f1") {
            // A fourth word is there only when the check asked for an index. Otherwise record 9
            // answers, and any single record would do, as check_f1_answer then accepts whichever
            // one matches.
            const byte_string record = record_of(records, words.size() > 3 ? std::stoul(words[3]) % 1024 : 9);
            const byte_string answer = model_f1_answer(record, nonce, *model_base64_decode(words[2]));
            r.out += "\nf1rsp:" + model_base64_encode(answer) + "\n";
        } else if (words[0] == "f3") {
            r.out += "\nf3rsp:" + f3_answer + "\n";
        }
        spoil(words, r);
        return r;
    }

    probe_unit unit() const
    {
        // The records are copied but the lambda holds `this`, so the fake must outlive the unit.
        // Changes to `spoil` or `f3_answer` made after this call still take effect.
        return {records, "keys.bin", "/etc/keys.bin", 10, [this](const auto& words) { return reply(words); }};
    }
};

// The fake echoes the message and signature without verifying them, so their content decides no
// result here.
const signed_message MESSAGE{"test-only-signing-key.pem", "m", "c2ln"};

TEST(ProbeChecks, AUnitThatAnswersRightPassesEach)
{
    const fake_unit fake;
    const probe_unit unit = fake.unit();
    probe_report report;
    const probe_check version = check_version(unit, report);
    EXPECT_TRUE(version.passed) << version.reason;
    EXPECT_EQ(report.program_path, "/usr/bin/keyresp");
    EXPECT_EQ(report.version_line, "Version V1.2");
    // The first record, one in the middle, the last, and an index past the end that wraps: 1365 %
    // 1024 is 341.
    for (const uint32_t index : {0u, 512u, 1023u, 1365u}) {
        const probe_check c = check_f2_read(unit, "f2", index);
        EXPECT_TRUE(c.passed) << c.reason;
        EXPECT_EQ(c.reason, "index " + std::to_string(index) + ": record " + std::to_string(index % 1024));
    }
    std::vector<byte_string> nonces;
    EXPECT_TRUE(check_f1_answer(unit, "f1", 700, nonces).passed);
    const probe_check unindexed = check_f1_answer(unit, "f1", -1, nonces);
    EXPECT_TRUE(unindexed.passed) << unindexed.reason;
    EXPECT_EQ(nonces, (std::vector<byte_string>{fake.nonce, fake.nonce}));
    EXPECT_FALSE(check_nonces_differ(nonces).passed);
    bool accepted = false;
    // The fake says "failed" to every f3 request, so both refusal checks pass and the check that
    // wants "ok" fails.
    EXPECT_TRUE(check_f3_refuses_published(unit, MESSAGE, accepted).passed);
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(check_f3_refuses_changed(unit, MESSAGE).passed);
    EXPECT_FALSE(check_f3_takes(unit, MESSAGE).passed);
}

TEST(ProbeChecks, WrongAnswersFailWithTheirReason)
{
    fake_unit fake;
    fake.spoil = [&fake](const std::vector<std::string>& words, process_result& r) {
        if (words[0] == "f2") {
            // Answers with record 3 whatever index was asked for, behind an echo with another
            // program path.
            r.out = "k " + words[0] + " " + words[1] + " " + words[2] + " \nf2rsp:" +
                    model_base64_encode(record_of(fake.records, 3)) + "\n";
        }
        if (words[0] == "f1" && words.size() > 3 && words[3] != "4") {
            // Asks the fake again for record 4 with the same challenge, so the answer is right in
            // all but its record. The inner call runs this same function, and the test for "4"
            // above is what ends the recursion.
            r.out = fake.reply({"f1", words[1], words[2], "4"}).out;
        }
    };
    fake.f3_answer = "ok";
    const probe_unit unit = fake.unit();
    // make_records gives no two records the same id, so record 3 is the only one found_where can
    // name.
    EXPECT_EQ(check_f2_read(unit, "f2", 7).reason, "index 7 gave record 3, not record 7");
    std::vector<byte_string> nonces;
    EXPECT_EQ(check_f1_answer(unit, "f1", 8, nonces).reason, "answered from record 4, not record 8");
    bool accepted = false;
    const probe_check published = check_f3_refuses_published(unit, MESSAGE, accepted);
    EXPECT_FALSE(published.passed);
    EXPECT_TRUE(accepted);
    EXPECT_NE(published.reason.find("anyone can make signatures it accepts"), std::string::npos);
}

// A unit that floods its console is ended at the limit by the runner; every
// check that asked it fails and says so.
TEST(ProbeChecks, AFloodFailsEveryCheckWithItsReason)
{
    fake_unit fake;
    fake.spoil = [](const std::vector<std::string>&, process_result& r) {
        // The state run_process leaves after cutting a flood: the limit's worth of output, no exit
        // code and the flag set.
        r.out = std::string(PROBE_OUTPUT_LIMIT, 'y');
        r.exit_code = -1;
        r.over_limit = true;
    };
    const probe_unit unit = fake.unit();
    probe_report report;
    std::vector<byte_string> nonces;
    bool accepted = false;
    const std::vector<probe_check> checks{
        check_version(unit, report), check_f2_read(unit, "f2", 0), check_f1_answer(unit, "f1", 0, nonces),
        check_f3_takes(unit, MESSAGE), check_f3_refuses_published(unit, MESSAGE, accepted)};
    for (const probe_check& c : checks) {
        EXPECT_FALSE(c.passed);
        // rfind from position 0 matches only at the start, so more text may follow. 65536 is
        // PROBE_OUTPUT_LIMIT, 64 * 1024.
        EXPECT_EQ(c.reason.rfind("the unit printed more than 65536 bytes for one request", 0), 0u) << c.reason;
    }
    // An unreadable reply must leave neither an accepted test key nor a nonce behind.
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(nonces.empty());
}

}  // namespace
