// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-verifier with the fleet's keys in a SoftHSM2 token: its memory
// holds none of them, and a token that fails gives 503, never a verdict.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <iostream>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/keys.h"
#include "support/fixtures.h"
#include "support/run_program.h"
#include "support/softhsm_token.h"
#include "support/verifier_process.h"

namespace {

using json = nlohmann::json;

struct named_bytes {
    std::string name;
    bytes value;
};

// The fleet key and every key derived from it.
std::vector<named_bytes> fleet_secrets(const std::string& key_file)
{
    const bytes key = read_file(key_file);
    const fleet_keys k = derive_fleet_keys(key);
    return {{"fleet key", key},
            {"record_id key", bytes(k.record_id_key.begin(), k.record_id_key.end())},
            {"crc_seed key", bytes(k.crc_seed_key.begin(), k.crc_seed_key.end())},
            {"seal key", bytes(k.seal_key.begin(), k.seal_key.end())}};
}

// Which of `secrets` lie anywhere in the readable memory of process `pid`
// (read as root through /proc/PID/mem), and how many bytes were read.
std::vector<std::string> found_in_memory(pid_t pid, const std::vector<named_bytes>& secrets, size_t& scanned)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    EXPECT_GE(mem, 0) << "cannot open the verifier's memory";
    std::vector<std::string> found;
    std::string line;
    scanned = 0;
    while (mem >= 0 && std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range;
        std::string perms;
        in >> range >> perms;
        const uint64_t from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const uint64_t to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (perms[0] != 'r' || to - from > (uint64_t{1} << 30)) {
            continue;
        }
        bytes region(to - from);
        const ssize_t got = pread(mem, region.data(), region.size(), static_cast<off_t>(from));
        if (got <= 0) {
            continue;  // [vvar] and the like
        }
        region.resize(static_cast<size_t>(got));
        scanned += region.size();
        for (const named_bytes& s : secrets) {
            if (std::search(region.begin(), region.end(), s.value.begin(), s.value.end()) != region.end() &&
                std::find(found.begin(), found.end(), s.name) == found.end()) {
                found.push_back(s.name);
            }
        }
    }
    if (mem >= 0) {
        close(mem);
    }
    return found;
}

class VerifierOnAToken : public ::testing::Test {
protected:
    temp_dir dir;
    softhsm_token hsm;
    std::string url = "sqlite:" + dir.file("fleet.db");
    one_unit_fleet fleet = provision_one_unit(url, dir, 1024, hsm.uri());

    // Challenges for the unit, answered by keyresp and checked: the
    // verdict of each, or the status when there was none.
    std::vector<std::string> checks(const verifier_process& v, int count)
    {
        std::vector<std::string> verdicts;
        auto c = v.client();
        const httplib::Headers auth{{"Authorization", "Bearer " + fleet.check_token}};
        for (int i = 0; i < count; i++) {
            const auto issued = c.Post("/v1/challenges", auth, R"({"unit":"SN-1"})", "application/json");
            if (!issued || issued->status != 201) {
                verdicts.push_back(issued ? std::to_string(issued->status) + " " + issued->body : "no answer");
                continue;
            }
            const json ch = json::parse(issued->body);
            const std::string out = run_keyresp({"f1", fleet.file, ch["challenge"], std::to_string(ch["index"].get<int>())}).out;
            const json body{{"challenge_id", ch["challenge_id"]}, {"answer", without_line_end(out.substr(out.find("f1rsp:")))}};
            const auto r = c.Post("/v1/checks", auth, body.dump(), "application/json");
            verdicts.push_back(!r ? "no answer" : r->status == 200 ? json::parse(r->body)["verdict"].get<std::string>()
                                                                   : std::to_string(r->status) + " " + r->body);
        }
        return verdicts;
    }
};

// Read as root, the memory of a verifier on the token holds neither the
// fleet key nor any key derived from it, after it judged answers and
// while idle; the same scan finds them in a verifier on the key file (the
// scan's own control).
TEST_F(VerifierOnAToken, ItsMemoryHoldsNoKey)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "reading another process's memory takes root";
    }
    const std::vector<named_bytes> secrets = fleet_secrets(dir.file("fleet.key"));
    {
        verifier_process v(url, hsm.uri(), dir.file("token.log"), {"--threads", "4", "--unit-challenges-per-minute", "100000"});
        EXPECT_EQ(checks(v, 20), std::vector<std::string>(20, "valid"));
        size_t scanned = 0;
        EXPECT_EQ(found_in_memory(v.pid(), secrets, scanned), std::vector<std::string>{});
        EXPECT_GT(scanned, size_t{1} << 20) << "bytes read";
    }
    verifier_process v(url, dir.file("fleet.key"), dir.file("file.log"), {"--threads", "4", "--unit-challenges-per-minute", "100000"});
    EXPECT_EQ(checks(v, 5), std::vector<std::string>(5, "valid"));
    size_t scanned = 0;
    const auto found = found_in_memory(v.pid(), secrets, scanned);
    EXPECT_NE(std::find(found.begin(), found.end(), "record_id key"), found.end()) << found.size();
    EXPECT_NE(std::find(found.begin(), found.end(), "crc_seed key"), found.end()) << found.size();
}

// The token gone (its folder moved away, as a token pulled out): checks
// and challenges get 503 key_unavailable, never a verdict, and the
// service is not ready; put back, the service finds it again by itself.
TEST_F(VerifierOnAToken, ATokenThatFailsIsA503AndComesBack)
{
    verifier_process v(url, hsm.uri(), dir.file("token.log"), {"--threads", "4", "--unit-challenges-per-minute", "100000"});
    EXPECT_EQ(checks(v, 2), std::vector<std::string>(2, "valid"));
    std::filesystem::rename(hsm.token_dir(), hsm.token_dir() + ".gone");
    for (const std::string& verdict : checks(v, 3)) {
        EXPECT_EQ(verdict.substr(0, 3), "503") << verdict;
        EXPECT_NE(verdict.find("key_unavailable"), std::string::npos) << verdict;
    }
    auto c = v.client();
    // Readiness answers from a probe at most a second old.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto ready = c.Get("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    const auto metrics = c.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("keyresp_key_errors_total "), std::string::npos);
    EXPECT_EQ(metrics->body.find("keyresp_key_errors_total 0\n"), std::string::npos);
    std::filesystem::rename(hsm.token_dir() + ".gone", hsm.token_dir());
    std::vector<std::string> after = checks(v, 3);
    EXPECT_EQ(after, std::vector<std::string>(3, "valid"));
}

// A token that cannot serve at start stops the verifier with status 2
// and the reason, before it listens: a wrong PIN, no fleet under the
// label.
TEST_F(VerifierOnAToken, ATokenThatCannotServeStopsItAtStart)
{
    write_file(dir.file("wrong.pin"), {'9', '\n'});
    chmod(dir.file("wrong.pin").c_str(), 0600);
    std::string wrong_pin = hsm.uri();
    wrong_pin.replace(wrong_pin.find(hsm.pin_file()), hsm.pin_file().size(), dir.file("wrong.pin"));
    std::string no_fleet = hsm.uri();
    no_fleet.replace(no_fleet.find("object=fleet"), 12, "object=none");
    for (const auto& [uri, says] : {std::pair{wrong_pin, "refused the PIN"}, std::pair{no_fleet, "no record_id key"}}) {
        const program_result r = run_program(verifier_path(), {"keyresp-verifier", "--store", url, "--fleet-key", uri,
                                                               "--listen", "127.0.0.1:" + std::to_string(free_loopback_port())});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    }
    // A module whose token files this user cannot reach (here: a token
    // folder that is not there) fails to start with no more than "Internal
    // error": the verifier names the user and what the module needs.
    const std::string conf = dir.file("elsewhere.conf");
    std::ofstream(conf) << "directories.tokendir = " << dir.file("no-tokens") << "\nobjectstore.backend = file\n";
    const std::string kept = std::getenv("SOFTHSM2_CONF");
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    const program_result r = run_program(verifier_path(), {"keyresp-verifier", "--store", url, "--fleet-key", hsm.uri(),
                                                           "--listen", "127.0.0.1:" + std::to_string(free_loopback_port())});
    setenv("SOFTHSM2_CONF", kept.c_str(), 1);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    for (const char* says : {"did not start: ", ", as root (groups root", "readable and writable by this user",
                             "token folder its softhsm2.conf names"}) {
        EXPECT_NE(r.err.find(says), std::string::npos) << says << ": " << r.err;
    }
}

}  // namespace
