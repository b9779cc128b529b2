// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/reply.h"

#include <cstdio>
#include <cstring>

// Takes apart the text a unit's command printed and words the reason when there is no usable
// answer. A request's words are checked for surviving a shell, its output is cut behind the echo
// of those words, and the answer is read from the last line. The process result is judged
// separately, by its flags, signal and exit status. The functions share no state, and unit output
// quoted in a reason goes through one escaping routine.
bool shell_safe(const std::string& word)
{
    if (word.empty()) {
        return false;
    }
    for (const char c : word) {
        // strchr also finds the terminating zero of its list, so without the test for '\0' a zero
        // byte would count as plain.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           (c != '\0' && std::strchr("_./+=:,@%-", c) != nullptr);
        if (!plain) {
            return false;
        }
    }
    return true;
}

std::optional<echo_split> split_echo(const std::string& out, const std::vector<std::string>& words)
{
    std::string tail = " ";
    for (const std::string& w : words) {
        tail += w + " ";
    }
    // The last place where the words stand behind a blank: the program path
    // before it may be anything, what follows is the answer.
    const size_t at = out.rfind(tail);
    // Position 0 means that nothing stands before the blank, so there is no program path to
    // report.
    if (at == std::string::npos || at == 0) {
        return std::nullopt;
    }
    return echo_split{out.substr(0, at), out.substr(at + tail.size())};
}

std::optional<std::string> answer_text(const std::string& out, const std::string& tag)
{
    // The length test also keeps out.size() - 2 below from wrapping around.
    if (out.size() < 2 || out.back() != '\n') {
        return std::nullopt;
    }
    // The search starts just before the final newline, so it finds the one that opens the last
    // line.
    const size_t start = out.rfind('\n', out.size() - 2);
    if (start == std::string::npos || out.compare(start + 1, tag.size(), tag) != 0) {
        return std::nullopt;
    }
    // The 2 stands for the opening and the closing newline: "\nf3rsp:ok\n" has 10 bytes, start is
    // 0 and the tag takes 6, which leaves the 2 bytes of "ok".
    return out.substr(start + 1 + tag.size(), out.size() - start - 2 - tag.size());
}

std::string shown(const std::string& s)
{
    std::string out = "\"";
    // The cut counts bytes of the input, not of the escaped text, which can grow to four
    // characters a byte.
    for (const char c : s.substr(0, 200)) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out + (s.size() > 200 ? "...\"" : "\"");
}

bool ended_well(const process_result& u)
{
    return !u.timed_out && !u.over_limit && u.signal == 0 && u.exit_code == 0;
}

std::string reply_failure(const process_result& u, unsigned timeout_s, size_t limit)
{
    // The order sets which reason wins when several fields are set; the exit status is named only
    // when none of the others applies.
    if (u.over_limit) {
        return "the unit printed more than " + std::to_string(limit) + " bytes for one request: " + shown(u.out);
    }
    if (u.timed_out) {
        return "no answer within the timeout of " + std::to_string(timeout_s) + " s";
    }
    if (u.signal != 0) {
        return "ended by signal " + std::to_string(u.signal) + " (" + strsignal(u.signal) + ")";
    }
    return "exit status " + std::to_string(u.exit_code) + ", output " + shown(u.out);
}
