// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// f3 as a caller sees it, against signatures that openssl makes. The
// build names the program and the keys, and the environment may name others:
// KEYRESP_BIN, the program; KEYRESP_SIGNING_KEY, the private half of the key
// built into it; KEYRESP_OTHER_SIGNING_KEY, some other key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/model.h"
#include "support/openssl_sign.h"
#include "support/run_program.h"

namespace {

// A variable that is set wins, even empty: an empty key skips the tests
// that need it.
std::string setting(const char* name, const char* built_in)
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : built_in;
}

std::string program()
{
    const std::string bin = setting("KEYRESP_BIN", F3_PROGRAM);
    return bin.empty() ? F3_PROGRAM : bin;
}

program_result run_f3(const std::vector<std::string>& words)
{
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_target(argv[0], argv);
}

std::string echo_of(const std::vector<std::string>& words)
{
    return ::echo_of(program(), words);
}

class F3 : public ::testing::Test {
protected:
    void SetUp() override
    {
        key_ = setting("KEYRESP_SIGNING_KEY", F3_SIGNING_KEY);
        other_key_ = setting("KEYRESP_OTHER_SIGNING_KEY", F3_OTHER_SIGNING_KEY);
        if (key_.empty()) {
            GTEST_SKIP() << "KEYRESP_SIGNING_KEY names no private key for the built-in one";
        }
    }

    bytes sign_raw(const std::string& key, const std::string& message)
    {
        return openssl_sign_raw_digest(key, message);
    }

    bytes sign_digest_info(const std::string& key, const std::string& message)
    {
        return openssl_sign_digest_info(key, message);
    }

    // The line f3 printed after the echo; "" for none. Checks exit status 0.
    std::string verdict(const std::string& signature, const std::string& message,
                        std::vector<std::string> extra = {})
    {
        std::vector<std::string> words{"f3", signature, message};
        words.insert(words.end(), extra.begin(), extra.end());
        const program_result r = run_f3(words);
        EXPECT_EQ(r.exit_code, 0);
        const std::string echo = echo_of(words);
        if (r.out.compare(0, echo.size(), echo) != 0) {
            ADD_FAILURE() << "no echo: " << r.out;
            return "?";
        }
        return r.out.substr(echo.size());
    }

    std::string key_;
    std::string other_key_;
};

const std::string OK = "\nf3rsp:ok\n";
const std::string FAILED = "\nf3rsp:failed\n";

TEST_F(F3, ValidSignatureAndChangedMessages)
{
    const std::string message = "pay 100 to account 7";
    const bytes sig = sign_raw(key_, message);
    const std::string text = model_base64_encode(sig);
    EXPECT_EQ(text.size(), 4 * ((sig.size() + 2) / 3));
    if (sig.size() == 128) {
        EXPECT_EQ(text.size(), 172u);
        EXPECT_EQ(text[171], '=');
        EXPECT_NE(text[170], '=');
    }
    EXPECT_EQ(verdict(text, message), OK);
    EXPECT_EQ(verdict(text, message, {"extra", "words"}), OK);
    EXPECT_EQ(verdict(text, "pay 100 to account 8"), FAILED);
    EXPECT_EQ(verdict(text, "Pay 100 to account 7"), FAILED);
    EXPECT_EQ(verdict(text, message + "\n"), FAILED);
    EXPECT_EQ(verdict(text, message + " "), FAILED);
    EXPECT_EQ(verdict(text, ""), FAILED);
    EXPECT_EQ(verdict(text, "something else"), FAILED);
}

TEST_F(F3, EmptyAndUnusualMessages)
{
    for (const std::string& message : {std::string(""), std::string("two words\nand a line"),
                                      std::string("\xff\x80 bytes"), std::string(5000, 'm')}) {
        const std::string text = model_base64_encode(sign_raw(key_, message));
        EXPECT_EQ(verdict(text, message), OK) << message.size();
    }
}

TEST_F(F3, OtherFormsAndKeysFail)
{
    const std::string message = "hello";
    const bytes sig = sign_raw(key_, message);
    EXPECT_EQ(verdict(model_base64_encode(sign_digest_info(key_, message)), message), FAILED);
    EXPECT_EQ(verdict(model_base64_encode(bytes(sig.size(), 0)), message), FAILED);
    EXPECT_EQ(verdict(model_base64_encode(bytes(sig.size(), 0xFF)), message), FAILED);
    if (!other_key_.empty()) {
        EXPECT_EQ(verdict(model_base64_encode(sign_raw(other_key_, message)), message), FAILED);
        EXPECT_EQ(verdict(model_base64_encode(sign_digest_info(other_key_, message)), message), FAILED);
    }
}

TEST_F(F3, TextLengths)
{
    const std::string message = "lengths";
    const std::string text = model_base64_encode(sign_raw(key_, message));
    std::string bare = text;
    bare.erase(bare.find_last_not_of('=') + 1);

    // Without its padding the text still decodes to the whole signature.
    EXPECT_EQ(verdict(bare, message), OK);
    // Characters behind the longest signature text are never decoded.
    EXPECT_EQ(verdict(text + "A", message), FAILED);
    EXPECT_EQ(verdict(text + "=", message), FAILED);
    EXPECT_EQ(verdict(std::string(5000, 'A'), message), FAILED);
    EXPECT_EQ(verdict(std::string(5000, '/') + "*", message), FAILED);
    EXPECT_EQ(verdict(text + std::string(100000, 'A'), message), FAILED);
    // Shorter decodings are checked against nothing.
    EXPECT_EQ(verdict(text.substr(0, text.size() - 4), message), FAILED);
    EXPECT_EQ(verdict(bare.substr(0, bare.size() - 1), message), FAILED);
    EXPECT_EQ(verdict("", message), FAILED);
    EXPECT_EQ(verdict("=", message), FAILED);
    EXPECT_EQ(verdict("AAAA", message), FAILED);
    // The zero signature of the exact length: 128 bytes are 171 "A" and "=".
    EXPECT_EQ(verdict(std::string(text.size() - 1, 'A') + "=", message), FAILED);
}

TEST_F(F3, TextOutsideTheAlphabetGivesNoAnswer)
{
    const std::string message = "alphabet";
    const std::string text = model_base64_encode(sign_raw(key_, message));
    for (char bad : {' ', '*', '-', '_', '\n', '.', '\x80'}) {
        std::string t = text;
        t[10] = bad;
        EXPECT_EQ(verdict(t, message), "") << static_cast<int>(bad);
    }
}

TEST_F(F3, TooFewWords)
{
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"f3"}, std::vector<std::string>{"f3", "AAAA"}}) {
        const program_result r = run_f3(words);
        EXPECT_EQ(r.out, echo_of(words));
        EXPECT_EQ(r.exit_code, 255);
    }
}

}  // namespace
