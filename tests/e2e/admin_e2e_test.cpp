// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// keyresp-admin with the real keyresp: records it provisions answer f1 and
// the answers check; signatures it makes pass f3 and openssl.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/fixtures.h"
#include "support/model.h"
#include "support/run_program.h"

namespace {

// Ends in a slash, so that file names can be appended directly.
const std::string KEYS = KEYRESP_SOURCE_DIR "/tests/keys/";

// The answer line keyresp printed, without its leading newline.
std::string f1_line(const program_result& r)
{
    // keyresp echoes its arguments first, so the search includes the newline that starts the
    // answer line; the text returned begins at "f1rsp:".
    const size_t at = r.out.find("\nf1rsp:");
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos ? "" : without_line_end(r.out.substr(at + 1));
}

int mode_of(const std::string& path)
{
    // Zeroed first, so that when stat fails the mode comes out as 0 and a comparison with 0600
    // fails.
    struct stat st {};
    stat(path.c_str(), &st);
    return static_cast<int>(st.st_mode & 0777);
}

TEST(Admin, RecordsItProvisionsAnswerF1AndTheAnswersCheck)
{
    temp_dir dir;
    const std::string key = dir.file("keys.bin");
    ASSERT_EQ(run_admin({"gen-records", "--count", "1024", key}).exit_code, 0);
    const bytes file = read_file(key);
    // A record is 10 bytes long, so 1024 of them make 10240.
    ASSERT_EQ(file.size(), 10240u);
    EXPECT_EQ(mode_of(key), 0600);
    std::set<bytes> ids;
    for (uint32_t i = 0; i < 1024; i++) {
        const bytes r = record_at(file, i);
        // The first 8 bytes of a record are its record_id. check-f1 finds the record by it, so all
        // 1024 have to differ.
        ids.insert(bytes(r.begin(), r.begin() + 8));
    }
    EXPECT_EQ(ids.size(), 1024u);

    // 1 and 45 are the ends of the range that --bytes takes; 0 and 46 are refused in the bad input
    // test below. 45 bytes give 60 characters of base64, within the 63 checked here.
    for (const std::string& bytes_arg : {std::string("16"), std::string("1"), std::string("45")}) {
        const program_result c = run_admin({"challenge", "--bytes", bytes_arg});
        ASSERT_EQ(c.exit_code, 0);
        const std::string challenge = without_line_end(c.out);
        EXPECT_LE(challenge.size(), 63u);
        EXPECT_EQ(model_base64_decode(challenge)->size(), static_cast<size_t>(std::stoi(bytes_arg)));

        const std::string line = f1_line(run_keyresp({"f1", key, challenge}));
        // Drops the six characters of "f1rsp:". check-f1 has to take both the whole line and the
        // bare word.
        const std::string word = line.substr(6);
        for (const std::string& answer : {line, word}) {
            const program_result ok = run_admin({"check-f1", key, challenge, answer});
            EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
            EXPECT_NE(ok.out.find("valid"), std::string::npos);
        }
        const program_result js = run_admin({"check-f1", "--json", key, challenge, word});
        EXPECT_EQ(js.exit_code, 0);
        const auto j = nlohmann::json::parse(js.out);
        EXPECT_TRUE(j["valid"].get<bool>());
        ASSERT_EQ(j["records"].size(), 1u);
        const bytes answer = *model_base64_decode(word);
        // The answer begins with the record_id, so its first 8 bytes must stand in the key file at
        // the reported record number times 10.
        EXPECT_TRUE(std::equal(answer.begin(), answer.begin() + 8, file.begin() + j["records"][0].get<uint32_t>() * 10));
    }
}

// The largest file keyresp takes: more random bytes than the random source
// gives in one call.
TEST(Admin, TheLargestKeyRecordFileIsProvisioned)
{
    temp_dir dir;
    const std::string key = dir.file("keys.bin");
    // 419430 records of 10 bytes are 4194300 bytes; one more record would go past 4 MiB (4194304).
    const program_result r = run_admin({"gen-records", "--count", "419430", key});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const bytes file = read_file(key);
    ASSERT_EQ(file.size(), 4194300u);
    // Records count from 0, so 419429 is the last one. Reading it back shows that keyresp takes
    // the file through to its end.
    const program_result last = run_keyresp({"f2", key, "419429"});
    EXPECT_NE(last.out.find("\nf2rsp:" + model_base64_encode(record_at(file, 419429)) + "\n"), std::string::npos)
        << last.out;
}

TEST(Admin, ChangedAnswersAndChallengesFail)
{
    temp_dir dir;
    const std::string key = dir.file("keys.bin");
    ASSERT_EQ(run_admin({"gen-records", "--count", "1024", key}).exit_code, 0);
    const std::string challenge = "Y2hhbGxlbmdl";
    // The last word picks record 9, which the duplicate case at the end of this test relies on.
    const std::string word = f1_line(run_keyresp({"f1", key, challenge, "9"})).substr(6);
    const bytes answer = *model_base64_decode(word);
    // Works on a copy and flips one bit, so the byte at `at` is sure to differ and the others stay
    // as they were.
    auto changed = [&](size_t at) {
        bytes b = answer;
        b[at] ^= 0x01;
        return model_base64_encode(b);
    };
    const struct {
        std::string challenge;
        std::string answer;
        std::string says;
    } cases[] = {
        {"Y2hhbGxlbmdm", word, "INVALID"},     // another challenge
        {challenge, changed(15), "INVALID"},   // a nonce byte
        {challenge, changed(9), "INVALID"},    // the CRC
        {challenge, changed(0), "no record"},  // the record_id
    };
    // Exit code 1 stands for an answer that was read but does not check; input that cannot be used
    // gives 2. A changed record_id matches no record at all, hence its different message.
    for (const auto& c : cases) {
        const program_result r = run_admin({"check-f1", key, c.challenge, c.answer});
        EXPECT_EQ(r.exit_code, 1) << c.answer;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }

    // A record_id that stands in two records is reported, not guessed.
    bytes file = read_file(key);
    // Record 9 starts at byte 90 and record 50 at byte 500. Only the 8 bytes of the record_id are
    // copied, so the two records share it while record 50 keeps its own last two bytes.
    std::copy(file.begin() + 90, file.begin() + 98, file.begin() + 500);
    write_file(dir.file("twice.bin"), file);
    const program_result r = run_admin({"check-f1", dir.file("twice.bin"), challenge, word});
    // The answer is the unchanged one made from record 9, and still it does not pass: a record_id
    // found twice is enough to fail the check.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("stands in 2 records: 9 50"), std::string::npos) << r.out;
}

TEST(Admin, SignaturesPassF3AndOpenssl)
{
    temp_dir dir;
    const std::string message = "unlock door 7";
    const program_result s = run_admin({"sign", "--key", KEYS + "test-only-signing-key.pem", message});
    ASSERT_EQ(s.exit_code, 0) << s.err;
    const std::string sig = without_line_end(s.out);
    // keyresp has its verify key built in, so f3 can accept this signature only in a build that
    // holds the public half of the test key.
    if (KEYRESP_BUILT_WITH_TEST_KEY) {
        const program_result f3 = run_keyresp({"f3", sig, message});
        // The output begins with the echoed words; the last 10 characters are exactly
        // "\nf3rsp:ok\n".
        EXPECT_EQ(f3.out.substr(f3.out.size() - 10), "\nf3rsp:ok\n");
    }

    // openssl reads the signature as raw bytes, not as base64.
    write_file(dir.file("sig"), *model_base64_decode(sig));
    write_file(dir.file("msg"), bytes(message.begin(), message.end()));
    // The digest is made in a step of its own because pkeyutl, given no digest option, checks the
    // signature over the 32 bytes as they stand. `dgst -verify` would expect them wrapped in a
    // DigestInfo, a form that f3 refuses.
    ASSERT_EQ(run_program("/usr/bin/openssl", {"openssl", "dgst", "-sha256", "-binary", "-out", dir.file("dig"),
                                               dir.file("msg")})
                  .exit_code,
              0);
    EXPECT_EQ(run_program("/usr/bin/openssl", {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                               KEYS + "test-only-verify-key.pem", "-in", dir.file("dig"),
                                               "-sigfile", dir.file("sig")})
                  .exit_code,
              0);

    const std::string pub = KEYS + "test-only-verify-key.pem";
    EXPECT_EQ(run_admin({"verify", "--key", pub, sig, message}).out, "ok\n");
    // A message that does not match is a result and not an error: the verdict goes to standard
    // output and the exit code is 1.
    const program_result bad = run_admin({"verify", "--key", pub, sig, message + "!"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "failed\n");
    EXPECT_EQ(run_admin({"verify", "--json", "--key", pub, sig, message}).out, "{\"valid\":true}\n");
}

TEST(Admin, KeygenMakesAPairTheBuildSettingTakes)
{
    temp_dir dir;
    const std::string priv = dir.file("p.pem");
    const std::string pub = dir.file("q.pem");
    ASSERT_EQ(run_admin({"keygen", "--bits", "2048", "--private", priv, "--public", pub}).exit_code, 0);
    EXPECT_EQ(mode_of(priv), 0600);
    // The same command again must refuse the files that now exist. The checks below go on using
    // the pair from the first run.
    EXPECT_EQ(run_admin({"keygen", "--bits", "2048", "--private", priv, "--public", pub}).exit_code, 2);

    // The configure-time reader of KEYRESP_VERIFY_KEY takes the public half.
    const program_result setting =
        run_program(CMAKE_COMMAND, {CMAKE_COMMAND, "-DPROJECT_SOURCE_DIR=" KEYRESP_SOURCE_DIR, "-DKEY=" + pub, "-P",
                                    KEYRESP_SOURCE_DIR "/tests/verify_key_setting_test.cmake"});
    // 2048 bits make a modulus of 256 bytes, and such a public key with the usual exponent 65537
    // takes 294 bytes in DER. Both streams are searched because CMake writes some kinds of message
    // to standard output and others to standard error.
    EXPECT_NE((setting.out + setting.err).find("der_len=294 modulus=256"), std::string::npos) << setting.err;

    const std::string sig = without_line_end(run_admin({"sign", "--key", priv, "m"}).out);
    // An RSA signature is as long as the modulus.
    EXPECT_EQ(model_base64_decode(sig)->size(), 256u);
    EXPECT_EQ(run_admin({"verify", "--key", pub, sig, "m"}).exit_code, 0);
    // Exit code 2 and not 1: with this other key the signature counts as input that cannot be
    // used, not as one that was checked and failed.
    EXPECT_EQ(run_admin({"verify", "--key", KEYS + "test-only-verify-key.pem", sig, "m"}).exit_code, 2);
}

TEST(Admin, BadInputGivesItsMessageAndExitCode2)
{
    temp_dir dir;
    const std::string key = dir.file("keys.bin");
    ASSERT_EQ(run_admin({"gen-records", "--count", "1024", key}).exit_code, 0);
    // 10241 is one byte more than 1024 whole records.
    write_file(dir.file("odd.bin"), bytes(10241, 1));
    const std::string pub = KEYS + "test-only-verify-key.pem";
    // A good signature, so that the rows with a bad key file can fail only because of the key.
    const std::string valid_sig = without_line_end(run_admin({"sign", "--key", KEYS + "test-only-signing-key.pem", "m"}).out);
    const struct {
        std::vector<std::string> args;
        // Text that the message has to contain, mostly the argument or file at fault. The empty
        // one matches any output, so that row checks the exit code alone.
        std::string says;
    } cases[] = {
        {{}, "subcommand"},
        {{"frobnicate"}, ""},
        {{"check-f1", dir.file("missing.bin"), "AAAA", std::string(32, 'A')}, "missing.bin"},
        {{"check-f1", dir.file("odd.bin"), "AAAA", std::string(32, 'A')}, "odd.bin"},
        {{"check-f1", dir.path(), "AAAA", std::string(32, 'A')}, dir.path()},
        {{"check-f1", key, "AAAA", "f1rsp:faild"}, "answer"},
        {{"check-f1", key, "AAAA", std::string(31, 'A')}, "answer"},
        {{"check-f1", key, "not base64", std::string(30, 'A') + "=="}, "challenge"},
        {{"verify", "--key", pub, "AAAA", "m"}, "signature"},
        {{"verify", "--key", pub, valid_sig + "A", "m"}, "signature"},
        {{"verify", "--key", dir.file("nokey.pem"), valid_sig, "m"}, "nokey.pem"},
        {{"verify", "--key", key, valid_sig, "m"}, "keys.bin"},
        {{"sign", "--key", pub, "m"}, "private"},
        {{"sign", "--key", dir.file("nokey.pem"), "m"}, "nokey.pem"},
        {{"gen-records", "--count", "1023", dir.file("new.bin")}, "--count"},
        {{"gen-records", "--count", "1024", dir.file("no/such/dir.bin")}, "dir.bin"},
        {{"gen-records", "--count", "1024", key}, "exists"},
        {{"challenge", "--bytes", "46"}, "--bytes"},
        {{"challenge", "--bytes", "0"}, "--bytes"},
        {{"keygen", "--bits", "512", "--private", dir.file("a"), "--public", dir.file("b")}, "--bits"},
    };
    // Taken before the rows run, as one of them asks gen-records to write to this very file.
    const bytes before = read_file(key);
    for (const auto& c : cases) {
        const program_result r = run_admin(c.args);
        EXPECT_EQ(r.exit_code, 2) << (c.args.empty() ? "" : c.args[0]) << ": " << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
    // Nothing was written: the key file is as it was, and no other file came.
    EXPECT_EQ(read_file(key), before);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) {
        files++;
    }
    // The two are keys.bin and odd.bin. A new.bin, or a key file left by the refused keygen, would
    // raise the count.
    EXPECT_EQ(files, 2u);
}

}  // namespace
