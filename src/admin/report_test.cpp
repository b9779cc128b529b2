// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace {

// Prints filled-in structs into a string stream and compares the text character by character, so a
// change of wording or spacing in the printers shows up here. The JSON form is parsed again and
// compared by value, which leaves key order and spacing free.
std::string printed(const f1_check& c, bool json)
{
    std::ostringstream out;
    print_f1_check(out, c, json);
    return out.str();
}

TEST(AdminReport, F1CheckInTextAndJson)
{
    f1_check c;
    c.record_id = byte_string(8, 0xab);
    c.nonce = byte_string(12, 1);
    c.received_crc = 0x12ef;
    EXPECT_EQ(printed(c, false), "no record has the record_id abababababababab\n");
    // The same struct is altered step by step from no match to two and then one, to reach each
    // text branch in turn.
    c.matches = {3, 9};
    EXPECT_EQ(printed(c, false),
              "the record_id abababababababab stands in 2 records: 3 9; the answer cannot be checked\n");
    c.matches = {3};
    c.expected_crc = 0x0001;
    EXPECT_EQ(printed(c, false), "record 3 (record_id abababababababab), nonce 010101010101010101010101, "
                                 "crc 12ef, expected 0001: INVALID\n");
    const auto j = nlohmann::json::parse(printed(c, true));
    // The field was never set to true; the printer reports it as given and does not compare the
    // two CRCs itself.
    EXPECT_EQ(j["valid"], false);
    EXPECT_EQ(j["records"], nlohmann::json::array({3}));
    EXPECT_EQ(j["crc"], 0x12ef);
    EXPECT_EQ(j["expected_crc"], 1);
}

TEST(AdminReport, ProbeReportWithTheAlarm)
{
    probe_report r;
    r.program_path = "/usr/bin/keyresp";
    // The version line stays unset on purpose, which brings out "(none)" although a check named
    // version passed.
    r.checks = {{"version", true, "Version V1.2"}, {"f3 refuses the published test key k.pem", false, "why"}};
    r.test_key_accepted = true;
    std::ostringstream out;
    print_probe_report(out, r, false);
    EXPECT_EQ(out.str(), "unit program path: /usr/bin/keyresp\n"
                         "unit version line: (none)\n"
                         "pass  version: Version V1.2\n"
                         "FAIL  f3 refuses the published test key k.pem: why\n"
                         "\nTHE UNIT ACCEPTS SIGNATURES ANYONE CAN MAKE: its keyresp was built with a published "
                         "test key (KEYRESP_VERIFY_KEY not set). Do not ship it.\n"
                         "1 of 2 checks failed\n");
}

}  // namespace
