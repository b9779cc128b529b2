// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "output/output.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// The only buffer of the writer: one request per process, one thread. Its
// slack takes the up to three bytes that out_text's four-at-a-time copy
// stores past the last byte it keeps.
static char buffer[OUTPUT_BUFFER_SIZE + 3];
static uint32_t used;
static bool failed;

bool output_is_open()
{
    return fcntl(1, F_GETFD) != -1;
}

// Hands the buffered bytes to descriptor 1. A write may take fewer bytes
// than it was given (a pipe or terminal under a signal, a socket), and one
// that a signal interrupts before taking any is simply made again. After a
// failure nothing more is tried.
static void spill()
{
    const char* p = buffer;
    uint32_t left = used;
    used = 0;
    while (left > 0 && !failed) {
        const ssize_t n = write(1, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<uint32_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            failed = true;
        }
    }
}

// What is written are mostly short words and lines, so bytes are copied one
// at a time, and the common case, room in the buffer, calls nothing: the
// full buffer is left to these functions of their own.
[[gnu::noinline]] static void out_bytes_spilling(const char* bytes, uint32_t len)
{
    spill();
    out_bytes(bytes, len);
}

[[gnu::noinline]] static void out_text_spilling(const char* text)
{
    spill();
    out_text(text);
}

[[gnu::noinline]] static void out_word_spilling(const char* word)
{
    spill();
    out_word(word);
}

void out_bytes(const char* bytes, uint32_t len)
{
    char* dst = buffer + used;
    uint32_t n = OUTPUT_BUFFER_SIZE - used;
    if (n > len) {
        n = len;
    }
    for (uint32_t i = 0; i < n; i++) {
        dst[i] = bytes[i];
    }
    used += n;
    if (n < len) {
        out_bytes_spilling(bytes + n, len - n);
    }
}

static void out_byte(char c);

[[gnu::noinline]] static void out_byte_spilling(char c)
{
    spill();
    out_byte(c);
}

static void out_byte(char c)
{
    if (used < OUTPUT_BUFFER_SIZE) {
        buffer[used++] = c;
    } else {
        out_byte_spilling(c);
    }
}

// Copies as much of `text` as the buffer takes. Returns null when all of it
// is in, or the rest, which must wait for the full buffer to be written.
//
// Four bytes a step, each stored before it is tested, so that a byte costs
// a load, a store and a branch. The NUL and what lies behind it in the step
// land beyond what is kept, inside the slack at worst; nothing is read past
// the NUL.
static inline const char* copy_text(const char* text)
{
    char* dst = buffer + used;
    char* const end = buffer + OUTPUT_BUFFER_SIZE;
    while (dst < end) {
        if ((dst[0] = text[0]) == '\0') {
            used = static_cast<uint32_t>(dst - buffer);
            return nullptr;
        }
        if ((dst[1] = text[1]) == '\0') {
            used = static_cast<uint32_t>(dst + 1 - buffer);
            return nullptr;
        }
        if ((dst[2] = text[2]) == '\0') {
            used = static_cast<uint32_t>(dst + 2 - buffer);
            return nullptr;
        }
        if ((dst[3] = text[3]) == '\0') {
            used = static_cast<uint32_t>(dst + 3 - buffer);
            return nullptr;
        }
        dst += 4;
        text += 4;
    }
    // Bytes stored past the end go out with the next buffer instead.
    const auto over = static_cast<uint32_t>(dst - end);
    used = OUTPUT_BUFFER_SIZE;
    return text - over;
}

// Every path ends in a tail call or a return, so that the common case saves
// no register. Kept out of line: inlined into their spilling twins they
// would only make the program larger.
[[gnu::noinline]] void out_text(const char* text)
{
    const char* rest = copy_text(text);
    if (rest != nullptr) {
        out_text_spilling(rest);
    }
}

[[gnu::noinline]] void out_word(const char* word)
{
    const char* rest = copy_text(word);
    if (rest != nullptr) {
        out_word_spilling(rest);
    } else {
        out_byte(' ');
    }
}

int out_flush()
{
    spill();
    const bool ok = !failed;
    failed = false;
    return ok ? 0 : -1;
}
