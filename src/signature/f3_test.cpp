// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "signature/f3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/output.h"
#include "signature/verify_key.h"
#include "support/capture_stdout.h"
#include "support/model.h"
#include "support/openssl_sign.h"

namespace {

struct outcome {
    int result;
    std::string out;
};

outcome f3(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    stdout_capture cap;
    const int result = cmd_f3(static_cast<int>(words.size()), argv.data());
    out_flush();
    return {result, cap.finish()};
}

const std::string OK = "\nf3rsp:ok\n";
const std::string FAILED = "\nf3rsp:failed\n";

class F3Handler : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(F3_TEST_SIGNING_KEY).empty()) {
            GTEST_SKIP() << "no private key for the built-in one";
        }
    }
};

TEST_F(F3Handler, EverySingleBitFlipFails)
{
    const std::string message = "flip";
    const bytes sig = openssl_sign_raw_digest(F3_TEST_SIGNING_KEY, message);
    ASSERT_EQ(sig.size(), SIGNATURE_SIZE);
    const outcome good = f3({model_base64_encode(sig), message});
    ASSERT_EQ(good.out, OK);
    ASSERT_EQ(good.result, 0);
    for (size_t bit = 0; bit < sig.size() * 8; bit++) {
        bytes flipped = sig;
        flipped[bit / 8] = static_cast<uint8_t>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
        const outcome o = f3({model_base64_encode(flipped), message});
        ASSERT_EQ(o.out, FAILED) << "bit " << bit;
        ASSERT_EQ(o.result, 0);
    }
}

// The decoder has no bound of its own: texts at and past the longest
// signature text must keep every stored byte inside the buffer (the
// sanitizer build watches it).
TEST_F(F3Handler, LongTextsStayInsideTheBuffer)
{
    const size_t longest = 4 * ((SIGNATURE_SIZE + 2) / 3);
    const struct {
        std::string text;
        std::string out;
    } cases[] = {
        {std::string(longest, 'A'), FAILED},       // unpadded: one started byte past the rest
        {std::string(longest, '/'), FAILED},
        {std::string(longest - 1, '/'), FAILED},  // whole signature's length of garbage
        {std::string(longest + 1, 'A'), FAILED},
        {std::string(100000, 'A'), FAILED},
        {std::string(longest, 'A') + "*", FAILED},
        {std::string(longest - 1, 'A') + "*", ""},
    };
    for (const auto& c : cases) {
        const outcome o = f3({c.text, "m"});
        EXPECT_EQ(o.out, c.out) << c.text.size();
        EXPECT_EQ(o.result, 0);
    }
}

// A text one character short of the unpadded signature text still stores
// as many bytes as a whole signature: the last of them is started from the
// leftover bits of the last character and is not reported. When the bits
// the dropped character carried are zero in the signature, the stored bytes
// are the signature itself, so only the reported length tells the short
// text from the real one.
TEST_F(F3Handler, ATextOneCharacterShortIsRefusedWhenItsStoredBytesAreTheSignature)
{
    const size_t bits = SIGNATURE_SIZE * 8;
    const size_t unpadded = (bits + 5) / 6;
    const size_t kept = unpadded - 1;
    const size_t dropped_bits = bits - 6 * kept;  // carried by the dropped character alone
    ASSERT_GT(dropped_bits, 0u);
    ASSERT_LT(dropped_bits, 8u) << "the short text would store fewer bytes";
    const auto low_mask = static_cast<uint8_t>((1u << dropped_bits) - 1);

    int tried = 0;
    for (; tried < 2000; tried++) {
        const std::string message = "short " + std::to_string(tried);
        const bytes sig = openssl_sign_raw_digest(F3_TEST_SIGNING_KEY, message);
        ASSERT_EQ(sig.size(), SIGNATURE_SIZE);
        if ((sig.back() & low_mask) != 0) {
            continue;
        }
        const std::string text = model_base64_encode(sig);
        ASSERT_EQ(f3({text, message}).out, OK);
        const std::string short_text = text.substr(0, kept);
        const outcome o = f3({short_text, message});
        EXPECT_EQ(o.out, FAILED) << "a " << kept << "-character text passed for a " << SIGNATURE_SIZE
                                 << "-byte signature";
        EXPECT_EQ(o.result, 0);
        break;
    }
    EXPECT_LT(tried, 2000) << "no signature ended in " << dropped_bits << " zero bits";
}

// A signature that holds, but over a digest that is not the message's: one
// that differs in its last byte only, and one in its first byte only.
TEST_F(F3Handler, ASignatureOverANearlyEqualDigestFails)
{
    const std::string message = "open gate 3";
    const bytes digest = openssl_sha256(message);
    ASSERT_EQ(digest.size(), 32u);
    ASSERT_EQ(f3({model_base64_encode(openssl_sign_payload(F3_TEST_SIGNING_KEY, digest)), message}).out, OK);
    for (size_t at : {size_t{31}, size_t{0}}) {
        bytes other = digest;
        other[at] ^= 0x01;
        const outcome o = f3({model_base64_encode(openssl_sign_payload(F3_TEST_SIGNING_KEY, other)), message});
        EXPECT_EQ(o.out, FAILED) << "digest byte " << at;
        EXPECT_EQ(o.result, 0);
    }
}

// Payloads that begin with the message's digest and go on: the signature
// holds, but over another payload than the bare digest.
TEST_F(F3Handler, APayloadThatOnlyBeginsWithTheDigestFails)
{
    const std::string message = "open gate 4";
    const bytes digest = openssl_sha256(message);
    for (const bytes& tail : {bytes{0x00}, bytes(16, 'x')}) {
        bytes payload = digest;
        payload.insert(payload.end(), tail.begin(), tail.end());
        const outcome o = f3({model_base64_encode(openssl_sign_payload(F3_TEST_SIGNING_KEY, payload)), message});
        EXPECT_EQ(o.out, FAILED) << tail.size() << " bytes behind the digest";
        EXPECT_EQ(o.result, 0);
    }
}

// The padding of a real signature's text replaced by characters: the text
// is no longer than a signature's, its first bytes are the signature, and
// it decodes to more bytes than one signature.
TEST_F(F3Handler, ATextWhosePaddingIsReplacedByCharactersFails)
{
    const std::string message = "padding";
    const std::string text = model_base64_encode(openssl_sign_raw_digest(F3_TEST_SIGNING_KEY, message));
    ASSERT_EQ(f3({text, message}).out, OK);
    const size_t pad = text.find('=');
    if (pad == std::string::npos) {
        GTEST_SKIP() << "a " << SIGNATURE_SIZE << "-byte signature's text has no padding";
    }
    const std::string filled = text.substr(0, pad) + std::string(text.size() - pad, 'A');
    const outcome o = f3({filled, message});
    EXPECT_EQ(o.out, FAILED);
    EXPECT_EQ(o.result, 0);
}

TEST(F3HandlerWords, FewerThanTwoWordsPrintNothing)
{
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, std::vector<std::string>{"AAAA"}}) {
        const outcome o = f3(words);
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.out, "");
    }
}

}  // namespace
