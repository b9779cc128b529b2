// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "codec/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/run_program.h"

namespace {

using bytes = std::vector<uint8_t>;

// Fills a decode buffer before the call, so a byte still holding this value afterwards counts as
// not written. Expected output must not end in it, or the last byte would be taken for an
// untouched one.
constexpr uint8_t SENTINEL = 0xA5;

bytes to_bytes(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

std::string encode(const bytes& in)
{
    // One spare "#" stands behind the exact encoded length: 5 bytes give 8 characters plus the
    // guard. "#" is neither in the alphabet nor padding, so an extra character or a terminating
    // NUL would replace it visibly.
    std::string text(base64_encoded_len(static_cast<uint32_t>(in.size())) + 1, '#');
    // No length can be negative, so -7 surviving the call means the out-parameter was not written.
    int32_t len = -7;
    EXPECT_EQ(base64_encode(in.data(), static_cast<uint32_t>(in.size()), text.data(), &len), 0);
    EXPECT_EQ(text.back(), '#') << "encoder wrote behind its text";
    text.pop_back();
    EXPECT_EQ(len, static_cast<int32_t>(text.size()));
    return text;
}

// What one decode call returned and what it did to its buffer. The two are kept apart because the
// decoder may store one byte more than it reports.
struct decoded {
    int32_t result;
    int32_t count;  // -7 when the decoder left it alone
    bytes stored;   // the buffer up to the last byte that is not SENTINEL
    // Set when a byte past the room that base64_decode asks of its caller has changed; `stored`
    // does not cover that area.
    bool touched_tail;
};

decoded decode(const std::string& text)
{
    // The required room exceeds the text length by at most 2 bytes (1 character needs 3), so 8
    // extra bytes leave at least 6 as a guard behind it.
    bytes buf(text.size() + 8, SENTINEL);
    decoded d{0, -7, {}, false};
    d.result = base64_decode(text.data(), static_cast<uint32_t>(text.size()), buf.data(), &d.count);
    // 3 * ceil(len / 4) in integer arithmetic: 5 characters give 3 * (8 / 4) = 6 bytes.
    const size_t room = 3 * ((text.size() + 3) / 4);
    for (size_t i = room; i < buf.size(); i++) {
        d.touched_tail |= buf[i] != SENTINEL;
    }
    size_t end = room;
    // Trimming from the end keeps a started byte that the count leaves out: "Zg" reports 1 byte
    // but yields {0x66, 0x00} here.
    while (end > 0 && buf[end - 1] == SENTINEL) {
        end--;
    }
    d.stored.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(end));
    return d;
}

// Takes the generator by reference, so successive calls continue one sequence. The callers' fixed
// seeds make each run repeat the same data.
bytes random_bytes(std::mt19937& rng, size_t n)
{
    bytes b(n);
    for (uint8_t& x : b) {
        // Avoid the sentinel so that "stored" is exact.
        do {
            x = static_cast<uint8_t>(rng());
        } while (x == SENTINEL);
    }
    return b;
}

TEST(Base64Tables, DecodeTableIsTheInverseOfTheAlphabet)
{
    const std::string alphabet(BASE64_ALPHABET, 64);
    EXPECT_EQ(alphabet, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    int invalid = 0;
    // `k` walks the 80 codes the table covers. A character's position in the alphabet is its 6-bit
    // value, so `find` gives the expected entry directly.
    for (int k = BASE64_DECODE_FIRST; k <= BASE64_DECODE_LAST; k++) {
        const size_t pos = alphabet.find(static_cast<char>(k));
        const uint8_t entry = BASE64_DECODE_TABLE[k - BASE64_DECODE_FIRST];
        if (pos == std::string::npos) {
            EXPECT_EQ(entry, BASE64_INVALID) << "code " << k;
            invalid++;
        } else {
            EXPECT_EQ(entry, pos) << "code " << k;
        }
    }
    // 80 codes less the 64 alphabet characters leaves 16. The count guards against codes being
    // skipped or found twice.
    EXPECT_EQ(invalid, 16);
}

TEST(Base64Decode, EveryByteValueInTheLastPosition)
{
    const std::string alphabet(BASE64_ALPHABET, 64);
    // An int counter, because a uint8_t would wrap before reaching 256. The text carries its own
    // length, so code 0 reaches the decoder as a character and does not end the text.
    for (int c = 0; c < 256; c++) {
        // Four characters are too few for the four-at-a-time loop, which needs more than 4 left,
        // so this exercises the character loop. Each "A" is 0, which leaves the last character's
        // value alone in the third byte.
        const std::string text = std::string("AAA") + static_cast<char>(c);
        const decoded d = decode(text);
        const size_t pos = alphabet.find(static_cast<char>(c));
        if (c == '=') {
            EXPECT_EQ(d.result, 0);
            // The three characters before the "=" hold 18 bits, enough for two whole bytes.
            EXPECT_EQ(d.count, 2);
        } else if (pos != std::string::npos) {
            EXPECT_EQ(d.result, 0) << c;
            EXPECT_EQ(d.count, 3) << c;
            EXPECT_EQ(d.stored, (bytes{0, 0, static_cast<uint8_t>(pos)})) << c;
        } else {
            EXPECT_EQ(d.result, 1) << c;
            EXPECT_EQ(d.count, -7) << "out-parameter written for " << c;
        }
    }
}

// Whole groups ahead of the last character are decoded four at a time, on
// a path of their own: every byte value there too, "{" and the other
// characters just past either end of the decode table included.
TEST(Base64Decode, EveryByteValueInEveryPositionOfAWholeGroup)
{
    const std::string alphabet(BASE64_ALPHABET, 64);
    for (int c = 0; c < 256; c++) {
        for (size_t at = 0; at < 4; at++) {
            // Eight characters, so the first group enters the fast loop while the second is always
            // left to the character loop.
            std::string text = "AAAAAAAA";
            text[at] = static_cast<char>(c);
            const decoded d = decode(text);
            const size_t pos = alphabet.find(static_cast<char>(c));
            if (c == '=') {
                EXPECT_EQ(d.result, 0) << at;
                // Complete bytes before an "=" at positions 0, 1, 2 and 3 are 0, 0, 1 and 2.
                EXPECT_EQ(d.count, static_cast<int32_t>(at * 3 / 4)) << at;
            } else if (pos == std::string::npos) {
                EXPECT_EQ(d.result, 1) << c << " at " << at;
                EXPECT_EQ(d.count, -7) << c << " at " << at;
            } else {
                // Places the 6-bit value where its position puts it in the 24-bit group. "B" (1)
                // at position 1 becomes 1 << 12 = 0x1000, so the bytes are 0x00, 0x10, 0x00; the
                // "AAAA" behind them adds three zeros.
                const uint32_t bits = static_cast<uint32_t>(pos) << (6 * (3 - at));
                const bytes group{static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                                  static_cast<uint8_t>(bits), 0, 0, 0};
                EXPECT_EQ(d.result, 0) << c << " at " << at;
                EXPECT_EQ(d.stored, group) << c << " at " << at;
            }
        }
    }
}

TEST(Base64Encode, Rfc4648Vectors)
{
    // Lengths 1 to 6 meet each padding case twice, once alone and once after a whole group.
    const struct {
        const char* in;
        const char* text;
    } cases[] = {
        {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(to_bytes(c.in)), c.text);
        const decoded d = decode(c.text);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.count, static_cast<int32_t>(std::string(c.in).size()));
        EXPECT_EQ(d.stored, to_bytes(c.in)) << c.text;
    }
}

TEST(Base64Encode, LengthsAndHighBytes)
{
    // Seven bytes are two whole groups and one left over. The last 0xFF splits into 63 ("/") and
    // its low two bits shifted up, 48 ("w"), then two "=". Bytes with the top bit set would also
    // expose sign extension.
    EXPECT_EQ(encode(bytes(7, 0xFF)), "/////////w==");
    // 10 and 22 both leave a remainder of 1 after division by 3, hence "=="; 33 divides evenly and
    // gets no padding.
    const std::string ten = encode(bytes(10, 0x42));
    EXPECT_EQ(ten.size(), 16u);
    EXPECT_EQ(ten.substr(14), "==");
    const std::string twenty_two = encode(bytes(22, 0x42));
    EXPECT_EQ(twenty_two.size(), 32u);
    EXPECT_EQ(twenty_two.substr(30), "==");
    EXPECT_EQ(encode(bytes(33, 0x42)).find('='), std::string::npos);
}

TEST(Base64Encode, EmptyInputWritesNothing)
{
    char text[4] = {'#', '#', '#', '#'};
    int32_t len = -7;
    // C++ has no zero-length arrays, so one unused byte provides a valid pointer.
    const uint8_t none[1] = {0};
    EXPECT_EQ(base64_encode(none, 0, text, &len), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(std::string(text, 4), "####");
}

TEST(Base64Encode, NullLengthWritesTheSameText)
{
    const bytes in = to_bytes("fooba");
    // Five bytes encode to exactly 8 characters, so the NUL from the initializer stays in place
    // and ends the string read below.
    char text[9] = "########";
    EXPECT_EQ(base64_encode(in.data(), 5, text, nullptr), 0);
    EXPECT_EQ(std::string(text), "Zm9vYmE=");
}

// coreutils is an oracle that shares no code with ours.
TEST(Base64Encode, MatchesCoreutils)
{
    std::mt19937 rng(1234);
    // A writable array, because mkstemp replaces the X characters in place. The descriptor is
    // closed at once, since the file is reopened by name for each length.
    char path[] = "/tmp/keyresp-b64-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (size_t n = 1; n <= 70; n++) {
        const bytes in = random_bytes(rng, n);
        FILE* f = std::fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(in.data(), 1, n, f);
        std::fclose(f);
        // "-w0" turns off line wrapping and the final newline, so the output compares directly.
        // Without it, the longest inputs (70 bytes, 96 characters) would be broken at 76.
        const program_result r = run_program("/usr/bin/base64", {"base64", "-w0", path});
        ASSERT_EQ(r.exit_code, 0);
        EXPECT_EQ(encode(in), r.out) << n << " bytes";
    }
    unlink(path);
}

TEST(Base64Decode, StoredBytesResultAndCount)
{
    // The padding test looks only at the last group, which explains rows that seem alike: "Zm8="
    // leaves no started byte, but "Zm8=Zm8=" stops at its first "=" and leaves a 0x00. "Z" is 25,
    // stored as 25 << 2 = 0x64 with no byte complete.
    const struct {
        // A std::string, not a C string, because one row contains a NUL that has to count as a
        // character.
        std::string text;
        int32_t result;
        int32_t count;  // -7: left alone
        bytes stored;   // a started byte included
    } cases[] = {
        {"", 0, 0, {}},
        {"=", 0, 0, {}},
        {"=Zm9v", 0, 0, {}},
        {"Z", 0, 0, {0x64}},
        {"Zg", 0, 1, {0x66, 0x00}},
        {"Zg==", 0, 1, {0x66}},
        {"Zg=", 0, 1, {0x66, 0x00}},
        {"Zg=x", 0, 1, {0x66}},
        {"Zm8=", 0, 2, {0x66, 0x6F}},
        {"Zm8", 0, 2, {0x66, 0x6F, 0x00}},
        {"Zm9vY", 0, 3, {0x66, 0x6F, 0x6F, 0x60}},
        {"Zm9vYg", 0, 4, {0x66, 0x6F, 0x6F, 0x62, 0x00}},
        {"Zm9vYmE", 0, 5, {0x66, 0x6F, 0x6F, 0x62, 0x61, 0x00}},
        {"Zm8=Zm8=", 0, 2, {0x66, 0x6F, 0x00}},
        {"Zm9v=\x01 {", 0, 3, {0x66, 0x6F, 0x6F}},
        {"+/+/", 0, 3, {0xFB, 0xFF, 0xBF}},
        {"Zm9v ", 1, -7, {0x66, 0x6F, 0x6F}},
        {"Zm9v\n", 1, -7, {0x66, 0x6F, 0x6F}},
        {"Zm9v\t", 1, -7, {0x66, 0x6F, 0x6F}},
        {"Zm9v-", 1, -7, {0x66, 0x6F, 0x6F}},
        {"Zm9v_", 1, -7, {0x66, 0x6F, 0x6F}},
        {"Zm9v{", 1, -7, {0x66, 0x6F, 0x6F}},
        {"Zm9v\x80", 1, -7, {0x66, 0x6F, 0x6F}},
        {"Zm9v\xff", 1, -7, {0x66, 0x6F, 0x6F}},
        {"Zm9vY*", 1, -7, {0x66, 0x6F, 0x6F, 0x60}},
        {std::string("Zm\0v", 4), 1, -7, {0x66, 0x60}},
        // Long texts: whole groups go four at a time, and a group with an
        // "=" or a bad character is finished one character at a time.
        {"Zm9vYmFyYmF6Y", 0, 9, {0x66, 0x6F, 0x6F, 0x62, 0x61, 0x72, 0x62, 0x61, 0x7A, 0x60}},
        {"Zm9vYm=yYmFy", 0, 4, {0x66, 0x6F, 0x6F, 0x62, 0x60}},
        {"Zm9vYm*yYmFy", 1, -7, {0x66, 0x6F, 0x6F, 0x62, 0x60}},
        {"Zm9vYmFy=mFyYmFy", 0, 6, {0x66, 0x6F, 0x6F, 0x62, 0x61, 0x72}},
    };
    for (const auto& c : cases) {
        const decoded d = decode(c.text);
        EXPECT_EQ(d.result, c.result) << c.text;
        EXPECT_EQ(d.count, c.count) << c.text;
        EXPECT_EQ(d.stored, c.stored) << c.text;
        // Holds for refused texts too: a failing decode may leave partial bytes, but only inside
        // the room.
        EXPECT_FALSE(d.touched_tail) << c.text;

        // Without an out-parameter the same bytes and result come back.
        bytes buf(c.text.size() + 8, SENTINEL);
        EXPECT_EQ(base64_decode(c.text.data(), static_cast<uint32_t>(c.text.size()), buf.data(),
                                nullptr),
                  c.result);
        EXPECT_TRUE(std::equal(c.stored.begin(), c.stored.end(), buf.begin())) << c.text;
        // The byte after the expected ones is untouched, so nothing more was stored; the 8 spare
        // bytes keep this index in range.
        EXPECT_EQ(buf[c.stored.size()], SENTINEL) << c.text;
    }
}

TEST(Base64RoundTrip, PaddedAndUnpaddedGiveTheSameBytes)
{
    std::mt19937 rng(99);
    for (size_t n = 0; n <= 100; n++) {
        const bytes in = random_bytes(rng, n);
        const std::string text = encode(in);
        const decoded padded = decode(text);
        EXPECT_EQ(padded.result, 0);
        EXPECT_EQ(padded.count, static_cast<int32_t>(n));
        // Correct padding leaves nothing behind the reported bytes.
        EXPECT_EQ(padded.stored, in) << n;

        std::string bare = text;
        // For n = 0 the text is empty and the search returns npos; adding 1 wraps to 0, and
        // erasing from 0 in an empty string is valid.
        bare.erase(bare.find_last_not_of('=') + 1);
        const decoded unpadded = decode(bare);
        // The count does not depend on padding: 4 bytes become 6 bare characters, and floor(18 /
        // 4) is 4 again, while 5 bytes are stored.
        EXPECT_EQ(unpadded.count, static_cast<int32_t>(n));
        EXPECT_TRUE(std::equal(in.begin(), in.end(), unpadded.stored.begin())) << n;
        // An unpadded tail leaves one started zero-bottomed byte behind.
        EXPECT_EQ(unpadded.stored.size(), n % 3 == 0 ? n : n + 1) << n;
    }
}

}  // namespace
