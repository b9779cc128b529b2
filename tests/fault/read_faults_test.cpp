// The key file's read loop under reads that deliver little at a time or
// fail part-way. This program is linked with -Wl,--wrap=read, so every read
// of the loader goes through __wrap_read below; the program itself is not
// changed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <unistd.h>

#include "responder/key_record_file.h"
#include "support/fixtures.h"

extern "C" ssize_t __real_read(int fd, void* buf, size_t count);

namespace {

enum class mode { pass, one_byte, small, fail_after };
mode read_mode = mode::pass;
size_t fail_limit = 0;
size_t delivered = 0;
size_t calls = 0;

}  // namespace

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count)
{
    calls++;
    switch (read_mode) {
    case mode::pass:
        return __real_read(fd, buf, count);
    case mode::one_byte:
        return __real_read(fd, buf, count < 1 ? count : 1);
    case mode::small:
        return __real_read(fd, buf, count < 1 + calls % 7 ? count : 1 + calls % 7);
    case mode::fail_after: {
        if (delivered >= fail_limit) {
            errno = EIO;
            return -1;
        }
        const size_t left = fail_limit - delivered;
        const ssize_t n = __real_read(fd, buf, count < left ? count : left);
        if (n > 0) {
            delivered += static_cast<size_t>(n);
        }
        return n;
    }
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
    int load(int32_t index, bytes& out)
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

TEST_F(ReadFaults, ShortReadsStillReadTheWholeFile)
{
    for (mode m : {mode::one_byte, mode::small}) {
        read_mode = m;
        bytes out;
        ASSERT_EQ(load(2047, out), 10);
        EXPECT_EQ(out, record_at(records_, 2047));
        EXPECT_GT(calls, 20480u / 7);
    }
}

TEST_F(ReadFaults, AFailedReadEndsTheFileWhereItStopped)
{
    read_mode = mode::fail_after;
    const struct {
        size_t limit;
        int result;
        uint32_t index;  // asked for
        uint32_t record; // given, when the result is 10
    } cases[] = {
        {0, -1, 0, 0},
        {5000, -1, 0, 0},        // 500 records: too few
        {10230, -1, 0, 0},       // 1023 records
        {10245, -1, 0, 0},       // no whole number of records
        {10240, 10, 1500, 476},  // the 1024 records before the failure count, and wrap
        {15000, 10, 1499, 1499},
    };
    for (const auto& c : cases) {
        fail_limit = c.limit;
        bytes out;
        EXPECT_EQ(load(static_cast<int32_t>(c.index), out), c.result) << c.limit;
        if (c.result == 10) {
            EXPECT_EQ(out, record_at(records_, c.record)) << c.limit;
        } else {
            EXPECT_EQ(out, bytes(KEY_RECORD_SIZE, 0xEE)) << c.limit;
        }
    }
}

}  // namespace
