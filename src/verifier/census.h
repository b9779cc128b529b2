// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The fleet's state as gauges: units by records left in their current
// file, with a renewal pending, locked, retired. Counting them is a walk
// over every unit, far too long for a scrape at ten million units, so a
// thread of the service walks the store a page at a time in the
// background, and a scrape only reads the numbers of the last whole walk
// (keyresp_fleet_census_timestamp_seconds says when it ended).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "store/store.h"

// The bands of records left, by their lower bounds: a unit with records
// left of at least BAND_FLOORS[i] and below the next floor is in band i.
inline constexpr std::array<uint32_t, 5> BAND_FLOORS{0, 1, 100, 1000, 10000};

struct fleet_tally {
    uint64_t units = 0;
    // Serving units (not retired) by band of records left.
    std::array<uint64_t, BAND_FLOORS.size()> by_records_left{};
    uint64_t renewal_pending = 0;
    uint64_t locked = 0;
    uint64_t retired = 0;
    void add(const unit_status& u);
};

// The gauges in the Prometheus text format: the walk's rate always, the
// fleet's from the end of a first walk on.
std::string census_text(const std::optional<fleet_tally>& last, int64_t ended_ms, int64_t units_per_second);

class census {
public:
    // Walks the store at `url` at `units_per_second` (a page a second),
    // over and over, from a connection of its own. A page the store did
    // not answer is read again a second later.
    census(std::string url, store_options options, int64_t units_per_second);
    ~census();
    census(const census&) = delete;
    census& operator=(const census&) = delete;

    std::string text() const;

private:
    const std::string url_;
    const store_options options_;
    const int64_t page_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::optional<fleet_tally> last_;
    int64_t ended_ms_ = 0;
    std::thread walker_;

    void walk();
};
