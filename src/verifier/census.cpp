// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/census.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "verifier/log.h"

// Sorts units into a tally, turns a tally into Prometheus gauges, and keeps a thread that walks
// the store to fill it. walk() adds a page of units at a time to a tally of its own and, at the
// walk's end, copies it under mutex_ into last_ with the time in ended_ms_. text() takes the same
// lock and renders that pair, so a scrape sees a whole walk or none. The destructor sets
// stopping_, wakes the thread and joins it.
void fleet_tally::add(const unit_status& u)
{
    units++;
    renewal_pending += u.pending ? 1u : 0u;
    locked += u.locked ? 1u : 0u;
    // A retired unit is in units, and in the two counts above if they apply, but in no band: the
    // bands add up to units less retired.
    if (u.retired_at_ms) {
        retired++;
        return;
    }
    size_t band = 0;
    // 99 left passes the floor 1 and stops at 100, so band 1. 10000 and more climb to band 4,
    // where the size check ends the loop before it reads past the last floor.
    while (band + 1 < BAND_FLOORS.size() && u.records_left >= BAND_FLOORS[band + 1]) {
        band++;
    }
    by_records_left[band]++;
}

std::string census_text(const std::optional<fleet_tally>& last, int64_t ended_ms, int64_t units_per_second)
{
    std::string out;
    char line[320];
    // What an alarm on the walk's age needs beside the fleet's size: a
    // walk takes keyresp_fleet_units / this many seconds.
    std::snprintf(line, sizeof line,
                  "# HELP keyresp_fleet_census_units_per_second Units the census walk counts a second.\n"
                  "# TYPE keyresp_fleet_census_units_per_second gauge\n"
                  "keyresp_fleet_census_units_per_second %lld\n",
                  static_cast<long long>(units_per_second));
    out += line;
    if (!last) {
        return out;
    }
    const auto gauge = [&](const char* name, const char* help, uint64_t value) {
        std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s gauge\n%s %llu\n", name, help, name, name,
                      static_cast<unsigned long long>(value));
        out += line;
    };
    gauge("keyresp_fleet_units", "Units in the store.", last->units);
    out += "# HELP keyresp_fleet_units_records_left Serving units by records left in their current file.\n"
           "# TYPE keyresp_fleet_units_records_left gauge\n";
    for (size_t b = 0; b < BAND_FLOORS.size(); b++) {
        char band[32];
        if (b + 1 < BAND_FLOORS.size()) {
            std::snprintf(band, sizeof band, "%u-%u", BAND_FLOORS[b], BAND_FLOORS[b + 1] - 1);
        } else {
            std::snprintf(band, sizeof band, "%u+", BAND_FLOORS[b]);
        }
        // Band 0 would come out of the branch above as "0-0", so its label is given here as "0";
        // floors 100 and 1000 give "100-999".
        std::snprintf(line, sizeof line, "keyresp_fleet_units_records_left{band=\"%s\"} %llu\n",
                      b == 0 ? "0" : band, static_cast<unsigned long long>(last->by_records_left[b]));
        out += line;
    }
    gauge("keyresp_fleet_units_renewal_pending", "Units with a renewal pending.", last->renewal_pending);
    gauge("keyresp_fleet_units_locked", "Units locked after wrong answers.", last->locked);
    gauge("keyresp_fleet_units_retired", "Units taken out of service.", last->retired);
    std::snprintf(line, sizeof line,
                  "# HELP keyresp_fleet_census_timestamp_seconds When the walk these gauges come from ended.\n"
                  "# TYPE keyresp_fleet_census_timestamp_seconds gauge\n"
                  "keyresp_fleet_census_timestamp_seconds %.3f\n",
                  static_cast<double>(ended_ms) / 1000);
    out += line;
    return out;
}

census::census(std::string url, store_options options, int64_t units_per_second)
    : url_(std::move(url)), options_(std::move(options)), page_(units_per_second)
{
    walker_ = std::thread([this] { walk(); });
}

census::~census()
{
    {
        // Set under the lock so that the walker cannot miss it between testing stopping_ and going
        // to sleep. The lock is let go before the join, as the walker needs it to leave its wait.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    walker_.join();
}

std::string census::text() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return census_text(last_, ended_ms_, page_);
}

void census::walk()
{
    std::unique_ptr<store> st;
    fleet_tally tally;
    std::string after;
    // Told once when the walk stops, once when it goes on: a store that is
    // down fails a page every second.
    bool failing = false;
    const auto failed = [&failing](const std::string& why) {
        if (!failing) {
            log_event(log_priority::warning, "census: a page of units could not be read, the fleet's gauges stay "
                                             "as the last whole walk left them: " + why);
            failing = true;
        }
    };
    std::unique_lock<std::mutex> lock(mutex_);
    // A page a second, the first walk too: a service that starts does not
    // read its whole store at once.
    while (!stopping_) {
        // The store is read without the lock, so a slow page does not hold up text().
        lock.unlock();
        try {
            if (!st) {
                st = store::open(url_, false, options_);
            }
            const std::vector<unit_status> page = st->units_after(after, page_);
            for (const unit_status& u : page) {
                tally.add(u);
            }
            // A short page ends the walk: 20 units at 10 a page take a third, empty one to find
            // that out.
            if (page.size() < static_cast<size_t>(page_)) {
                lock.lock();
                last_ = tally;
                ended_ms_ = clock_ms();
                lock.unlock();
                tally = {};
                after.clear();
            } else {
                after = page.back().serial;
            }
            if (failing) {
                log_event(log_priority::notice, "census: the store answers again");
                failing = false;
            }
        } catch (const admin_error& e) {
            // The next round opens a new connection. tally and after stay as they were, so the
            // walk goes on at the page that could not be read, none of whose units were added.
            st.reset();
            failed(e.message);
        } catch (const std::exception& e) {
            st.reset();
            failed(e.what());
        }
        lock.lock();
        wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
    }
}
