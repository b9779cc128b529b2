// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/log.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Indexed by a log_priority's own value, so the order must stay, with the names log_priority has
// no value for: warning is 4 and picks the fifth.
const char* const PRIORITY_NAMES[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

// Guards both style_in_use and the writes to standard error. It is not recursive: code that holds
// it must not call current_style or write_line.
std::mutex log_mutex;
log_style style_in_use;

// Writes a single digit, which is enough for the syslog range 0 to 7: warning gives '0' + 4, so
// "<4>".
std::string prefix(const log_style& style, log_priority p)
{
    std::string out;
    if (style.priorities) {
        out += '<';
        out += static_cast<char>('0' + static_cast<int>(p));
        out += '>';
    }
    return out;
}

std::string milliseconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds * 1000);
    return text;
}

// Returns a copy, so the lock is free again before write_line takes it, and a line keeps one style
// even when set_log_style runs meanwhile.
log_style current_style()
{
    const std::lock_guard<std::mutex> lock(log_mutex);
    return style_in_use;
}

void write_line(const std::string& line)
{
    const std::lock_guard<std::mutex> lock(log_mutex);
    size_t done = 0;
    while (done < line.size()) {
        // A write may take only part of the line; the rest goes out under the same lock, so
        // another thread's line cannot land in between.
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

log_priority priority_of(int status)
{
    if (status < 400) {
        return log_priority::info;
    }
    if (status < 500) {
        return log_priority::notice;
    }
    return status == 503 ? log_priority::warning : log_priority::err;
}

bool stderr_is_journal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    uintmax_t device = 0;
    uintmax_t inode = 0;
    // The null test comes first because sscanf must not be given a null string; a result of 1
    // means that only the device was read.
    if (stream == nullptr || std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2 ||
        fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    return st.st_dev == device && st.st_ino == inode;
}

std::string event_text(const log_style& style, log_priority p, const std::string& event)
{
    if (style.format == log_format::json) {
        const nlohmann::json line{{"priority", PRIORITY_NAMES[static_cast<int>(p)]}, {"message", event}};
        // The prefix stands before the object, outside the JSON. dump with -1 keeps the object on
        // one line, with a newline in the event escaped, and replaces bytes that are no UTF-8
        // where the default handler would throw.
        return prefix(style, p) + line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    std::string line = prefix(style, p);
    line.append("keyresp-verifier: ").append(event) += '\n';
    return line;
}

std::string request_text(const log_style& style, const request_line& r)
{
    const log_priority p = priority_of(r.status);
    if (style.format == log_format::json) {
        const nlohmann::json line{{"priority", PRIORITY_NAMES[static_cast<int>(p)]},
                                  {"client", r.client},
                                  {"method", r.method},
                                  {"path", r.path},
                                  {"status", r.status},
                                  {"note", r.note},
                                  {"request_id", r.request_id},
                                  {"token", r.token},
                                  {"duration_seconds", r.seconds}};
        return prefix(style, p) + line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    std::string line = prefix(style, p);
    line.append(r.client).append(" ").append(r.method).append(" ").append(r.path).append(" ");
    line.append(std::to_string(r.status));
    // An empty note or token takes its space with it, so the text has no fixed number of columns;
    // the JSON form keeps both keys, with empty strings.
    if (!r.note.empty()) {
        line.append(" ").append(r.note);
    }
    line.append(" request_id=").append(r.request_id);
    if (!r.token.empty()) {
        line.append(" token=").append(r.token);
    }
    line.append(" ms=").append(milliseconds(r.seconds)) += '\n';
    return line;
}

void set_log_style(const log_style& style)
{
    const std::lock_guard<std::mutex> lock(log_mutex);
    style_in_use = style;
}

void log_event(log_priority p, const std::string& event)
{
    write_line(event_text(current_style(), p, event));
}

void log_request(const request_line& r)
{
    write_line(request_text(current_style(), r));
}
