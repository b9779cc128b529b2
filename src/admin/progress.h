// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A progress line for long admin work (provisioning, renewal, listing):
// how many so far, of how many, the rate and the time left, redrawn in
// place on a terminal a few times a second, and wiped when the work ends,
// so that only the work's own output stays. Nothing at all when its output
// is not a terminal, or the work prints JSON: a pipe or a file gets the
// work's lines alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

class progress {
public:
    // `what` names the work ("provision"), `items` what it counts
    // ("units"); `total` 0 when not known. Shown on `out` only when
    // `shown`.
    progress(std::string what, std::string items, uint64_t total, bool shown, std::ostream& out);
    ~progress();
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;

    // Whether standard error is a terminal and the output is not JSON.
    static bool on_terminal(bool json);

    void step(uint64_t done_more = 1);
    // The line wiped, for the work's own output to be written on the
    // terminal; the next step draws it again.
    void clear();
    // The line wiped; later steps draw nothing.
    void finish();

    // The line as drawn after `done` items in `elapsed`: "provision: 1,200
    // of 10,000 units, 61/s, 2m24s left".
    std::string line(uint64_t done, std::chrono::duration<double> elapsed) const;

private:
    std::string what_;
    std::string items_;
    uint64_t total_;
    bool shown_;
    std::ostream& out_;
    uint64_t done_ = 0;
    size_t drawn_ = 0;  // characters on the line now
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
};
