#include "cli/output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The only buffer of the writer: one request per process, one thread.
static char buffer[OUTPUT_BUFFER_SIZE];
static uint32_t used;
static bool failed;

bool output_is_open()
{
    return fcntl(1, F_GETFD) != -1;
}

// Hands `len` bytes to descriptor 1. A write may take fewer bytes than it
// was given (a pipe or terminal under a signal, a socket), and one that a
// signal interrupts before taking any is simply made again.
static void write_all(const char* p, uint32_t len)
{
    while (len > 0 && !failed) {
        const ssize_t n = write(1, p, len);
        if (n > 0) {
            p += n;
            len -= static_cast<uint32_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            failed = true;
        }
    }
}

void out_bytes(const char* bytes, uint32_t len)
{
    while (len > 0) {
        if (used == OUTPUT_BUFFER_SIZE) {
            write_all(buffer, used);
            used = 0;
        }
        const uint32_t room = OUTPUT_BUFFER_SIZE - used;
        const uint32_t n = len < room ? len : room;
        memcpy(buffer + used, bytes, n);
        used += n;
        bytes += n;
        len -= n;
    }
}

void out_text(const char* text)
{
    out_bytes(text, static_cast<uint32_t>(strlen(text)));
}

int out_flush()
{
    write_all(buffer, used);
    used = 0;
    const bool ok = !failed;
    failed = false;
    return ok ? 0 : -1;
}
