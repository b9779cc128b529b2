// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "responder/key_record_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Reads the `len` bytes at `offset`. Positioned reads of a regular file
// deliver everything up to its end, but a read cut short (by a signal, or a
// device that hands out less) is continued; the end of the file before
// `len` bytes, or an I/O error, is a failure.
static bool read_exactly_at(int fd, uint8_t* dst, uint32_t len, off_t offset)
{
    uint32_t got = 0;
    while (got < len) {
        const ssize_t n = pread(fd, dst + got, len - got, offset + static_cast<off_t>(got));
        if (n > 0) {
            got += static_cast<uint32_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

int load_key_record(const char* path, uint32_t index, uint8_t out[KEY_RECORD_SIZE])
{
    // Read-write on purpose: a file that this process may not write is not
    // one it may answer from. O_NOCTTY keeps a terminal named by mistake
    // from becoming ours before it is turned away below.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // Only a regular file has a size that says how many records it holds.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(KEY_FILE_MAX_SIZE)) {
        close(fd);
        return -1;
    }
    // The size fits 32 bits from here on, which keeps 64-bit division out.
    const auto size = static_cast<uint32_t>(st.st_size);
    if (size % KEY_RECORD_SIZE != 0 || size / KEY_RECORD_SIZE < KEY_RECORD_MIN_COUNT) {
        close(fd);
        return -1;
    }
    const uint32_t count = size / KEY_RECORD_SIZE;
    const uint32_t at = index % count;

    // A file that shrank since fstat, or a read error, leaves the record
    // incomplete: no answer rather than one from bytes the file no longer
    // holds.
    uint8_t record[KEY_RECORD_SIZE];
    const bool complete = read_exactly_at(fd, record, KEY_RECORD_SIZE,
                                          static_cast<off_t>(at) * static_cast<off_t>(KEY_RECORD_SIZE));
    close(fd);
    if (!complete) {
        return -1;
    }
    for (uint32_t i = 0; i < KEY_RECORD_SIZE; i++) {
        out[i] = record[i];
    }
    return static_cast<int>(KEY_RECORD_SIZE);
}
