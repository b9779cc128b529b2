// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// journald reads "<N>" off the start of a line as its priority
// (sd-daemon(3)); json lines parse as JSON whatever the note holds.
TEST(Log, LinesCarryTheirPriorityAndParseAsTheyClaim)
{
    // The note holds quotes and a control byte, which the text form passes through as they are and
    // the JSON form has to escape and give back unchanged.
    const request_line spent{"10.0.0.7", "POST", "/v1/checks", 200, "record_spent record_id 17 \"x\"\x01",
                             "ab12", "backend", 0.0012345};
    const log_style journal{log_format::text, true};
    // 0.0012345 s is 1.2345 ms, which has no exact double; the value printed lies just under it,
    // hence 1.234 and not 1.235.
    EXPECT_EQ(request_text(journal, spent),
              "<6>10.0.0.7 POST /v1/checks 200 record_spent record_id 17 \"x\"\x01 request_id=ab12 token=backend "
              "ms=1.234\n");
    // A 503 would be written at warning, so the missing "<4>" comes from the default style and not
    // from the status.
    EXPECT_EQ(request_text({}, {"::1", "GET", "/readyz", 503, "store_unavailable: down", "c0", "", 0.5}),
              "::1 GET /readyz 503 store_unavailable: down request_id=c0 ms=500.000\n")
        << "no prefix off the journal, no token before one was accepted";
    EXPECT_EQ(event_text(journal, log_priority::warning, "reload refused"), "<4>keyresp-verifier: reload refused\n");

    const struct {
        int status;
        log_priority p;
    } rows[] = {{200, log_priority::info}, {201, log_priority::info}, {401, log_priority::notice},
                {429, log_priority::notice}, {503, log_priority::warning}, {500, log_priority::err},
                {505, log_priority::err}};
    for (const auto& r : rows) {
        EXPECT_EQ(priority_of(r.status), r.p) << r.status;
    }

    const std::string line = request_text({log_format::json, true}, spent);
    // rfind from position 0 matches only at the start of the line. It is an ASSERT because the
    // parse below cuts off exactly the three characters of "<6>".
    ASSERT_EQ(line.rfind("<6>{", 0), 0u) << line;
    const auto j = nlohmann::json::parse(line.substr(3));
    EXPECT_EQ(j["priority"], "info");
    EXPECT_EQ(j["status"], 200);
    EXPECT_EQ(j["token"], "backend");
    EXPECT_EQ(j["request_id"], "ab12");
    EXPECT_EQ(j["note"], "record_spent record_id 17 \"x\"\x01");
    EXPECT_DOUBLE_EQ(j["duration_seconds"].get<double>(), 0.0012345);
    // The byte 0xff occurs in no UTF-8 text, so dump would throw here under its default handler.
    const auto e = nlohmann::json::parse(event_text({log_format::json, false}, log_priority::err, "bad \xff"));
    EXPECT_EQ(e["priority"], "err");
    EXPECT_EQ(e["message"].get<std::string>().substr(0, 4), "bad ") << "a byte that is no UTF-8 replaced, not thrown";
}

// systemd names the journal's stream by device and inode; a stream
// inherited from elsewhere (a shell that kept JOURNAL_STREAM) is not it.
TEST(Log, TheJournalIsKnownByItsStream)
{
    struct stat st {};
    ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
    const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // The same device with the next inode: a check that compared the device alone would pass for
    // it.
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    const char* was = std::getenv("JOURNAL_STREAM");
    // Copied before the first setenv, which may invalidate the pointer getenv returned; from then
    // on `was` is only compared with null.
    const std::string kept = was != nullptr ? was : "";
    setenv("JOURNAL_STREAM", mine.c_str(), 1);
    EXPECT_TRUE(stderr_is_journal());
    setenv("JOURNAL_STREAM", other.c_str(), 1);
    EXPECT_FALSE(stderr_is_journal());
    setenv("JOURNAL_STREAM", "nonsense", 1);
    EXPECT_FALSE(stderr_is_journal());
    unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(stderr_is_journal());
    // Gives later tests the environment they started with. When the variable was not set, the
    // unsetenv above has already done that.
    if (was != nullptr) {
        setenv("JOURNAL_STREAM", kept.c_str(), 1);
    }
}

}  // namespace
