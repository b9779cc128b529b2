// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "responder/key_record_file.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fixtures.h"

namespace {

int load(const std::string& path, int32_t index, bytes& out)
{
    out.assign(KEY_RECORD_SIZE, 0xEE);
    return load_key_record(path.c_str(), index, out.data());
}

const bytes UNTOUCHED(KEY_RECORD_SIZE, 0xEE);

TEST(LoadKeyRecord, SizeChecks)
{
    temp_dir dir;
    const struct {
        size_t size;
        bool usable;
    } cases[] = {
        {0, false},
        {10, false},
        {10230, false},                // 1023 records
        {10240, true},                 // 1024 records
        {10241, false},                // not whole records
        {10249, false},
        {10250, true},
        {4194300, true},               // 419,430 records, the most the buffer holds
        {4194304, false},              // fills the buffer: not whole records
        {4194310, false},              // one record too many
        {5000000, false},              // cut at 4 MiB
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("records");
        bytes content = make_records(static_cast<uint32_t>((c.size + 9) / 10), 1);
        content.resize(c.size);
        write_file(path, content);
        bytes out;
        if (c.usable) {
            EXPECT_EQ(load(path, 0, out), 10) << c.size;
            EXPECT_EQ(out, record_at(content, 0)) << c.size;
        } else {
            EXPECT_EQ(load(path, 0, out), -1) << c.size;
            EXPECT_EQ(out, UNTOUCHED) << c.size;
        }
    }
}

TEST(LoadKeyRecord, LargestFileItsLastRecordAndWrapping)
{
    temp_dir dir;
    const bytes content = make_records(KEY_RECORD_MAX_COUNT, 2);
    write_file(dir.file("big"), content);
    bytes out;
    ASSERT_EQ(load(dir.file("big"), 419429, out), 10);
    EXPECT_EQ(out, record_at(content, 419429));
    ASSERT_EQ(load(dir.file("big"), 419430, out), 10);
    EXPECT_EQ(out, record_at(content, 0));
}

TEST(LoadKeyRecord, IndexIsTakenModuloTheRecordCount)
{
    temp_dir dir;
    const bytes content = make_records(1024, 3);
    write_file(dir.file("k"), content);
    const struct {
        int32_t index;
        uint32_t record;
    } cases[] = {
        {0, 0}, {1, 1}, {1023, 1023}, {1024, 0}, {1025, 1}, {2047, 1023}, {INT32_MAX, INT32_MAX % 1024},
    };
    for (const auto& c : cases) {
        bytes out;
        ASSERT_EQ(load(dir.file("k"), c.index, out), 10);
        EXPECT_EQ(out, record_at(content, c.record)) << c.index;
    }
}

TEST(LoadKeyRecord, NegativeIndexPicksARecordAtRandom)
{
    temp_dir dir;
    const bytes content = make_records(1024, 4);
    write_file(dir.file("k"), content);
    std::set<bytes> records;
    for (size_t i = 0; i < 1024; i++) {
        records.insert(record_at(content, static_cast<uint32_t>(i)));
    }
    std::set<bytes> seen;
    for (int32_t index : {-1, -1, -1, -1, -1, -1, -1, -1, -2, INT32_MIN, -1, -1, -1, -1, -1, -1}) {
        bytes out;
        ASSERT_EQ(load(dir.file("k"), index, out), 10);
        EXPECT_TRUE(records.count(out) == 1);
        seen.insert(out);
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST(LoadKeyRecord, FilesThatCannotBeUsed)
{
    temp_dir dir;
    mkdir(dir.file("folder").c_str(), 0700);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const std::string paths[] = {
        dir.file("missing"), dir.file("folder"), "", dir.file("fifo"), "/dev/null", "/dev/zero",
        dir.file("missing/below"),
    };
    for (const std::string& p : paths) {
        bytes out;
        EXPECT_EQ(load(p, 0, out), -1) << p;
        EXPECT_EQ(out, UNTOUCHED) << p;
    }
}

// Root may write any file, so the check runs as an unprivileged user there.
TEST(LoadKeyRecord, FileThatMayBeReadButNotWritten)
{
    temp_dir dir;
    chmod(dir.path().c_str(), 0755);
    const bytes content = make_records(1024, 5);
    write_file(dir.file("ro"), content);
    ASSERT_EQ(chmod(dir.file("ro").c_str(), 0444), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(3);
        }
        uint8_t out[KEY_RECORD_SIZE] = {};
        _exit(load_key_record(dir.file("ro").c_str(), 0, out) == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LoadKeyRecord, LeavesNoDescriptorOpenAndTheFileUnchanged)
{
    temp_dir dir;
    const bytes content = make_records(1024, 6);
    write_file(dir.file("k"), content);
    write_file(dir.file("short"), bytes(10241, 1));
    const int64_t mtime = mtime_ns(dir.file("k"));
    const size_t before = open_descriptors();
    for (int i = 0; i < 20; i++) {
        bytes out;
        EXPECT_EQ(load(dir.file("k"), i - 10, out), 10);
        EXPECT_EQ(load(dir.file("short"), i, out), -1);
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_file(dir.file("k")), content);
    EXPECT_EQ(mtime_ns(dir.file("k")), mtime);
}

}  // namespace
