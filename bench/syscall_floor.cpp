// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The system-call floor of a request: a process, built and linked like
// keyresp, that makes exactly the system calls a command must make and
// nothing else, in the same order:
//
//   syscall_floor v                  the descriptor check and one write
//   syscall_floor f2 KEYFILE INDEX   also open, fstat, one pread of the
//                                    record at INDEX and close of the key
//                                    file
//   syscall_floor f1 KEYFILE WORD INDEX
//                                    also /dev/urandom (open, read, close)
//                                    and the monotonic clock, before the
//                                    key file
//
// What keyresp costs above it is its own: its code, and the exec and
// mapping of a larger binary.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "codec/formats.h"

// The record's offset, as keyresp finds it for a decimal INDEX: the file
// holds size / KEY_RECORD_SIZE records.
static off_t record_offset(const char* index, off_t size)
{
    uint32_t n = 0;
    for (const char* p = index; *p >= '0' && *p <= '9'; p++) {
        n = n * 10 + static_cast<uint32_t>(*p - '0');
    }
    const auto count = static_cast<uint32_t>(size / KEY_RECORD_SIZE);
    return count == 0 ? 0 : static_cast<off_t>(n % count) * KEY_RECORD_SIZE;
}

int main(int argc, char** argv)
{
    static char text[96] = "the length of an answer with its echo, about";
    const char mode = argc > 1 ? argv[1][1] : '\0';
    if (fcntl(1, F_GETFD) < 0) {
        return 255;
    }
    if (mode == '1') {
        const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        unsigned word = 0;
        if (read(fd, &word, sizeof word) < 0) {
            word = 0;
        }
        close(fd);
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        text[0] = static_cast<char>(word ^ static_cast<unsigned>(ts.tv_nsec));
    }
    const int index_word = mode == '1' ? 4 : 3;
    if ((mode == '1' || mode == '2') && argc > index_word) {
        const int fd = open(argv[2], O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct stat st;
        if (fstat(fd, &st) == 0 &&
            pread(fd, text + 1, KEY_RECORD_SIZE, record_offset(argv[index_word], st.st_size)) < 0) {
            text[1] = 0;
        }
        close(fd);
    }
    return write(1, text, sizeof text) == static_cast<ssize_t>(sizeof text) ? 0 : 255;
}
