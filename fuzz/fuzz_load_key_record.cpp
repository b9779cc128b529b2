// load_key_record on any file contents and any index. The file is held in
// memory (memfd) and reached through /proc/self/fd. The input gives the
// index, a length up to past the 4 MiB buffer, and a pattern that fills it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "responder/key_record_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8) {
        return 0;
    }
    int32_t index;
    uint32_t length;
    std::memcpy(&index, data, 4);
    std::memcpy(&length, data + 4, 4);
    // Mostly near the limits that matter, small files and 1023-1025
    // records; less often (they are slow) the end of the buffer and any size.
    switch (length >> 29) {
    case 0: case 1: case 2: length %= 10260; break;
    case 3: case 4: case 5: length = 10220 + length % 40; break;
    case 6: length = KEY_FILE_BUFFER_SIZE - 30 + length % 60; break;
    default: length %= KEY_FILE_BUFFER_SIZE + 64; break;
    }
    const uint8_t* pattern = data + 8;
    const size_t pattern_len = size - 8;

    std::vector<uint8_t> content(length);
    if (length > 0) {
        const size_t seed = std::min<size_t>(pattern_len > 0 ? pattern_len : 1, length);
        for (size_t i = 0; i < seed; i++) {
            content[i] = pattern_len > 0 ? pattern[i] : 0x5A;
        }
        for (size_t filled = seed; filled < length; filled *= 2) {
            std::memcpy(content.data() + filled, content.data(), std::min(filled, length - filled));
        }
    }
    const int fd = memfd_create("keyresp-fuzz", MFD_CLOEXEC);
    if (fd < 0 || write(fd, content.data(), length) != static_cast<ssize_t>(length)) {
        std::abort();
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    uint8_t out[KEY_RECORD_SIZE + 4];
    std::memset(out, 0xEE, sizeof out);
    const int result = load_key_record(path, index, out);
    close(fd);

    const uint32_t records = length / KEY_RECORD_SIZE;
    const bool usable = length % KEY_RECORD_SIZE == 0 && records >= KEY_RECORD_MIN_COUNT &&
                        records <= KEY_RECORD_MAX_COUNT;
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
    if (index >= 0) {
        const uint32_t at = static_cast<uint32_t>(index) % records;
        if (std::memcmp(out, content.data() + at * KEY_RECORD_SIZE, KEY_RECORD_SIZE) != 0) {
            std::abort();
        }
    }
    return 0;
}
