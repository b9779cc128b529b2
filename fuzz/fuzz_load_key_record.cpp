// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// load_key_record on any file size and any index. The file is held in
// memory (one memfd, emptied for each input) and reached through
// /proc/self/fd. The input gives the index, a length up to past the largest
// usable file, and a pattern: byte p of the file is pattern[p % pattern
// length]. The file is sparse: its first 4 KiB and the record that the
// index asks for hold the pattern, the rest reads as zeros, so a record
// taken from anywhere else shows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "responder/key_record_file.h"

namespace {

const uint8_t* pattern = nullptr;
size_t pattern_len = 0;

uint8_t byte_at(size_t p)
{
    return pattern_len > 0 ? pattern[p % pattern_len] : 0x5A;
}

void put(int fd, size_t from, size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; i++) {
        bytes[i] = byte_at(from + i);
    }
    if (pwrite(fd, bytes.data(), count, static_cast<off_t>(from)) != static_cast<ssize_t>(count)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8) {
        return 0;
    }
    uint32_t index;
    uint32_t length;
    std::memcpy(&index, data, 4);
    std::memcpy(&length, data + 4, 4);
    // Mostly near the limits that matter, small files and 1023-1025
    // records; less often the end of the bound and any size.
    switch (length >> 29) {
    case 0: case 1: case 2: length %= 10260; break;
    case 3: case 4: case 5: length = 10220 + length % 40; break;
    case 6: length = KEY_FILE_MAX_SIZE - 30 + length % 60; break;
    default: length %= KEY_FILE_MAX_SIZE + 64; break;
    }
    pattern = data + 8;
    pattern_len = size - 8;

    const uint32_t records = length / KEY_RECORD_SIZE;
    const bool usable = length % KEY_RECORD_SIZE == 0 && records >= KEY_RECORD_MIN_COUNT &&
                        records <= KEY_RECORD_MAX_COUNT;
    const uint32_t at = usable ? index % records : 0;

    static const int fd = memfd_create("keyresp-fuzz", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || ftruncate(fd, length) != 0) {
        std::abort();
    }
    put(fd, 0, std::min<size_t>(length, 4096));
    if (usable) {
        put(fd, static_cast<size_t>(at) * KEY_RECORD_SIZE, KEY_RECORD_SIZE);
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    uint8_t out[KEY_RECORD_SIZE + 4];
    std::memset(out, 0xEE, sizeof out);
    const int result = load_key_record(path, index, out);

    if (!usable) {
        for (uint8_t b : out) {
            if (result != -1 || b != 0xEE) {
                std::abort();
            }
        }
        return 0;
    }
    if (result != static_cast<int>(KEY_RECORD_SIZE) || out[KEY_RECORD_SIZE] != 0xEE) {
        std::abort();
    }
    for (uint32_t i = 0; i < KEY_RECORD_SIZE; i++) {
        if (out[i] != byte_at(static_cast<size_t>(at) * KEY_RECORD_SIZE + i)) {
            std::abort();
        }
    }
    return 0;
}
