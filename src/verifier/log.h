// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What the verifier writes to standard error, a line at a time: its own
// events ("keyresp-verifier: listening on ...") and one line per request.
//
// Under systemd, standard error is the journal's stream: each line then
// begins with its syslog priority as sd-daemon(3) writes it ("<4>"), which
// journald takes off and keeps as the entry's priority, so that
// `journalctl -p warning` shows the store's failures. Elsewhere (a
// terminal, a file) lines carry no prefix. A line is text, or with
// --log-format json one JSON object.
#pragma once

#include <string>

enum class log_priority : int { err = 3, warning = 4, notice = 5, info = 6 };

enum class log_format { text, json };

struct log_style {
    log_format format = log_format::text;
    bool priorities = false;  // the sd-daemon "<N>" prefix
};

// One request's line: who asked what, the answer, and how long it took.
struct request_line {
    std::string client;
    std::string method;
    std::string path;  // as it may be logged: see http_server
    int status = 0;
    std::string note;        // the api's: a verdict and record_id, an error code and why
    std::string request_id;  // the proxy's X-Request-Id, or the verifier's own
    std::string token;       // the caller's token by name, "" when none was accepted
    double seconds = 0;      // from the request's last byte to its answer
};

// The priority a request's line is written at: an answer at info, a
// refusal (4xx) at notice, the store or the keys out of reach (503) at
// warning, a fault of ours (500, anything else of 5xx) at err.
log_priority priority_of(int status);

// Whether standard error is the journal's stream: JOURNAL_STREAM, which
// systemd sets for a service, names its device and inode.
bool stderr_is_journal();

// The lines as they are written (with their newline).
std::string event_text(const log_style& style, log_priority p, const std::string& event);
std::string request_text(const log_style& style, const request_line& r);

// The style of every line from now on; text without prefixes until set.
void set_log_style(const log_style& style);
// Writes a line, each in one write, so that lines of concurrent requests
// never interleave; a line that cannot be written (no reader) is dropped.
void log_event(log_priority p, const std::string& event);
void log_request(const request_line& r);
