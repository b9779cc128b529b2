// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "responder/key_record_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fixtures.h"

namespace {

// Runs load_key_record on real files and devices: sizes around both limits, index wrapping,
// unusable paths, permissions, terminals and what a call leaves behind. load() fills the output
// with 0xEE before the call, so comparing it with UNTOUCHED after a failure shows that no byte was
// changed. The two tests that need another user or session do their work in a forked child, which
// reports through its exit status.
int load(const std::string& path, uint32_t index, bytes& out)
{
    out.assign(KEY_RECORD_SIZE, 0xEE);
    return load_key_record(path.c_str(), index, out.data());
}

// Must use the same fill byte and length as load(), or the failure checks would not match.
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
        {4194300, true},               // 419,430 records, the largest usable file
        {4194304, false},              // 4 MiB: not whole records
        {4194310, false},              // one record too many
        {5000000, false},              // far past the largest
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("records");
        // Rounds up to enough whole records, then cuts to the exact size: 10241 gives 1025
        // records, 10250 bytes, of which resize keeps 10241.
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
    // The last record starts at byte 4194290 and ends exactly at the end of the file. The next
    // index, 419430, equals the record count and wraps to record 0.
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
    // The two largest indexes both land on record 1023, because 2^31 and 2^32 are multiples of
    // 1024. UINT32_MAX would give a negative position if the index were handled as signed.
    const struct {
        uint32_t index;
        uint32_t record;
    } cases[] = {
        {0, 0}, {1, 1}, {1023, 1023}, {1024, 0}, {1025, 1}, {2047, 1023}, {INT32_MAX, INT32_MAX % 1024},
        {UINT32_MAX, UINT32_MAX % 1024},
    };
    for (const auto& c : cases) {
        bytes out;
        ASSERT_EQ(load(dir.file("k"), c.index, out), 10);
        EXPECT_EQ(out, record_at(content, c.record)) << c.index;
    }
}

TEST(LoadKeyRecord, FilesThatCannotBeUsed)
{
    temp_dir dir;
    mkdir(dir.file("folder").c_str(), 0700);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The missing paths and the folder already fail at the read-write open. The FIFO and the
    // devices can be opened and are turned away as not regular; on Linux a FIFO opened read-write
    // does not wait for a peer.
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
    // The unprivileged child must be able to pass through the directory. Otherwise the open would
    // fail there, and the test would succeed without reaching the file's own mode.
    chmod(dir.path().c_str(), 0755);
    const bytes content = make_records(1024, 5);
    write_file(dir.file("ro"), content);
    ASSERT_EQ(chmod(dir.file("ro").c_str(), 0444), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once the user is no longer root, setgid would be refused. Status 3
        // means the privileges could not be dropped, which the parent reports as a failure.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(3);
        }
        uint8_t out[KEY_RECORD_SIZE] = {};
        // _exit keeps the child from running exit handlers or flushing stdio buffers inherited
        // from the parent.
        _exit(load_key_record(dir.file("ro").c_str(), 0, out) == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A session leader without a controlling terminal takes the first terminal
// it opens as its own, unless the open says otherwise. A key-file path that
// names a terminal by mistake must leave the process as it found it.
TEST(LoadKeyRecord, ATerminalNamedAsTheKeyFileIsNotTakenAsTheControllingTerminal)
{
    // O_NOCTTY here keeps the test process itself from acquiring the terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A freshly forked child is no process group leader, so setsid can succeed. It leaves the
        // child a session leader without a terminal, the state in which an open could acquire one.
        if (setsid() < 0) {
            _exit(3);
        }
        uint8_t out[KEY_RECORD_SIZE] = {};
        if (load_key_record(terminal.c_str(), 0, out) != -1) {
            _exit(2);
        }
        // /dev/tty opens only for a process that has a controlling terminal.
        _exit(open("/dev/tty", O_RDONLY | O_NOCTTY) < 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The master stays open until the child has ended, since closing it earlier would hang up the
    // terminal under test.
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the terminal was taken as a key file; 1: it became the controlling terminal";
}

TEST(LoadKeyRecord, LeavesNoDescriptorOpenAndTheFileUnchanged)
{
    temp_dir dir;
    const bytes content = make_records(1024, 6);
    write_file(dir.file("k"), content);
    // This file opens but fails the size check, so the loop also covers a return that must close
    // the descriptor.
    write_file(dir.file("short"), bytes(10241, 1));
    const int64_t mtime = mtime_ns(dir.file("k"));
    const size_t before = open_descriptors();
    for (int i = 0; i < 20; i++) {
        bytes out;
        // The multiples reach 7,600,000 and wrap around the 1024 records: 400000 reads record 640.
        EXPECT_EQ(load(dir.file("k"), static_cast<uint32_t>(i) * 400000u, out), 10);
        EXPECT_EQ(load(dir.file("short"), static_cast<uint32_t>(i), out), -1);
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_file(dir.file("k")), content);
    // The modification time would also reveal a write that put the same bytes back.
    EXPECT_EQ(mtime_ns(dir.file("k")), mtime);
}

}  // namespace
