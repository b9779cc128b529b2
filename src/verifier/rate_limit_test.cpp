// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/rate_limit.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
const rate_limiter::clock::time_point T0{};

// Of `tries` takes at times `step` apart, how many were allowed.
int allowed(rate_limiter& limit, const std::string& name, rate_limiter::clock::time_point from,
            rate_limiter::clock::duration step, int tries)
{
    int n = 0;
    for (int i = 0; i < tries; i++) {
        n += limit.take(name, from + i * step) ? 1 : 0;
    }
    return n;
}

TEST(RateLimit, AFullBucketThenTheConfiguredRateAndNoFaster)
{
    rate_limiter limit(6);  // one every 10 s
    EXPECT_EQ(allowed(limit, "SN-1", T0, 0s, 10), 6);
    EXPECT_FALSE(limit.take("SN-1", T0 + 9999ms));
    EXPECT_TRUE(limit.take("SN-1", T0 + 10s));
    EXPECT_FALSE(limit.take("SN-1", T0 + 10s));
    // Asking every second for ten minutes: one in ten gets through.
    EXPECT_EQ(allowed(limit, "SN-1", T0 + 20s, 1s, 600), 60);
    // Another name has a bucket of its own.
    EXPECT_EQ(allowed(limit, "SN-2", T0 + 20s, 0s, 7), 6);
}

TEST(RateLimit, ABucketNeverHoldsMoreThanItsSize)
{
    rate_limiter limit(3);
    EXPECT_TRUE(limit.take("a", T0));
    // An hour idle refills to 3, not to 60.
    EXPECT_EQ(allowed(limit, "a", T0 + 1h, 0s, 10), 3);
}

TEST(RateLimit, NamesThatDoNotExistLeaveNothingBehind)
{
    rate_limiter limit(6);
    for (int i = 0; i < 1000; i++) {
        const std::string name = "ghost-" + std::to_string(i);
        ASSERT_TRUE(limit.take(name, T0));
        limit.give_back(name, T0);
    }
    EXPECT_EQ(limit.size(), 0u);
    // A real unit's take stands: it is not given back by another's.
    EXPECT_EQ(allowed(limit, "SN-1", T0, 0s, 5), 5);
    limit.give_back("SN-9", T0);
    EXPECT_EQ(allowed(limit, "SN-1", T0, 0s, 5), 1);
    // Given back, one more take is allowed and no more.
    limit.give_back("SN-1", T0);
    EXPECT_EQ(allowed(limit, "SN-1", T0, 0s, 5), 1);
}

// A few hundred thousand distinct names within a few seconds are all held
// while their buckets refill, then go, and a name asked all along keeps its
// own count.
TEST(RateLimit, ManyNamesAreHeldWhileTheyRefillAndThenDropped)
{
    rate_limiter limit(6);
    constexpr int NAMES = 300000;
    for (int i = 0; i < NAMES; i++) {
        ASSERT_TRUE(limit.take("SN-" + std::to_string(i), T0 + i * 10us));
    }
    EXPECT_EQ(limit.size(), static_cast<size_t>(NAMES));
    EXPECT_EQ(allowed(limit, "SN-7", T0 + 5s, 0s, 10), 5) << "5.5 tokens";
    // Each of the others took one token: full again 10 s after its take.
    EXPECT_TRUE(limit.take("other", T0 + 14s));
    EXPECT_EQ(limit.size(), 2u);  // SN-7, not full yet, and other
    EXPECT_TRUE(limit.take("SN-7", T0 + 14s)) << "1.4 tokens";
    EXPECT_FALSE(limit.take("SN-7", T0 + 14s)) << "0.4 tokens";
    EXPECT_TRUE(limit.take("other2", T0 + 2min));
    EXPECT_EQ(limit.size(), 1u);
}

}  // namespace
