// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A SQLite store copied while a verifier serves, the store lost, the copy
// restored: without the fence, answers given after the copy open their
// records again; with it, each of them, replayed or forged from what it
// shows, is refused.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

using json = nlohmann::json;

constexpr int AFTER_THE_COPY = 100;

class StoreBackup : public ::testing::Test {
protected:
    temp_dir dir;
    std::string path = dir.file("fleet.db");
    std::string url = "sqlite:" + path;
    one_unit_fleet fleet = provision_one_unit(url, dir);
    std::unique_ptr<verifier_process> service;

    void serve()
    {
        // A hundred and one challenges at once fit in a minute's allowance; the fence is
        // told the same limit, and moves the counter by two minutes' worth.
        service = std::make_unique<verifier_process>(url, fleet.key, dir.file("log"),
                                                     std::vector<std::string>{"--unit-challenges-per-minute", "120",
                                                                              "--token-unit-challenges-per-minute", "120"});
    }

    json post(const std::string& path_, const json& body)
    {
        auto c = service->client();
        const auto r = c.Post(path_, httplib::Headers{{"Authorization", "Bearer " + fleet.check_token}}, body.dump(),
                              "application/json");
        if (!r) {
            ADD_FAILURE() << path_ << ": no answer";
            return {};
        }
        return json::parse(r->body, nullptr, false);
    }

    // The unit's answer from record `index` to `challenge` (the f1 line's word).
    std::string answer(const std::string& challenge, uint32_t index) const
    {
        const std::string out = run_keyresp({"f1", fleet.file, challenge, std::to_string(index)}).out;
        return without_line_end(out.substr(out.find("f1rsp:") + 6));
    }

    std::string verdict(const json& challenge, const std::string& answer_word)
    {
        const json r = post("/v1/checks", {{"challenge_id", challenge["challenge_id"]}, {"answer", answer_word}});
        return r.value("verdict", "(" + r.value("error", std::string("no answer")) + ")");
    }

    void admin(const std::vector<std::string>& words)
    {
        const program_result r = run_admin(words);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // The store lost with everything after the copy; the copy put in its place.
    void restore(const std::string& copy)
    {
        service.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(path + suffix);
        }
        std::filesystem::copy_file(copy, path);
    }
};

TEST_F(StoreBackup, AFencedRestoreRefusesEveryAnswerGivenAfterTheCopy)
{
    serve();
    // Issued before the copy, answered after it: the copy holds it open.
    const json pending = post("/v1/challenges", {{"unit", "SN-1"}});
    ASSERT_TRUE(pending.contains("index")) << pending;
    admin({"backup", "--store", url, dir.file("copy.db")});
    // The copy is a store of its own, taken while the service ran.
    EXPECT_EQ(run_admin({"backup", "--store", url, dir.file("copy.db")}).exit_code, 2) << "an existing file";

    struct given {
        json challenge;
        std::string answer;
        uint32_t index;
    };
    std::vector<given> after;
    const uint32_t pending_index = pending["index"].get<uint32_t>();
    const std::string pending_answer = answer(pending["challenge"].get<std::string>(), pending_index);
    ASSERT_EQ(verdict(pending, pending_answer), "valid");
    after.push_back({pending, pending_answer, pending_index});
    for (int i = 0; i < AFTER_THE_COPY; i++) {
        const json c = post("/v1/challenges", {{"unit", "SN-1"}});
        ASSERT_TRUE(c.contains("index")) << c;
        const uint32_t index = c["index"].get<uint32_t>();
        const std::string word = answer(c["challenge"].get<std::string>(), index);
        ASSERT_EQ(verdict(c, word), "valid") << i;
        after.push_back({c, word, index});
    }

    // Without the fence, a record that answered after the copy answers
    // again: the control, without which this test would show nothing.
    std::filesystem::copy_file(dir.file("copy.db"), dir.file("unfenced.db"));
    restore(dir.file("unfenced.db"));
    serve();
    const json reopened = post("/v1/challenges", json::object());
    EXPECT_EQ(verdict(reopened, answer(reopened["challenge"].get<std::string>(), after.back().index)), "valid");

    restore(dir.file("copy.db"));
    admin({"fence", "--store", url, "--unit-challenges-per-minute", "120"});
    serve();
    for (const given& g : after) {
        EXPECT_NE(verdict(g.challenge, g.answer), "valid") << "replayed, record " << g.index;
        const json anonymous = post("/v1/challenges", json::object());
        EXPECT_EQ(verdict(anonymous, answer(anonymous["challenge"].get<std::string>(), g.index)), "record_spent") << g.index;
    }
    const json next = post("/v1/challenges", {{"unit", "SN-1"}});
    ASSERT_TRUE(next.contains("index")) << next;
    EXPECT_GT(next["index"].get<uint32_t>(), after.back().index);
    EXPECT_EQ(verdict(next, answer(next["challenge"].get<std::string>(), after.back().index)), "wrong_record");
    const json fresh = post("/v1/challenges", {{"unit", "SN-1"}});
    ASSERT_TRUE(fresh.contains("index")) << fresh;
    EXPECT_EQ(verdict(fresh, answer(fresh["challenge"].get<std::string>(), fresh["index"].get<uint32_t>())), "valid") << "the unit goes on";
    const program_result trail = run_admin({"audit", "--store", url});
    EXPECT_NE(trail.out.find(" fence all units"), std::string::npos) << trail.out;
    // A fence needs to know when the copy was taken: it was cleared.
    EXPECT_EQ(run_admin({"fence", "--store", url}).exit_code, 2);
}

// What operators changed after the copy stays changed after the restore,
// by the commands of docs/operating.md: a unit provisioned since keeps its
// number (the next unit gets another: no two devices share records), a
// unit whose file leaked and was replaced since answers from its new file
// only, a token revoked since stays out. Without the changes file (the
// control) the replaced unit's old file answers again.
TEST_F(StoreBackup, AFencedRestoreKeepsWhatOperatorsChangedSinceTheCopy)
{
    const std::string partner =
        without_line_end(run_admin({"token", "--store", url, "--name", "partner", "--role", "check"}).out);
    admin({"provision", "--store", url, "--fleet-key", fleet.key, "--serial", "SN-2", "--count", "1024",
           dir.file("sn2.bin")});
    admin({"backup", "--store", url, dir.file("copy.db")});
    admin({"provision", "--store", url, "--fleet-key", fleet.key, "--serial", "SN-3", "--count", "1024",
           dir.file("sn3.bin")});
    admin({"provision", "--store", url, "--fleet-key", fleet.key, "--serial", "SN-1", "--count", "1024", "--force",
           dir.file("sn1-new.bin")});
    admin({"token", "--store", url, "--revoke", "partner"});
    std::filesystem::copy_file(dir.file("copy.db"), dir.file("copy-2.db"));

    const auto old_file_answers = [&] {
        std::vector<std::string> verdicts;
        const json anonymous = post("/v1/challenges", json::object());
        verdicts.push_back(verdict(anonymous, answer(anonymous["challenge"].get<std::string>(), 900)));
        const json identified = post("/v1/challenges", {{"unit", "SN-1"}});
        verdicts.push_back(
            verdict(identified, answer(identified["challenge"].get<std::string>(), identified.value("index", 0u))));
        return verdicts;
    };

    // The control: the changes file lost with the store.
    restore(dir.file("copy-2.db"));
    std::filesystem::rename(path + ".changes", dir.file("kept.changes"));
    EXPECT_EQ(run_admin({"fence", "--store", url}).exit_code, 2) << "a fence that would forget, unasked";
    admin({"fence", "--store", url, "--without-changes", "--unit-challenges-per-minute", "6"});
    serve();
    EXPECT_EQ(old_file_answers(), (std::vector<std::string>{"valid", "valid"}));

    restore(dir.file("copy.db"));
    std::filesystem::remove(path + ".changes");
    std::filesystem::rename(dir.file("kept.changes"), path + ".changes");
    // The changes file compacted to the copy: what it holds goes, what it
    // lacks stays for the fence.
    EXPECT_EQ(run_admin({"changes", "--store", url, "--compact"}).exit_code, 2) << "no copy named";
    EXPECT_EQ(run_admin({"changes", "--store", url, "--compact", "--through", "100000"}).exit_code, 2)
        << "a count the store never reached";
    const program_result compacted =
        run_admin({"changes", "--store", url, "--compact", "--oldest-copy", dir.file("copy.db")});
    ASSERT_EQ(compacted.exit_code, 0) << compacted.err;
    EXPECT_EQ(compacted.out.find("0 lines dropped"), std::string::npos) << compacted.out;
    const program_result shown = run_admin({"changes", "--store", url});
    EXPECT_NE(shown.out.find(" holds 5 lines"), std::string::npos) << shown.out;  // SN-3, SN-1 anew, the revocation
    admin({"fence", "--store", url, "--unit-challenges-per-minute", "6"});
    admin({"provision", "--store", url, "--fleet-key", fleet.key, "--serial", "SN-5", "--count", "1024",
           dir.file("sn5.bin")});
    EXPECT_NE(read_file(dir.file("sn3.bin")), read_file(dir.file("sn5.bin"))) << "two units with the same records";
    serve();
    for (const std::string& v : old_file_answers()) {
        EXPECT_NE(v, "valid") << "the replaced file answered";
    }
    const json fresh = post("/v1/challenges", {{"unit", "SN-1"}});
    const std::string out = run_keyresp({"f1", dir.file("sn1-new.bin"), fresh["challenge"].get<std::string>(),
                                         std::to_string(fresh["index"].get<uint32_t>())})
                                .out;
    EXPECT_EQ(verdict(fresh, without_line_end(out.substr(out.find("f1rsp:") + 6))), "valid") << "the new file";
    auto c = service->client();
    const auto refused = c.Post("/v1/challenges", httplib::Headers{{"Authorization", "Bearer " + partner}}, "{}",
                                "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << "the revoked token";
}

}  // namespace
