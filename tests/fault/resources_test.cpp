// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What the commands leave behind in the process: no open descriptor after
// any of them, on any path; and what they need of it: a record is read
// without a whole-file buffer, so a small address space is enough.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "output/output.h"
#include "responder/f1.h"
#include "responder/f2.h"
#include "responder/key_record_file.h"
#include "signature/f3.h"
#include "support/capture_stdout.h"
#include "support/fixtures.h"

namespace {

int call(int (*handler)(int, char* const*), std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return handler(static_cast<int>(words.size()), argv.data());
}

TEST(Resources, NoDescriptorIsLeftOpenByAnyCommand)
{
    temp_dir dir;
    write_file(dir.file("k"), make_records(1024, 3));
    write_file(dir.file("short"), make_records(1023, 3));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const std::string k = dir.file("k");
    const size_t before = open_descriptors();
    {
        stdout_capture cap;
        for (const std::string& path : {k, dir.file("short"), dir.file("fifo"), dir.file("missing"), dir.path()}) {
            call(cmd_f1, {path, "Zm9v"});
            call(cmd_f1, {path, "Zm9v", "-1", "AAAA"});
            call(cmd_f2, {path});
            call(cmd_f2, {path, "5"});
        }
        call(cmd_f1, {k, "not base64"});
        call(cmd_f1, {k, std::string(64, 'A')});
        call(cmd_f2, {k, "99999999999"});
        call(cmd_f3, {std::string(172, 'A'), "m"});
        call(cmd_f3, {std::string(171, 'A') + "=", "m"});
        call(cmd_f3, {"*", "m"});
        call(cmd_f3, {"AAAA"});
        out_flush();
        const std::string out = cap.finish();
        EXPECT_NE(out.find("f1rsp:faild"), std::string::npos);
    }
    EXPECT_EQ(open_descriptors(), before);
}

#if defined(__SANITIZE_ADDRESS__)
#define KEYRESP_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEYRESP_UNDER_ASAN 1
#endif
#endif

// The address space is capped a little above what the process holds, too
// little for a 4 MiB buffer: the record is still read, and the file closed.
TEST(Resources, ARecordIsReadInAnAddressSpaceTooSmallForTheWholeFile)
{
#ifdef KEYRESP_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any cap allows";
#else
    temp_dir dir;
    const bytes records = make_records(KEY_RECORD_MAX_COUNT, 4);
    write_file(dir.file("k"), records);
    const bytes expected = record_at(records, 419000);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::ifstream status("/proc/self/status");
        std::string line;
        long vm_kb = 0;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0) {
                vm_kb = std::stol(line.substr(7));
            }
        }
        const size_t fds = open_descriptors();
        const rlimit cap{static_cast<rlim_t>(vm_kb + 1024) * 1024, static_cast<rlim_t>(vm_kb + 1024) * 1024};
        if (vm_kb == 0 || setrlimit(RLIMIT_AS, &cap) != 0) {
            _exit(3);
        }
        uint8_t out[KEY_RECORD_SIZE] = {0xEE};
        const int result = load_key_record(dir.file("k").c_str(), 419000, out);
        const bool same = std::equal(expected.begin(), expected.end(), out);
        _exit(result == 10 && same && open_descriptors() == fds ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
