// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Token buckets by name (a unit's serial, a caller's token): each holds up
// to `per_minute` tokens, refilled continuously at that rate, and a request
// takes one. Every call costs O(1) however many names are held: names are
// kept in the order they were last used, and those whose bucket has filled
// up again are dropped from the front as calls go by, so that the map only
// holds names used within about the last minute.
#pragma once

#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

class rate_limiter {
public:
    using clock = std::chrono::steady_clock;

    explicit rate_limiter(double per_minute) : rate_(per_minute) {}

    // Takes one token from `name`'s bucket; false (nothing taken) when it
    // is empty.
    bool take(const std::string& name, clock::time_point now);
    // Undoes a take for a name that turned out not to be one (a unit the
    // store does not know): a bucket that is full again is dropped, so that
    // names that do not exist leave nothing behind.
    void give_back(const std::string& name, clock::time_point now);

    size_t size() const;

private:
    struct bucket {
        std::string name;
        double tokens = 0;
        clock::time_point at;
    };
    const double rate_;
    mutable std::mutex mutex_;
    std::list<bucket> by_use_;  // least recently used first
    std::unordered_map<std::string, std::list<bucket>::iterator> index_;

    double refilled(const bucket& b, clock::time_point now) const;
    void drop_full(clock::time_point now);
};
