// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "responder/random_source.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <time.h>
#include <vector>

#include "support/fixtures.h"

namespace {

// Draws from the real device and clock, so the tests pin ranges, clear sign bits, distinctness and
// descriptor counts instead of exact values. The helper reads the same clock as monotonic_msec at
// a finer grain, which lets one millisecond reading be bracketed by two microsecond ones.
uint64_t clock_usec()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

TEST(RandomSource, MillisecondsOfTheMonotonicClock)
{
    const uint64_t before = clock_usec();
    const uint64_t ms = monotonic_msec();
    const uint64_t after = clock_usec();
    // Both bounds round down just as monotonic_msec does: readings of 5999 and 6001 microseconds
    // admit 5 or 6 milliseconds.
    EXPECT_LE(before / 1000, ms);
    EXPECT_LE(ms, after / 1000);
}

TEST(RandomSource, RecordIndexAsAskedOrDrawn)
{
    for (const int32_t index : {0, 1, 1023, 419430, INT32_MAX}) {
        EXPECT_EQ(pick_record_index(index), static_cast<uint32_t>(index));
    }
    // A negative index draws: a rand() value, below 2^31 with musl and glibc.
    std::set<uint32_t> drawn;
    for (int i = 0; i < 20; i++) {
        // The two ends of the negative range, so the sign alone must select the draw.
        const uint32_t at = pick_record_index(i % 2 == 0 ? -1 : INT32_MIN);
        EXPECT_LE(at, static_cast<uint32_t>(RAND_MAX));
        drawn.insert(at);
    }
    EXPECT_GT(drawn.size(), 1u);
}

TEST(RandomSource, NonceTopBitsAreClearWithA31BitRand)
{
    if (RAND_MAX != INT_MAX) {
        GTEST_SKIP() << "rand() here is not 31 bits wide";
    }
    std::set<std::vector<uint8_t>> seen;
    for (int i = 0; i < 200; i++) {
        uint8_t nonce[NONCE_SIZE];
        EXPECT_EQ(make_nonce(nonce), 0);
        // Each value is stored most significant byte first, so the clear bit 31 of the three
        // values shows in bytes 0, 4 and 8.
        EXPECT_EQ(nonce[0] & 0x80, 0);
        EXPECT_EQ(nonce[4] & 0x80, 0);
        EXPECT_EQ(nonce[8] & 0x80, 0);
        seen.insert(std::vector<uint8_t>(nonce, nonce + NONCE_SIZE));
    }
    // Every draw reseeds from the device, so nonces do not repeat.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomSource, DeviceIsClosedAfterEveryDraw)
{
    // Descriptors already open are counted first; a leak in each draw would add 100, two per
    // round.
    const size_t before = open_descriptors();
    uint8_t nonce[NONCE_SIZE];
    for (int i = 0; i < 50; i++) {
        const int r = random_u32();
        EXPECT_GE(r, 0);
        make_nonce(nonce);
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
