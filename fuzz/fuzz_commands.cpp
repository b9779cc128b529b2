// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// One command handler (FUZZ_COMMAND: 1, 2 or 3 for cmd_f1, cmd_f2, cmd_f3)
// driven with any number of any words against a small key file. Words are
// separated by NUL bytes in the input; the word "@" stands for the key
// file's path and "@@" for a path of 300 characters. Standard output goes
// to /dev/null.
//
// cmd_f3 leaves its wolfCrypt key to the end of the process, as the program
// is meant to. Here the process does not end, so the target hands wolfCrypt
// an allocator that remembers what is still held and gives it back after
// each request, as the end of the process would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#if FUZZ_COMMAND == 3
// clang-format off
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/memory.h>
// clang-format on
#endif

#include "output/output.h"
#include "responder/f1.h"
#include "responder/f2.h"
#include "signature/f3.h"

namespace {

std::string key_path;

#if FUZZ_COMMAND == 3
std::unordered_set<void*> held;

void* track_malloc(size_t size)
{
    void* p = std::malloc(size);
    if (p != nullptr) {
        held.insert(p);
    }
    return p;
}

void track_free(void* p)
{
    held.erase(p);
    std::free(p);
}

void* track_realloc(void* p, size_t size)
{
    void* q = std::realloc(p, size);
    if (q != nullptr) {
        held.erase(p);
        held.insert(q);
    }
    return q;
}

void end_of_process()
{
    for (void* p : held) {
        std::free(p);
    }
    held.clear();
}
#else
void end_of_process() {}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    // 1024 records: the smallest usable file.
    std::vector<uint8_t> records(10240);
    for (size_t i = 0; i < records.size(); i++) {
        records[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    }
    const int fd = memfd_create("keyresp-fuzz-keys", 0);
    if (fd < 0 || write(fd, records.data(), records.size()) != static_cast<ssize_t>(records.size())) {
        std::abort();
    }
    key_path = "/proc/self/fd/" + std::to_string(fd);
#if FUZZ_COMMAND == 3
    wolfSSL_SetAllocators(track_malloc, track_free, track_realloc);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) {
        words.push_back(word);
    }
    for (std::string& w : words) {
        if (w == "@") {
            w = key_path;
        } else if (w == "@@") {
            w = "/" + std::string(299, 'k');
        }
    }
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    const int count = static_cast<int>(words.size());

#if FUZZ_COMMAND == 1
    const int result = cmd_f1(count, argv.data());
#elif FUZZ_COMMAND == 2
    const int result = cmd_f2(count, argv.data());
#else
    const int result = cmd_f3(count, argv.data());
#endif
    out_flush();
    end_of_process();
    if (result != 0 && result != -1) {
        std::abort();
    }
    return 0;
}
