// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The fleet under load, with real processes: two checking processes that
// race the same 10,000 answers, and one killed with SIGKILL half-way
// through. A record is accepted at most once, counted exactly, and every
// "valid" that was printed stays spent. On both engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "codec/formats.h"
#include "store/store.h"
#include "support/fixtures.h"
#include "support/model.h"
#include "support/postgres_server.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

constexpr int64_t TTL_S = 3600;
constexpr uint32_t IDENTIFIED = 5000;
constexpr uint32_t ANONYMOUS = 5000;
constexpr uint32_t ANONYMOUS_FIRST = 8000;  // the anonymous answers' records
constexpr uint32_t CLONES = 1000;           // records that answer a second challenge

struct answer_line {
    std::string challenge_id;
    uint32_t index = 0;  // the record that answers
    std::string text;    // "CHALLENGE_ID ANSWER"
};

class FleetLoad : public ::testing::TestWithParam<std::string> {
protected:
    temp_dir dir;
    std::string url;
    std::string key;
    bytes records;

    void SetUp() override
    {
        url = GetParam() == "sqlite" ? "sqlite:" + dir.file("fleet.db") : shared_postgres().new_database();
        key = dir.file("fleet.key");
        ASSERT_EQ(run_admin({"fleet-key", key}).exit_code, 0);
        const program_result p = run_admin({"provision", "--store", url, "--fleet-key", key, "--serial", "SN-1", "--count",
                                        "16384", dir.file("sn1.bin")},
                                           600);
        ASSERT_EQ(p.exit_code, 0) << p.err;
        records = read_file(dir.file("sn1.bin"));
    }

    // What the unit answers from record `index`, by the plain model.
    std::string answer(const issued_challenge& c, uint32_t index) const
    {
        const bytes nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
        return model_base64_encode(model_f1_answer(record_at(records, index), nonce, *model_base64_decode(c.challenge)));
    }

    // 5,000 identified challenges and 5,000 anonymous ones, each with its
    // unit's answer; with `clones`, 1,000 of the anonymous records answer a
    // second challenge too, right behind their first.
    std::vector<answer_line> answers(bool clones)
    {
        const auto st = store::open(url, false);
        std::vector<answer_line> lines;
        const auto add = [&](const issued_challenge& c, uint32_t index) {
            lines.push_back({c.id, index, c.id + " " + answer(c, index)});
        };
        for (uint32_t i = 0; i < IDENTIFIED + ANONYMOUS; i++) {
            if (i % 2 == 0) {
                const issued_challenge c = st->issue("SN-1", clock_ms(), TTL_S);
                add(c, *c.index);
            } else {
                const uint32_t index = ANONYMOUS_FIRST + i / 2;
                add(st->issue(std::nullopt, clock_ms(), TTL_S), index);
                if (clones && i / 2 < CLONES) {
                    add(st->issue(std::nullopt, clock_ms(), TTL_S), index);
                }
            }
        }
        return lines;
    }

    std::string write_lines(const std::vector<answer_line>& lines, const std::string& name) const
    {
        std::string text;
        for (const answer_line& l : lines) {
            text += l.text + "\n";
        }
        write_file(dir.file(name), bytes(text.begin(), text.end()));
        return dir.file(name);
    }

    std::vector<std::string> checker(const std::string& input) const
    {
        return {"sh", "-c", std::string("exec \"$0\" check --stdin --json --store \"$1\" --fleet-key \"$2\" < \"$3\""),
                KEYRESP_ADMIN_BIN, url, key, input};
    }

    // A fresh anonymous challenge answered from record `index`.
    std::string verdict_of_a_fresh_answer(store& st, const fleet& f, uint32_t index) const
    {
        const issued_challenge c = st.issue(std::nullopt, clock_ms(), TTL_S);
        return verdict_name(st.check(f, c.id, *parse_f1_answer(answer(c, index)), clock_ms(), 5).result);
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, FleetLoad, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

std::vector<nlohmann::json> verdicts(const std::string& out)
{
    std::vector<nlohmann::json> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        v.push_back(nlohmann::json::parse(line));
    }
    return v;
}

// Both read the answers in the same order, so that each answer reaches
// both at nearly the same moment: on PostgreSQL the one behind waits for
// the other's row lock on almost every answer, then finds the challenge
// used.
TEST_P(FleetLoad, TwoProcessesRacingTheSameAnswersAcceptEachRecordOnce)
{
    const std::vector<answer_line> lines = answers(true);
    const std::string input = write_lines(lines, "answers");
    program_result results[2];
    std::thread racers[2];
    for (int p = 0; p < 2; p++) {
        racers[p] = std::thread([&, p] {
            const auto argv = checker(input);
            results[p] = run_program(argv[0], argv, 1200);
        });
    }
    for (auto& t : racers) {
        t.join();
    }
    std::vector<nlohmann::json> seen[2];
    for (int p = 0; p < 2; p++) {
        ASSERT_EQ(results[p].exit_code, 0) << results[p].err;
        seen[p] = verdicts(results[p].out);
        ASSERT_EQ(seen[p].size(), lines.size());
    }
    std::map<uint32_t, int> accepted;  // record -> valid verdicts
    size_t valid = 0;
    size_t spent = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        // One process judged the answer, the other found its challenge used.
        const std::string a = seen[0][i]["verdict"];
        const std::string b = seen[1][i]["verdict"];
        EXPECT_EQ((a == "challenge_used") + (b == "challenge_used"), 1) << i << ": " << a << " " << b;
        const std::string judged = a == "challenge_used" ? b : a;
        EXPECT_TRUE(judged == "valid" || judged == "record_spent") << i << ": " << judged;
        if (judged == "valid") {
            valid++;
            accepted[lines[i].index]++;
        }
        spent += judged == "record_spent";
    }
    EXPECT_EQ(valid, IDENTIFIED + ANONYMOUS);
    EXPECT_EQ(spent, CLONES);
    EXPECT_EQ(accepted.size(), IDENTIFIED + ANONYMOUS);
    for (const auto& [index, times] : accepted) {
        EXPECT_EQ(times, 1) << "record " << index;
    }
    const auto st = store::open(url, false);
    EXPECT_EQ(st->unit("SN-1")->records_left, 16384 - IDENTIFIED - ANONYMOUS);
}

TEST_P(FleetLoad, AKilledCheckerLeavesEveryPrintedValidSpent)
{
    const std::vector<answer_line> lines = answers(false);
    const std::string input = write_lines(lines, "answers");

    // The checker's verdicts come through a pipe, line by line; it is killed
    // with SIGKILL once 3,000 have come.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const auto argv = checker(input);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string printed;
    size_t newlines = 0;
    char buf[4096];
    bool killed = false;
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
        printed.append(buf, static_cast<size_t>(n));
        newlines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
        if (!killed && newlines >= 3000) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the checker ended before it was killed";
    // A line cut by the kill is not a verdict.
    printed.resize(printed.rfind('\n') + 1);
    const std::vector<nlohmann::json> before = verdicts(printed);
    ASSERT_GE(before.size(), 3000u);
    ASSERT_LT(before.size(), lines.size());

    std::set<std::string> valid_before;
    const auto st = store::open(url, false);
    const fleet f(read_file(key));
    for (size_t i = 0; i < before.size(); i++) {
        EXPECT_EQ(before[i]["verdict"], "valid") << i;
        valid_before.insert(lines[i].challenge_id);
        // Spent: the same record does not answer a fresh challenge.
        EXPECT_EQ(verdict_of_a_fresh_answer(*st, f, lines[i].index), "record_spent") << i;
    }

    // A new checker goes through all 10,000: what was printed valid is not
    // valid again; at most the one check in flight at the kill committed
    // without being printed.
    const program_result again = run_program(argv[0], argv, 1200);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    const std::vector<nlohmann::json> after = verdicts(again.out);
    ASSERT_EQ(after.size(), lines.size());
    size_t valid_after = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string v = after[i]["verdict"];
        if (valid_before.count(lines[i].challenge_id) != 0) {
            EXPECT_EQ(v, "challenge_used") << i;
        } else if (v == "valid") {
            valid_after++;
        } else {
            EXPECT_EQ(v, "challenge_used") << i;
        }
    }
    EXPECT_LE(lines.size() - valid_before.size() - valid_after, 1u);
    // Every answer was judged once, in one run or the other: all records
    // handed out or answered are spent.
    EXPECT_EQ(st->unit("SN-1")->records_left, 16384 - IDENTIFIED - ANONYMOUS);
}

// The service killed with SIGKILL while four clients post answers, then
// started again and sent every answer once more: no record is accepted
// twice, every "valid" that reached a client stays spent, and at most the
// checks in flight at the kill (one a client) committed unanswered.
TEST_P(FleetLoad, AKilledVerifierLeavesEveryAnsweredValidSpent)
{
    const std::vector<answer_line> lines = answers(false);
    const std::string token =
        without_line_end(run_admin({"token", "--store", url, "--name", "backend", "--role", "check"}).out);
    const httplib::Headers auth{{"Authorization", "Bearer " + token}};
    constexpr size_t CLIENTS = 4;
    const auto body = [&](const answer_line& l) {
        return nlohmann::json{{"challenge_id", l.challenge_id}, {"answer", l.text.substr(l.text.find(' ') + 1)}}.dump();
    };

    // The first run: the clients take lines in turn until the kill.
    std::vector<std::string> first(lines.size());
    {
        verifier_process service(url, key, dir.file("log"));
        std::atomic<size_t> next{0};
        std::atomic<size_t> valid{0};
        std::vector<std::thread> clients;
        for (size_t c = 0; c < CLIENTS; c++) {
            clients.emplace_back([&] {
                auto client = service.client();
                for (size_t i = next++; i < lines.size(); i = next++) {
                    const auto r = client.Post("/v1/checks", auth, body(lines[i]), "application/json");
                    if (!r) {
                        return;  // the service is gone
                    }
                    first[i] = r->status == 200 ? nlohmann::json::parse(r->body)["verdict"].get<std::string>()
                                                : std::to_string(r->status);
                    valid += first[i] == "valid";
                }
            });
        }
        while (valid < 1500 && next < lines.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        service.kill_now();
        for (auto& t : clients) {
            t.join();
        }
    }
    size_t answered = 0;
    for (const std::string& v : first) {
        if (!v.empty()) {
            answered++;
            EXPECT_EQ(v, "valid");
        }
    }
    ASSERT_GE(answered, 1500u);
    ASSERT_LT(answered, lines.size()) << "the service was not killed under load";

    // Every valid that a client saw is spent: its record answers no fresh
    // challenge.
    const auto st = store::open(url, false);
    const fleet f(read_file(key));
    for (size_t i = 0; i < lines.size(); i++) {
        if (first[i] == "valid") {
            EXPECT_EQ(verdict_of_a_fresh_answer(*st, f, lines[i].index), "record_spent") << i;
        }
    }

    // Started again, all answers once more.
    verifier_process again(url, key, dir.file("log"));
    std::vector<std::string> second(lines.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> clients;
    for (size_t c = 0; c < CLIENTS; c++) {
        clients.emplace_back([&] {
            auto client = again.client();
            for (size_t i = next++; i < lines.size(); i = next++) {
                const auto r = client.Post("/v1/checks", auth, body(lines[i]), "application/json");
                second[i] = r && r->status == 200 ? nlohmann::json::parse(r->body)["verdict"].get<std::string>()
                                                  : "no answer";
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    size_t valid_again = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& v = second[i];
        if (first[i] == "valid") {
            EXPECT_EQ(v, "challenge_used") << i;
        } else if (v == "valid") {
            valid_again++;
        } else {
            EXPECT_EQ(v, "challenge_used") << i;  // committed at the kill, never answered
        }
    }
    EXPECT_LE(lines.size() - answered - valid_again, CLIENTS);
    EXPECT_EQ(again.stop(), 0);
}

// 10^4 units of 1,024 records, derived without writing a file: none of the
// 10,485,760 record_ids is shared, and each decrypts to its unit and index.
TEST(FleetIds, TenMillionDerivedRecordIdsAreDistinct)
{
    constexpr uint64_t UNITS = 10000;
    constexpr uint32_t RECORDS = 1024;
    const bytes key(FLEET_KEY_SIZE, 0x77);
    std::vector<uint64_t> ids(UNITS * RECORDS);
    std::atomic<uint64_t> misplaced{0};
    // One fleet object a thread; each takes every other unit.
    std::vector<std::thread> workers;
    for (uint64_t w = 0; w < 2; w++) {
        workers.emplace_back([&, w] {
            const fleet f(key);
            for (uint64_t unit = w; unit < UNITS; unit += 2) {
                // Unit numbers spread over the whole 45 bits.
                const uint64_t number = unit * 3'518'437'207ULL;
                for (uint32_t index = 0; index < RECORDS; index++) {
                    const uint64_t id = f.record_id({number, index});
                    ids[unit * RECORDS + index] = id;
                    misplaced += f.locate(id) != record_place{number, index};
                }
            }
        });
    }
    for (auto& t : workers) {
        t.join();
    }
    EXPECT_EQ(misplaced, 0u);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

}  // namespace
