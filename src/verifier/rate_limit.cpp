// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/rate_limit.h"

#include <algorithm>

double rate_limiter::refilled(const bucket& b, clock::time_point now) const
{
    const double seconds = std::chrono::duration<double>(now - b.at).count();
    return std::min(rate_, b.tokens + seconds * rate_ / 60);
}

void rate_limiter::drop_full(clock::time_point now)
{
    // Each name is dropped once after its last use: amortised O(1). The
    // front is the least recently used, so a bucket that is not full yet
    // ends the sweep; any bucket unused for a minute is full.
    while (!by_use_.empty() && refilled(by_use_.front(), now) >= rate_) {
        index_.erase(by_use_.front().name);
        by_use_.pop_front();
    }
}

bool rate_limiter::take(const std::string& name, clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    drop_full(now);
    bucket b{name, rate_, now};
    if (const auto it = index_.find(name); it != index_.end()) {
        b.tokens = refilled(*it->second, now);
        by_use_.erase(it->second);
        index_.erase(it);
    }
    const bool allowed = b.tokens >= 1;
    if (allowed) {
        b.tokens -= 1;
    }
    by_use_.push_back(std::move(b));
    index_.emplace(name, std::prev(by_use_.end()));
    return allowed;
}

void rate_limiter::give_back(const std::string& name, clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = index_.find(name);
    if (it == index_.end()) {
        return;
    }
    bucket& b = *it->second;
    b.tokens = std::min(rate_, refilled(b, now) + 1);
    b.at = now;
    if (b.tokens >= rate_) {
        by_use_.erase(it->second);
        index_.erase(it);
    }
}

size_t rate_limiter::size() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}
