// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The output writer under writes that take a little at a time, are
// interrupted, or fail part-way. This program is linked with
// -Wl,--wrap=write, so every write of the writer goes through __wrap_write
// below; the writer itself is not changed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <unistd.h>

#include "output/output.h"
#include "support/capture_stdout.h"

extern "C" ssize_t __real_write(int fd, const void* buf, size_t count);

namespace {

enum class mode { pass, one_byte, interrupted, nothing_taken, fail_after };
mode write_mode = mode::pass;
size_t fail_limit = 0;
size_t taken = 0;
size_t calls = 0;

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t count)
{
    calls++;
    switch (write_mode) {
    case mode::pass:
        return __real_write(fd, buf, count);
    case mode::one_byte:
        return __real_write(fd, buf, count < 1 ? count : 1);
    case mode::interrupted:
        // Every other call is interrupted before it takes a byte; the others
        // take 1 to 5 bytes.
        if (calls % 2 == 1) {
            errno = EINTR;
            return -1;
        }
        return __real_write(fd, buf, count < 1 + calls % 5 ? count : 1 + calls % 5);
    case mode::nothing_taken:
        return 0;
    case mode::fail_after: {
        if (taken >= fail_limit) {
            errno = ENOSPC;
            return -1;
        }
        const size_t left = fail_limit - taken;
        const ssize_t n = __real_write(fd, buf, count < left ? count : left);
        if (n > 0) {
            taken += static_cast<size_t>(n);
        }
        return n;
    }
    }
    return -1;
}

namespace {

std::string text_of(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>('a' + i % 26 + (i / 26) % 3);
    }
    return s;
}

class WriteFaults : public ::testing::Test {
protected:
    void TearDown() override { write_mode = mode::pass; }

    // Writes `text` through the writer with descriptor 1 captured; returns
    // what reached it and the flush's result.
    std::pair<std::string, int> emit(const std::string& text)
    {
        calls = 0;
        taken = 0;
        stdout_capture cap;
        out_bytes(text.data(), static_cast<uint32_t>(text.size()));
        const int result = out_flush();
        const mode m = write_mode;
        write_mode = mode::pass;
        std::string out = cap.finish();
        write_mode = m;
        return {out, result};
    }
};

TEST_F(WriteFaults, PartialAndInterruptedWritesDeliverEveryByteInOrder)
{
    for (mode m : {mode::one_byte, mode::interrupted}) {
        for (size_t n : {size_t{1}, size_t{OUTPUT_BUFFER_SIZE}, size_t{2 * OUTPUT_BUFFER_SIZE + 3}}) {
            write_mode = m;
            const std::string text = text_of(n);
            const auto [out, result] = emit(text);
            EXPECT_EQ(result, 0) << n;
            EXPECT_EQ(out, text) << n;
            EXPECT_GE(calls, m == mode::one_byte ? n : n / 5);  // the faults were met
        }
    }
}

TEST_F(WriteFaults, AFailurePartWayIsReportedAndNothingMoreIsTried)
{
    const struct {
        mode m;
        size_t limit;
        size_t size;
    } cases[] = {
        {mode::fail_after, 0, 10},
        {mode::fail_after, 5, 10},
        {mode::fail_after, 100, 3 * OUTPUT_BUFFER_SIZE},
        {mode::fail_after, OUTPUT_BUFFER_SIZE, 3 * OUTPUT_BUFFER_SIZE},
        {mode::nothing_taken, 0, 10},  // a write that takes nothing must not spin
    };
    for (const auto& c : cases) {
        write_mode = c.m;
        fail_limit = c.limit;
        const std::string text = text_of(c.size);
        const auto [out, result] = emit(text);
        EXPECT_EQ(result, -1) << c.limit;
        EXPECT_EQ(out, text.substr(0, c.limit)) << c.limit;
        // One failing call, after the ones that took the bytes before it.
        EXPECT_LE(calls, c.limit + 1) << c.limit;
    }
}

}  // namespace
