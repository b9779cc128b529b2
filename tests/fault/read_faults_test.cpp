// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The record read under positioned reads that deliver little at a time, are
// interrupted, fail, or find the file shorter than fstat said. This program
// is linked with -Wl,--wrap=pread, so every pread of the loader goes through
// __wrap_pread below; the program itself is not changed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <unistd.h>

#include "responder/key_record_file.h"
#include "support/fixtures.h"

extern "C" ssize_t __real_pread(int fd, void* buf, size_t count, off_t offset);

namespace {

enum class mode { pass, one_byte, interrupted, fail_after, shrink_to };
mode read_mode = mode::pass;
size_t limit = 0;  // fail_after: bytes delivered first; shrink_to: the new size
size_t delivered = 0;
size_t calls = 0;

}  // namespace

extern "C" ssize_t __wrap_pread(int fd, void* buf, size_t count, off_t offset)
{
    calls++;
    switch (read_mode) {
    case mode::pass:
        return __real_pread(fd, buf, count, offset);
    case mode::one_byte:
        return __real_pread(fd, buf, count < 1 ? count : 1, offset);
    case mode::interrupted:
        if (calls % 2 == 1) {
            errno = EINTR;
            return -1;
        }
        return __real_pread(fd, buf, count < 3 ? count : 3, offset);
    case mode::fail_after: {
        if (delivered >= limit) {
            errno = EIO;
            return -1;
        }
        const size_t left = limit - delivered;
        const ssize_t n = __real_pread(fd, buf, count < left ? count : left, offset);
        if (n > 0) {
            delivered += static_cast<size_t>(n);
        }
        return n;
    }
    case mode::shrink_to:
        // Another program cuts the file between fstat and the read.
        if (calls == 1 && ftruncate(fd, static_cast<off_t>(limit)) != 0) {
            return -1;
        }
        return __real_pread(fd, buf, count, offset);
    }
    return -1;
}

namespace {

class ReadFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        records_ = make_records(2048, 11);
        write_file(dir_.file("k"), records_);
        fds_ = open_descriptors();
    }
    void TearDown() override
    {
        read_mode = mode::pass;
        EXPECT_EQ(open_descriptors(), fds_) << "the key file was left open";
    }
    int load(uint32_t index, bytes& out)
    {
        out.assign(KEY_RECORD_SIZE, 0xEE);
        calls = 0;
        delivered = 0;
        return load_key_record(dir_.file("k").c_str(), index, out.data());
    }

    temp_dir dir_;
    bytes records_;
    size_t fds_ = 0;
};

TEST_F(ReadFaults, ShortAndInterruptedReadsStillGiveTheWholeRecord)
{
    for (mode m : {mode::one_byte, mode::interrupted}) {
        for (uint32_t index : {0u, 1u, 2047u, 2048u + 5u}) {
            read_mode = m;
            bytes out;
            ASSERT_EQ(load(index, out), 10);
            EXPECT_EQ(out, record_at(records_, index % 2048));
            EXPECT_GE(calls, 4u);
        }
    }
}

TEST_F(ReadFaults, ARecordThatCannotBeReadWholeGivesNoAnswer)
{
    const struct {
        mode m;
        size_t limit;
        uint32_t index;
        int result;
    } cases[] = {
        {mode::fail_after, 0, 0, -1},       // an I/O error at once
        {mode::fail_after, 9, 1500, -1},    // after nine of the ten bytes
        {mode::shrink_to, 0, 0, -1},        // emptied after fstat
        {mode::shrink_to, 15005, 1500, -1}, // cut inside the record asked for
        {mode::shrink_to, 15000, 1500, -1}, // cut just before it
        {mode::shrink_to, 15010, 1500, 10}, // the record is still there whole
    };
    for (const auto& c : cases) {
        write_file(dir_.file("k"), records_);
        read_mode = c.m;
        limit = c.limit;
        bytes out;
        EXPECT_EQ(load(c.index, out), c.result) << c.limit;
        if (c.result == 10) {
            EXPECT_EQ(out, record_at(records_, c.index));
        } else {
            EXPECT_EQ(out, bytes(KEY_RECORD_SIZE, 0xEE)) << c.limit;
        }
    }
}

}  // namespace
