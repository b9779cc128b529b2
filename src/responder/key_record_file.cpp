#include "responder/key_record_file.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "responder/random_source.h"

int load_key_record(const char* path, int32_t index, uint8_t out[KEY_RECORD_SIZE])
{
    if (index < 0) {
        index = random_u32();
    }

    // Read-write on purpose: a file that this process may not write is not
    // one it may answer from. O_NOCTTY keeps a terminal named by mistake
    // from becoming ours before it is turned away below.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // A FIFO opened read-write is its own writer and a terminal waits for
    // input: the read loop below would never end on either.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }

    auto* buf = static_cast<uint8_t*>(malloc(KEY_FILE_BUFFER_SIZE));
    if (buf == nullptr) {
        close(fd);
        return -1;
    }
    // Reads may deliver less than asked. Once the buffer is full the next
    // read asks for nothing and ends the loop, so a larger file is cut at
    // 4 MiB, which is no whole number of records.
    uint32_t total = 0;
    for (;;) {
        const ssize_t n = read(fd, buf + total, KEY_FILE_BUFFER_SIZE - total);
        if (n <= 0) {
            break;
        }
        total += static_cast<uint32_t>(n);
    }
    close(fd);

    if (total % KEY_RECORD_SIZE != 0 || total / KEY_RECORD_SIZE < KEY_RECORD_MIN_COUNT) {
        free(buf);
        return -1;
    }
    const uint32_t count = total / KEY_RECORD_SIZE;
    const uint32_t at = static_cast<uint32_t>(index) % count;
    memcpy(out, buf + at * KEY_RECORD_SIZE, KEY_RECORD_SIZE);
    free(buf);
    return static_cast<int>(KEY_RECORD_SIZE);
}
