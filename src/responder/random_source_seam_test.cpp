// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Runs against a build of the random source whose device path the test
// chooses, to reach the seeds that a working /dev/urandom never gives.
#include "responder/random_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/fixtures.h"

const char* keyresp_test_urandom_path = "/dev/urandom";

namespace {

struct draw {
    uint32_t msec;
    std::vector<int> values;  // the three rand values of one nonce
    uint8_t nonce[NONCE_SIZE];
};

// Draws a nonce inside one millisecond, so that the seed's clock factor is
// known: the clock is read on both sides and the draw retried until they
// agree.
draw nonce_in_one_millisecond()
{
    for (;;) {
        draw d{};
        const uint64_t before = monotonic_msec();
        make_nonce(d.nonce);
        const uint64_t after = monotonic_msec();
        if (before == after) {
            d.msec = static_cast<uint32_t>(before);
            return d;
        }
    }
}

std::vector<uint8_t> be(const std::vector<int>& values)
{
    std::vector<uint8_t> out;
    for (int v : values) {
        const auto u = static_cast<uint32_t>(v);
        out.insert(out.end(), {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                               static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)});
    }
    return out;
}

std::vector<int> rand_after(uint32_t seed)
{
    srand(seed);
    const int a = rand();
    const int b = rand();
    const int c = rand();
    return {a, b, c};
}

TEST(RandomSourceSeam, WithoutTheDeviceTheClockAloneSeeds)
{
    keyresp_test_urandom_path = "/nonexistent/urandom";
    const draw d = nonce_in_one_millisecond();
    EXPECT_EQ(std::vector<uint8_t>(d.nonce, d.nonce + NONCE_SIZE), be(rand_after(d.msec)));
}

TEST(RandomSourceSeam, ShortReadsCountAndLeaveDefinedBytes)
{
    temp_dir dir;
    for (size_t delivered = 0; delivered <= 4; delivered++) {
        const std::vector<uint8_t> content{0x11, 0x22, 0x33, 0x44};
        write_file(dir.file("dev"), bytes(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(delivered)));
        const std::string path = dir.file("dev");
        keyresp_test_urandom_path = path.c_str();
        // The word holds 1 before the read, so nothing read means the clock
        // alone, and each delivered byte lands in machine order.
        uint32_t word = 1;
        std::memcpy(&word, content.data(), delivered);
        const draw d = nonce_in_one_millisecond();
        EXPECT_EQ(std::vector<uint8_t>(d.nonce, d.nonce + NONCE_SIZE), be(rand_after(word * d.msec)))
            << delivered << " bytes";
    }
    keyresp_test_urandom_path = "/dev/urandom";
}

TEST(RandomSourceSeam, RandomU32IsTheFirstValueOfTheSeededSequence)
{
    keyresp_test_urandom_path = "/nonexistent/urandom";
    for (;;) {
        const uint64_t before = monotonic_msec();
        const int r = random_u32();
        if (monotonic_msec() == before) {
            EXPECT_EQ(r, rand_after(static_cast<uint32_t>(before))[0]);
            break;
        }
    }
    keyresp_test_urandom_path = "/dev/urandom";
}

}  // namespace
