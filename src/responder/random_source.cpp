// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "responder/random_source.h"

#include <cstdlib>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

// Tests build this file a second time with the device path in a variable of
// their own, so that the clock-only and short-read seeds can be reached; the
// program always reads /dev/urandom.
#ifdef KEYRESP_TEST_URANDOM_SEAM
extern const char* keyresp_test_urandom_path;
#define URANDOM_PATH keyresp_test_urandom_path
#else
#define URANDOM_PATH "/dev/urandom"
#endif

static timespec monotonic_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// Whole milliseconds of the seconds and of the nanoseconds. Nanoseconds
// stay below 10^9, so they are divided in 32 bits: a 64-bit division is a
// library call on a 32-bit device.
uint64_t monotonic_msec()
{
    const timespec ts = monotonic_now();
    return static_cast<uint64_t>(ts.tv_sec) * 1000u +
           static_cast<uint32_t>(ts.tv_nsec) / 1000000u;
}

int random_u32()
{
    uint32_t seed;
    const int fd = open(URANDOM_PATH, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A read that delivers fewer than 4 bytes still counts; the bytes it
        // leaves keep this value, so that an empty read seeds from the clock
        // alone instead of from zero.
        uint32_t word = 1;
        const ssize_t n = read(fd, &word, sizeof word);
        const auto clock = static_cast<uint32_t>(monotonic_msec());
        seed = n >= 0 ? word * clock : clock;
        close(fd);
    } else {
        seed = static_cast<uint32_t>(monotonic_msec());
    }
    srand(seed);
    return rand();
}

int make_nonce(uint8_t out[NONCE_SIZE])
{
    const int first = random_u32();
    // These two continue the sequence that random_u32 just seeded.
    const int second = rand();
    const int third = rand();
    store32_be(out, static_cast<uint32_t>(first));
    store32_be(out + 4, static_cast<uint32_t>(second));
    store32_be(out + 8, static_cast<uint32_t>(third));
    return 0;
}
