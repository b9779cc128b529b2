// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "output/output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "support/capture_stdout.h"

namespace {

// Descriptor 1 replaced by `fd` for the life of the object.
class stdout_replaced {
public:
    explicit stdout_replaced(int fd) : saved_(dup(1))
    {
        if (fd >= 0) {
            dup2(fd, 1);
        } else {
            close(1);
        }
    }
    ~stdout_replaced()
    {
        dup2(saved_, 1);
        close(saved_);
    }
    stdout_replaced(const stdout_replaced&) = delete;
    stdout_replaced& operator=(const stdout_replaced&) = delete;

private:
    int saved_;
};

// Pieces of many sizes, so that the buffer fills in the middle of a piece,
// exactly at its end, and not at all.
TEST(Output, BytesComeOutExactlyInOrderAcrossBufferBoundaries)
{
    const size_t sizes[][4] = {
        {0, 0, 0, 0},
        {1, 0, 1, 0},
        {OUTPUT_BUFFER_SIZE - 1, 1, 1, 0},
        {OUTPUT_BUFFER_SIZE, 0, OUTPUT_BUFFER_SIZE, 1},
        {OUTPUT_BUFFER_SIZE + 1, 3 * OUTPUT_BUFFER_SIZE + 7, 5, 2 * OUTPUT_BUFFER_SIZE},
        {100000, 1, 100000, 1},
    };
    unsigned seed = 1;
    for (const auto& pieces : sizes) {
        std::string expected;
        stdout_capture cap;
        for (size_t n : pieces) {
            std::string piece(n, '\0');
            for (char& c : piece) {
                seed = seed * 1103515245u + 12345u;
                c = static_cast<char>(seed >> 16);  // every byte value, NUL included
            }
            out_bytes(piece.data(), static_cast<uint32_t>(piece.size()));
            expected += piece;
        }
        out_text("tail \r\n");
        expected += "tail \r\n";
        EXPECT_EQ(out_flush(), 0);
        EXPECT_EQ(cap.finish(), expected) << pieces[0] << " " << pieces[1];
    }
}

// The echo's words with their blanks, where the word or its blank is the
// byte that fills the buffer.
TEST(Output, WordsAndTheirBlanksAcrossTheBufferEnd)
{
    constexpr size_t full = OUTPUT_BUFFER_SIZE;
    for (size_t first : {size_t{0}, size_t{1}, full - 5, full - 2,
                         full - 1, full}) {
        for (size_t second : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, full + 1}) {
            const std::string a(first, 'a');
            const std::string b(second, 'b');
            stdout_capture cap;
            out_word(a.c_str());
            out_word(b.c_str());
            out_text("\n");
            EXPECT_EQ(out_flush(), 0);
            EXPECT_EQ(cap.finish(), a + " " + b + " \n") << first << " " << second;
        }
    }
}

TEST(Output, AWriteThatFailsIsReportedAndTheNextFlushStartsClean)
{
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    for (size_t n : {size_t{1}, size_t{OUTPUT_BUFFER_SIZE}, size_t{3 * OUTPUT_BUFFER_SIZE + 1}}) {
        {
            stdout_replaced to_full(full);
            const std::string lost(n, 'x');
            out_bytes(lost.data(), static_cast<uint32_t>(lost.size()));
            EXPECT_EQ(out_flush(), -1) << n;
        }
        stdout_capture cap;
        out_text("after");
        EXPECT_EQ(out_flush(), 0);
        EXPECT_EQ(cap.finish(), "after");
    }
    close(full);
}

TEST(Output, ClosedDescriptorIsSeenBeforeAnythingIsWritten)
{
    EXPECT_TRUE(output_is_open());
    {
        stdout_replaced closed(-1);
        EXPECT_FALSE(output_is_open());
        out_text("nowhere");
        EXPECT_EQ(out_flush(), -1);
    }
    EXPECT_TRUE(output_is_open());
    EXPECT_EQ(out_flush(), 0);  // nothing left behind
}

}  // namespace
