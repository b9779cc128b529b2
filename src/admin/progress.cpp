// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/progress.h"

#include <unistd.h>

#include <cmath>
#include <utility>

namespace {

// Redrawn at most this often: a terminal over a slow link is not flooded.
constexpr std::chrono::milliseconds EVERY{200};

// 12345 as 12,345.
std::string grouped(uint64_t n)
{
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
        // The digits still to come decide where a comma goes, so 12345 gets one at i = 2 with
        // three left. Without i > 0, 123 would become ",123".
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

// Rounds before choosing the units, so 59.6 gives "1m0s" and not "60s". From an hour up the
// seconds are dropped: 9900 gives "2h45m".
std::string duration(double seconds)
{
    const auto s = static_cast<uint64_t>(std::llround(seconds));
    if (s >= 3600) {
        return std::to_string(s / 3600) + "h" + std::to_string(s / 60 % 60) + "m";
    }
    if (s >= 60) {
        return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
    }
    return std::to_string(s) + "s";
}

}  // namespace

progress::progress(std::string what, std::string items, uint64_t total, bool shown, std::ostream& out)
    : what_(std::move(what)), items_(std::move(items)), total_(total), shown_(shown), out_(out)
{
}

progress::~progress()
{
    finish();
}

bool progress::on_terminal(bool json)
{
    return !json && isatty(STDERR_FILENO) == 1;
}

std::string progress::line(uint64_t done, std::chrono::duration<double> elapsed) const
{
    std::string out = what_;
    out += ": ";
    out += grouped(done);
    if (total_ != 0) {
        out += " of ";
        out += grouped(total_);
    }
    out += ' ';
    out += items_;
    const double s = elapsed.count();
    // done > 0 also keeps the rate above zero for the division below.
    if (s >= 1 && done > 0) {
        const double rate = static_cast<double>(done) / s;
        out += ", ";
        out += grouped(static_cast<uint64_t>(std::llround(rate)));
        out += "/s";
        // False for an unknown total and once done reaches it, so the unsigned subtraction cannot
        // wrap.
        if (total_ > done) {
            out += ", ";
            out += duration(static_cast<double>(total_ - done) / rate);
            out += " left";
        }
    }
    return out;
}

void progress::step(uint64_t done_more)
{
    // Counted before any return, so a step that is not drawn still shows in the next line drawn.
    done_ += done_more;
    if (!shown_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // drawn_ is 0 before the first draw and after clear(), and then the interval does not apply.
    if (drawn_ != 0 && now - last_ < EVERY) {
        return;
    }
    last_ = now;
    const std::string text = line(done_, now - start_);
    // Back to the line's start, the new text, blanks over what is left of
    // the old one.
    out_ << '\r' << text << std::string(drawn_ > text.size() ? drawn_ - text.size() : 0, ' ') << std::flush;
    drawn_ = text.size();
}

void progress::clear()
{
    if (shown_ && drawn_ != 0) {
        out_ << '\r' << std::string(drawn_, ' ') << '\r' << std::flush;
    }
    drawn_ = 0;
}

void progress::finish()
{
    // Running this twice is harmless, as after an explicit call when the destructor follows: the
    // second finds shown_ false and writes nothing. The destructor may still write, so the stream
    // must outlive this object.
    clear();
    shown_ = false;
}
