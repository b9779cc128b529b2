// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// f1 and f2 as a caller sees them: exact output bytes and exit status,
// predicted by the plain models of the codec and the CRC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "codec/formats.h"
#include "support/fixtures.h"
#include "support/key_file_fixture.h"
#include "support/model.h"
#include "support/run_program.h"

namespace {

std::string echo_of(const std::vector<std::string>& words)
{
    // The leading :: is needed: an unqualified call would find the one-argument function above and
    // hide the global one that takes the program path.
    return ::echo_of(keyresp_path(), words);
}

// The answer text of a run that printed "\n<tag><text>\n" after its echo.
std::string answer_text(const program_result& r, const std::vector<std::string>& words,
                        const std::string& tag)
{
    // The echo comes first, then a newline, then the tag, so a wrong echo fails here as surely as
    // a wrong answer line.
    const std::string head = echo_of(words) + "\n" + tag;
    // An empty or short output already fails the comparison, so back() is not reached on an empty
    // string. An output that passes starts with the tag's colon in place and ends in a newline,
    // which keeps the length below from wrapping.
    if (r.out.compare(0, head.size(), head) != 0 || r.out.back() != '\n') {
        ADD_FAILURE() << "unexpected output: " << r.out;
        return "";
    }
    // The failure line has the same shape and comes back as the text "faild", so callers have to
    // look at the exit status to tell the two apart.
    return r.out.substr(head.size(), r.out.size() - head.size() - 1);
}

// Text the model cannot decode is recorded as a failure but does not stop the test; the caller
// gets empty bytes. That is why callers assert the size before they index the result.
bytes decode(const std::string& text)
{
    const auto b = model_base64_decode(text);
    EXPECT_TRUE(b.has_value()) << text;
    return b.value_or(bytes{});
}

bytes concat(const bytes& a, const bytes& b)
{
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The f1 answer for a record, a nonce and a decoded challenge.
std::string model_f1(const bytes& record, const bytes& nonce, const bytes& challenge)
{
    return model_base64_encode(model_f1_answer(record, nonce, challenge));
}

// The tests count on records_ holding 1024 records of ten bytes: eight bytes of record_id, then a
// two-byte CRC seed with its high byte first. An f1 answer starts with the same eight bytes,
// followed by two bytes of CRC and twelve of nonce.
class Responder : public key_file_test {
protected:
    Responder() : key_file_test(77) {}

    // Finds the record by its first eight bytes, so it takes an f1 answer as well as a whole f2
    // record; id must hold at least eight bytes. If two records shared an id, the lower number
    // would come back.
    uint32_t record_number(const bytes& id) const
    {
        for (uint32_t i = 0; i < 1024; i++) {
            if (std::equal(id.begin(), id.begin() + 8, records_.begin() + i * 10)) {
                return i;
            }
        }
        ADD_FAILURE() << "record_id of no record";
        // Zero is also a valid record number, so it is the failure recorded above, not this value,
        // that marks an unknown id.
        return 0;
    }

};

TEST_F(Responder, F1WithAFixedNonceIsPredictedExactly)
{
    const std::string nonce_word = "AAECAwQFBgcICQoL";  // bytes 0..11
    const bytes nonce = decode(nonce_word);
    // 63 characters carry 378 bits, which is 47 whole bytes and two bits left over. With the 12
    // nonce bytes in front, the CRC runs over 59.
    const std::string long_challenge(63, 'Q');  // 47 bytes, the CRC covers 59
    // Each decoded byte depends on no later character than the ones that hold its bits, so the
    // first 47 of these 48 bytes are also what the 63-character word stands for.
    const bytes q48 = decode(std::string(64, 'Q'));
    // An index counts modulo 1024: 1025 reads record 1, and 2147483647 reads record 1023. Leading
    // blanks and a sign are accepted, reading stops at the first character that is no digit, and a
    // word without digits counts as 0. Missing base64 padding changes nothing.
    const struct {
        std::string challenge;
        std::string index;
        uint32_t record;
        bytes decoded;
    } cases[] = {
        {"Zm9vYmFy", "0", 0, decode("Zm9vYmFy")},
        {"Zm9vYg==", "1023", 1023, decode("Zm9vYg==")},
        {"Zm9vYg", "1024", 0, decode("Zm9vYg==")},
        {"", "1025", 1, {}},
        {"=", "5", 5, {}},
        {"AAAA", "abc", 0, {0, 0, 0}},
        {"+/+/", " +7x", 7, {0xFB, 0xFF, 0xBF}},
        {long_challenge, "2147483647", 2147483647u % 1024, bytes(q48.begin(), q48.begin() + 47)},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> words{"f1", key_, c.challenge, c.index, nonce_word};
        const program_result r = run_keyresp(words);
        const std::string expected = model_f1(record_at(records_, c.record), nonce, c.decoded);
        EXPECT_EQ(r.out, echo_of(words) + "\nf1rsp:" + expected + "\n") << c.challenge;
        EXPECT_EQ(r.exit_code, 0);
        // 22 answer bytes are seven groups of three and one byte over, hence 30 characters and two
        // of padding.
        EXPECT_EQ(expected.size(), 32u);
        EXPECT_EQ(expected.substr(30), "==");
    }
}

TEST_F(Responder, F1WithADrawnNonceCarriesAMatchingCrc)
{
    std::set<bytes> nonces;
    std::set<uint32_t> records;
    // The first request names its record. The other three leave the choice to the program, since a
    // negative index, down to the smallest 32-bit value, acts like a missing one.
    const std::vector<std::vector<std::string>> requests{
        {"f1", key_, "Y2hhbGxlbmdl", "17"},
        {"f1", key_, "Y2hhbGxlbmdl"},
        {"f1", key_, "Y2hhbGxlbmdl", "-1"},
        {"f1", key_, "Y2hhbGxlbmdl", "-2147483648"},
    };
    for (int round = 0; round < 5; round++) {
        for (const auto& words : requests) {
            const program_result r = run_keyresp(words);
            ASSERT_EQ(r.exit_code, 0);
            const bytes answer = decode(answer_text(r, words, "f1rsp:"));
            ASSERT_EQ(answer.size(), 22u);
            const uint32_t record = record_number(answer);
            // The size is tested first because the second request has only three words.
            if (words.size() == 4 && words[3] == "17") {
                EXPECT_EQ(record, 17u);
            } else {
                records.insert(record);
            }
            const bytes nonce(answer.begin() + 10, answer.end());
            nonces.insert(nonce);
            // The id and the nonce come from the answer itself, so the CRC is what this comparison
            // really puts to the test.
            EXPECT_EQ(model_f1(record_at(records_, record), nonce, decode("Y2hhbGxlbmdl")),
                      model_base64_encode(answer));
        }
    }
    // Five rounds of four requests must give 20 different nonces; a single repeat makes the set
    // smaller.
    EXPECT_EQ(nonces.size(), 20u);
    EXPECT_GT(records.size(), 1u) << "random records all came out the same";
}

// f1 is no cryptographic authenticator: CRC-16 is affine in its start
// value, so one observed answer (record_id, CRC, nonce) and its challenge
// leave exactly one crc_seed that fits, found by trying all 65,536. With it
// anyone can answer for that record.
TEST_F(Responder, OneObservedAnswerFixesTheRecordsSeed)
{
    const std::string challenge = "c2VjcmV0IHF1ZXN0aW9u";
    const std::vector<std::string> words{"f1", key_, challenge, "321"};
    const program_result r = run_keyresp(words);
    ASSERT_EQ(r.exit_code, 0);
    const bytes answer = decode(answer_text(r, words, "f1rsp:"));
    ASSERT_EQ(answer.size(), 22u);
    // The CRC is sent high byte first: 0x12 followed by 0x34 reads as 0x1234.
    const auto crc = static_cast<uint16_t>(answer[8] << 8 | answer[9]);
    // The order matters: the CRC covers the nonce first and the decoded challenge after it.
    const bytes crc_in = concat(bytes(answer.begin() + 10, answer.end()), decode(challenge));
    std::vector<uint32_t> fits;
    // The counter is wider than a seed on purpose; a 16-bit one would wrap from 0xFFFF to 0 and
    // the loop would not end.
    for (uint32_t seed = 0; seed <= 0xFFFF; seed++) {
        if (model_crc16(crc_in, static_cast<uint16_t>(seed)) == crc) {
            fits.push_back(seed);
        }
    }
    const bytes record = record_at(records_, 321);
    ASSERT_EQ(fits.size(), 1u);
    EXPECT_EQ(fits[0], static_cast<uint32_t>(record[8] << 8 | record[9]));
}

TEST_F(Responder, F1ShortNonceWordReplacesOnlyTheLeadingBytes)
{
    // A byte begun by the last character counts as fixed, its missing bits zero: "/" is six one
    // bits and gives 0xFC, and the Y in "Zm9vY" is 011000 and gives 0x60. A character outside the
    // alphabet merely ends a nonce word, whereas in a challenge it makes the request fail.
    const struct {
        std::string word;
        bytes lead;  // the nonce bytes it fixes, a started byte included
    } cases[] = {
        {"", {}},
        {"/", {0xFC}},
        {"Zm9vY", {0x66, 0x6F, 0x6F, 0x60}},
        {"Zm9v", {0x66, 0x6F, 0x6F}},
        {"Zm9vYmFy", {0x66, 0x6F, 0x6F, 0x62, 0x61, 0x72}},
        {"Zm9vYmFy*x", {0x66, 0x6F, 0x6F, 0x62, 0x61, 0x72}},  // stops at '*'
        {std::string(40, '/'), bytes(12, 0xFF)},                 // bytes past 12 change nothing
    };
    for (const auto& c : cases) {
        std::set<bytes> tails;
        for (int round = 0; round < 4; round++) {
            const std::vector<std::string> words{"f1", key_, "", "3", c.word};
            const program_result r = run_keyresp(words);
            ASSERT_EQ(r.exit_code, 0) << c.word;
            const bytes answer = decode(answer_text(r, words, "f1rsp:"));
            ASSERT_EQ(answer.size(), 22u);
            const bytes nonce(answer.begin() + 10, answer.end());
            EXPECT_TRUE(std::equal(c.lead.begin(), c.lead.end(), nonce.begin())) << c.word;
            EXPECT_EQ(model_f1(record_at(records_, 3), nonce, {}), model_base64_encode(answer));
            // Only the bytes behind the fixed ones are collected, so that the constant lead cannot
            // hide or fake a difference between rounds.
            tails.insert(bytes(nonce.begin() + static_cast<std::ptrdiff_t>(c.lead.size()), nonce.end()));
        }
        // With all twelve bytes fixed the tail is empty in every round and the set holds one
        // element, so there is nothing to compare.
        if (c.lead.size() < 12) {
            EXPECT_GT(tails.size(), 1u) << "the rest of the nonce is not drawn: " << c.word;
        }
    }
}

TEST_F(Responder, F2ReadsOutWholeRecords)
{
    const struct {
        std::string index;
        uint32_t record;
    } cases[] = {
        {"0", 0}, {"1", 1}, {"1023", 1023}, {"1024", 0}, {"1025", 1}, {"x", 0}, {"", 0}, {" 12 ", 12},
    };
    for (const auto& c : cases) {
        // The fourth word is echoed but has no effect on the answer.
        const std::vector<std::string> words{"f2", key_, c.index, "ignored"};
        const program_result r = run_keyresp(words);
        const std::string text = model_base64_encode(record_at(records_, c.record));
        EXPECT_EQ(text.size(), 16u);
        EXPECT_EQ(r.out, echo_of(words) + "\nf2rsp:" + text + "\n") << c.index;
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST_F(Responder, F2WithoutAnIndexPicksARecordOfTheFile)
{
    std::set<uint32_t> seen;
    for (int i = 0; i < 12; i++) {
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"f2", key_}, std::vector<std::string>{"f2", key_, "-5"}}) {
            const program_result r = run_keyresp(words);
            ASSERT_EQ(r.exit_code, 0);
            const bytes record = decode(answer_text(r, words, "f2rsp:"));
            ASSERT_EQ(record.size(), 10u);
            const uint32_t n = record_number(record);
            // record_number matched eight bytes; this checks the two seed bytes as well.
            EXPECT_EQ(record, record_at(records_, n));
            seen.insert(n);
        }
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST_F(Responder, FailuresGiveTheFailureLineAndStatus255)
{
    // 1023 records are one too few, and 10241 bytes are 1024 records and one stray byte.
    write_file(dir_.file("short"), make_records(1023, 1));
    write_file(dir_.file("odd"), bytes(10241, 7));
    write_file(dir_.file("empty"), {});
    mkdir(dir_.file("folder").c_str(), 0700);
    // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero has no end,
    // so both cases would hold up a program that simply opened its key file and read to the end.
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    // This path is short enough but leads to no file, while the next is one character too long.
    // Both must end in the same failure line.
    const std::string long_path = "/" + std::string(254, 'p');  // 255 characters: fits
    const std::string too_long_path = "/" + std::string(255, 'p');
    const std::string word63(63, 'A');
    const std::string word64(64, 'A');

    // Words after the command word, for f1 and for f2.
    const std::vector<std::vector<std::string>> f1_cases{
        {dir_.file("short"), "AAAA"},
        {dir_.file("odd"), "AAAA"},
        {dir_.file("empty"), "AAAA"},
        {dir_.file("missing"), "AAAA"},
        {dir_.file("folder"), "AAAA"},
        {dir_.file("fifo"), "AAAA"},
        {"", "AAAA"},
        {"/dev/zero", "AAAA"},
        {long_path, "AAAA"},
        {too_long_path, "AAAA"},
        {key_, word64},
        {key_, "AAAA", "0", word64},
        {key_, "not base64"},
        {key_, "AAA\xff"},
        {key_, "AAAA", "2147483648"},
        {key_, "AAAA", "-2147483649"},
        {key_, "AAAA", "99999999999999999999999"},
    };
    for (const auto& w : f1_cases) {
        std::vector<std::string> words{"f1"};
        words.insert(words.end(), w.begin(), w.end());
        const program_result r = run_keyresp(words, 10);
        // Comparing the whole output also rules out a partial answer before the failure line. Each
        // f1 case has at least two words, so w[1] exists here; most f2 cases have one.
        EXPECT_EQ(r.out, echo_of(words) + "\nf1rsp:faild\n") << w[0] << " " << w[1];
        EXPECT_EQ(r.exit_code, 255);
        // No signal means that the program ended by itself with status 255 and did not crash.
        EXPECT_EQ(r.signal, 0);
    }
    const std::vector<std::vector<std::string>> f2_cases{
        {dir_.file("short")}, {dir_.file("odd")},    {dir_.file("empty")}, {dir_.file("missing")},
        {dir_.file("folder")}, {dir_.file("fifo")},  {""},                 {"/dev/zero"},
        {long_path},          {too_long_path, "0"}, {key_, "2147483648"}, {key_, "-2147483649"},
    };
    for (const auto& w : f2_cases) {
        std::vector<std::string> words{"f2"};
        words.insert(words.end(), w.begin(), w.end());
        const program_result r = run_keyresp(words, 10);
        EXPECT_EQ(r.out, echo_of(words) + "\nf2rsp:faild\n") << w[0];
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.signal, 0);
    }
    // The longest words that fit are read, not refused.
    const std::vector<std::string> fits{"f1", key_, word63, "0", word63};
    const program_result r = run_keyresp(fits);
    EXPECT_EQ(r.exit_code, 0);
    // The challenge enters only the CRC and the nonce is cut to twelve bytes, so even the longest
    // words leave the answer at 32 characters.
    EXPECT_EQ(answer_text(r, fits, "f1rsp:").size(), 32u);
}

// A path of the longest length that fits, and one character longer, both
// leading to the key file: slashes repeated inside a path change nothing.
TEST_F(Responder, TheLongestKeyFilePathThatFitsIsRead)
{
    const size_t slash = key_.rfind('/');
    // path_of subtracts the length of key_ from the wanted one in unsigned arithmetic; a longer
    // key_ would wrap to a huge count of slashes.
    ASSERT_LT(key_.size(), 200u);
    auto path_of = [&](size_t length) {
        // The extra slashes go in front of the last one: a 20-character path stretched to 255 gets
        // 235 more. It still names the same file, so a refusal can only be due to its length.
        return key_.substr(0, slash) + std::string(length - key_.size(), '/') + key_.substr(slash);
    };
    const std::string longest = path_of(KEY_PATH_MAX);
    const std::string too_long = path_of(KEY_PATH_MAX + 1);
    ASSERT_EQ(longest.size(), 255u);
    const bytes record = record_at(records_, 5);
    const std::vector<std::vector<std::string>> cases{
        {"f2", longest, "5"}, {"f2", too_long, "5"}, {"f1", longest, "AAAA", "5"}, {"f1", too_long, "AAAA", "5"}};
    for (const auto& words : cases) {
        const program_result r = run_keyresp(words);
        if (words[1] == longest) {
            EXPECT_EQ(r.exit_code, 0) << words[0];
            const bytes answer = decode(answer_text(r, words, words[0] + "rsp:"));
            // f2 returns the whole record, so all ten bytes must match. In an f1 answer the seed's
            // place is taken by the CRC, so only the id can be compared.
            const auto same = static_cast<std::ptrdiff_t>(words[0] == "f2" ? KEY_RECORD_SIZE : RECORD_ID_SIZE);
            ASSERT_GE(static_cast<std::ptrdiff_t>(answer.size()), same) << words[0];
            EXPECT_EQ(bytes(answer.begin(), answer.begin() + same), bytes(record.begin(), record.begin() + same));
        } else {
            EXPECT_EQ(r.out, echo_of(words) + "\n" + words[0] + "rsp:faild\n");
            EXPECT_EQ(r.exit_code, 255);
        }
    }
}

// The record is read on its own, without a buffer for the whole file: under
// a cap on its address space the program either cannot start at all or
// answers in full, also from the largest file, never with the failure line.
TEST_F(Responder, SmallAddressSpaceIsEnoughForTheLargestFile)
{
    const char* emulator = std::getenv("KEYRESP_EMULATOR");
    if (emulator != nullptr && *emulator != '\0') {
        GTEST_SKIP() << "the cap would apply to the emulator";
    }
    // 419430 records are 4,194,300 bytes, the most whole records that fit in 4 MiB; the request
    // below asks for the last of them.
    const bytes big = make_records(419430, 78);
    write_file(dir_.file("big"), big);
    const std::vector<std::string> words{"f2", dir_.file("big"), "419429"};
    std::vector<std::string> argv{keyresp_path()};
    argv.insert(argv.end(), words.begin(), words.end());
    const std::string answer = echo_of(words) + "\nf2rsp:" + model_base64_encode(record_at(big, 419429)) + "\n";
    int answered = 0;
    // mib4 counts quarters of a MiB and doubles each time, which makes nine caps.
    for (size_t mib4 = 1; mib4 <= 256; mib4 *= 2) {  // a quarter MiB to 64 MiB
        const program_result r = run_program_capped(argv[0], argv, mib4 * 256 * 1024);
        if (r.out == answer && r.exit_code == 0) {
            answered++;
        } else {
            // Could not start at all: nothing on standard output.
            EXPECT_EQ(r.out, "") << "cap " << mib4 * 256 << " KiB, exit " << r.exit_code << " signal " << r.signal;
        }
    }
    // Without this check the test would also pass if the program failed to start under every cap.
    if (std::getenv("ASAN_OPTIONS") == nullptr) {  // a sanitized program needs more than any cap
        EXPECT_GT(answered, 0);
    }
}

// f1 needs a key file and a challenge, f2 a key file. With fewer words the output stops after the
// echo, without even the failure line. An empty word still counts as a word: the tests above get
// an answer for an empty challenge and the failure line for an empty path.
TEST_F(Responder, TooFewWordsGiveTheEchoAloneAndStatus255)
{
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"f1"}, std::vector<std::string>{"f1", key_}, std::vector<std::string>{"f2"}}) {
        const program_result r = run_keyresp(words);
        EXPECT_EQ(r.out, echo_of(words));
        EXPECT_EQ(r.exit_code, 255);
    }
}

}  // namespace
