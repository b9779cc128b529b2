// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/probe.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "admin/admin.h"

#ifndef KEYRESP_SOURCE_TEST_KEYS
#define KEYRESP_SOURCE_TEST_KEYS ""
#endif

namespace {

[[noreturn]] void fail(const std::string& message)
{
    throw admin_error{ADMIN_INPUT_ERROR, message};
}

// Output as it can be shown in one line of a reason.
std::string shown(const std::string& s)
{
    std::string out = "\"";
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

// Why a reply is no answer at all, or "" when the unit exited normally.
std::string abnormal(const unit_reply& u, unsigned timeout_s)
{
    if (u.timed_out) {
        return "no answer within the timeout of " + std::to_string(timeout_s) + " s";
    }
    if (u.signal != 0) {
        return std::string("ended by signal ") + std::to_string(u.signal) + " (" + strsignal(u.signal) + ")";
    }
    return "";
}

std::string reply_failure(const unit_reply& u, unsigned timeout_s)
{
    const std::string why = abnormal(u, timeout_s);
    if (!why.empty()) {
        return why;
    }
    return "exit status " + std::to_string(u.exit_code) + ", output " + shown(u.out);
}

// Fresh random digits for the messages the probe signs: words that no
// shell changes.
std::string random_hex(size_t bytes)
{
    const byte_string b = random_bytes(bytes);
    return to_hex(b.data(), b.size());
}

uint32_t random_below(uint32_t n)
{
    const byte_string b = random_bytes(4);
    const uint32_t v = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                       static_cast<uint32_t>(b[2]) << 8 | b[3];
    return v % n;
}

void drain(int& fd, std::string& into)
{
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

unit_reply run_unit(const std::vector<std::string>& command, const std::vector<std::string>& words,
                    unsigned timeout_s)
{
    std::vector<std::string> argv = command;
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    int exec_pipe[2];  // carries errno when exec fails; closes on success
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe2(exec_pipe, O_CLOEXEC) != 0) {
        fail(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    const pid_t pid = fork();
    if (pid < 0) {
        fail(std::string("cannot start a process: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // A group of its own, so that a timeout ends whatever it started
        // too (an emulator, a remote shell's helpers).
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {null, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], exec_pipe[0]}) {
            close(fd);
        }
        signal(SIGPIPE, SIG_DFL);
        execvp(args[0], args.data());
        const int err = errno;
        ssize_t ignored = write(exec_pipe[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(exec_pipe[1]);
    int exec_errno = 0;
    const ssize_t got = read(exec_pipe[0], &exec_errno, sizeof exec_errno);
    close(exec_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        waitpid(pid, nullptr, 0);
        fail("cannot start " + argv[0] + ": " + std::strerror(exec_errno));
    }

    unit_reply r;
    std::string err;
    int fds[2] = {out_pipe[0], err_pipe[0]};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (fds[0] >= 0 || fds[1] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            r.timed_out = true;
            break;
        }
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i] >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                drain(fds[i], i == 0 ? r.out : err);
            }
        }
    }
    if (r.timed_out) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    for (int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!r.timed_out) {
        if (WIFEXITED(status)) {
            r.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            r.signal = WTERMSIG(status);
        }
    }
    return r;
}

bool shell_safe(const std::string& word)
{
    if (word.empty()) {
        return false;
    }
    for (const char c : word) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::strchr("_./+=:,@%-", c) != nullptr;
        if (!plain || c == '\0') {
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
    if (at == std::string::npos || at == 0) {
        return std::nullopt;
    }
    return echo_split{out.substr(0, at), out.substr(at + tail.size())};
}

std::optional<std::string> answer_text(const std::string& out, const std::string& tag)
{
    if (out.size() < 2 || out.back() != '\n') {
        return std::nullopt;
    }
    const size_t start = out.rfind('\n', out.size() - 2);
    if (start == std::string::npos || out.compare(start + 1, tag.size(), tag) != 0) {
        return std::nullopt;
    }
    return out.substr(start + 1 + tag.size(), out.size() - start - 2 - tag.size());
}

bool probe_report::passed() const
{
    for (const probe_check& c : checks) {
        if (!c.passed) {
            return false;
        }
    }
    return !checks.empty();
}

std::vector<std::string> published_test_keys()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::vector<fs::path> places;
    if (!ec) {
        places.push_back(exe.parent_path().parent_path() / "share" / "keyresp" / "test-keys");
    }
    if (std::strlen(KEYRESP_SOURCE_TEST_KEYS) > 0) {
        places.emplace_back(KEYRESP_SOURCE_TEST_KEYS);
    }
    for (const fs::path& dir : places) {
        std::vector<std::string> keys;
        for (const char* name : {"test-only-signing-key.pem", "test-only-2048-signing-key.pem",
                                 "test-only-other-signing-key.pem"}) {
            if (fs::is_regular_file(dir / name, ec)) {
                keys.push_back((dir / name).string());
            }
        }
        if (keys.size() == 3) {
            return keys;
        }
    }
    return {};
}

probe_report run_probe(const probe_options& o)
{
    if (o.command.empty()) {
        fail("no command to run the unit's keyresp with (give it after --)");
    }
    const byte_string file = read_key_file(o.records);
    const std::string path = o.unit_records.empty() ? o.records : o.unit_records;
    if (!shell_safe(path)) {
        fail(path + ": the path on the unit must be made of letters, digits and _./+=:,@%- only, "
                    "so that a remote shell passes it on unchanged (give it with --unit-records)");
    }
    if (o.test_keys.empty()) {
        fail("the published test keys are not installed beside keyresp-admin (share/keyresp/test-keys)");
    }
    const auto count = static_cast<uint32_t>(file.size() / 10);

    // Everything that can fail on this side is made before the unit is asked.
    struct signed_message {
        std::string name;
        std::string message;
        std::string signature;
    };
    std::optional<signed_message> own;
    if (!o.signing_key.empty()) {
        const std::string message = "keyresp-probe-" + random_hex(8);
        own = signed_message{o.signing_key, message, sign(o.signing_key, message)};
    }
    std::vector<signed_message> published;
    for (const std::string& key : o.test_keys) {
        const std::string message = "keyresp-probe-test-key-" + random_hex(8);
        published.push_back({std::filesystem::path(key).filename().string(), message, sign(key, message)});
    }

    probe_report r;
    auto ask = [&](const std::vector<std::string>& words) { return run_unit(o.command, words, o.timeout_s); };
    auto add = [&](const std::string& name, bool passed, const std::string& reason) {
        r.checks.push_back({name, passed, reason});
    };

    // 1. The version line, behind an echo that ends with the words sent.
    {
        const std::vector<std::string> words{"-v"};
        const unit_reply u = ask(words);
        const auto split = split_echo(u.out, words);
        if (!abnormal(u, o.timeout_s).empty() || u.exit_code != 0) {
            add("version", false, reply_failure(u, o.timeout_s));
        } else if (!split) {
            add("version", false, "the echo does not end with the words sent, each followed by one blank: " +
                                      shown(u.out));
        } else {
            r.program_path = split->program_path;
            const std::string& v = split->after;
            const bool line = v.rfind("Version ", 0) == 0 && v.size() > 11 && v.compare(v.size() - 3, 3, " \r\n") == 0 &&
                              v.find_first_of(" \r\n", 8) == v.size() - 3;
            if (line) {
                r.version_line = v.substr(0, v.size() - 3);
                add("version", true, r.version_line + ", program path " + shown(r.program_path));
            } else {
                add("version", false, "no version line \"Version <text> \\r\\n\" after the echo: " + shown(v));
            }
        }
    }

    // 2. Records read out: the file on the unit is the one provisioned.
    const struct {
        const char* name;
        uint32_t index;
        uint32_t record;
    } reads[] = {
        {"f2 first record", 0, 0},
        {"f2 middle record", count / 2, count / 2},
        {"f2 last record", count - 1, count - 1},
        {"f2 index past the end", count + count / 3, count / 3},
    };
    for (const auto& read : reads) {
        const unit_reply u = ask({"f2", path, std::to_string(read.index)});
        const auto text = answer_text(u.out, "f2rsp:");
        if (!abnormal(u, o.timeout_s).empty() || u.exit_code != 0 || !text) {
            add(read.name, false, reply_failure(u, o.timeout_s));
            continue;
        }
        const auto record = decode_strict(*text);
        if (!record || record->size() != 10) {
            add(read.name, false, "the answer is not the base64 of a 10-byte record: " + shown(*text));
            continue;
        }
        const byte_string expected(file.begin() + read.record * 10, file.begin() + read.record * 10 + 10);
        if (*record == expected) {
            add(read.name, true, "index " + std::to_string(read.index) + ": record " + std::to_string(read.record));
            continue;
        }
        std::string found = "a record that is not in " + o.records;
        for (uint32_t i = 0; i < count; i++) {
            if (std::equal(record->begin(), record->end(), file.begin() + i * 10)) {
                found = "record " + std::to_string(i);
                break;
            }
        }
        add(read.name, false, "index " + std::to_string(read.index) + " gave " + found + ", not record " +
                                  std::to_string(read.record));
    }

    // 3. Challenges answered from the records, each with a nonce of its own.
    std::vector<byte_string> nonces;
    const uint32_t chosen = random_below(count);
    for (const bool indexed : {true, false}) {
        const char* name = indexed ? "f1 with an index" : "f1 without an index";
        const std::string challenge = to_base64(random_bytes(16));
        std::vector<std::string> words{"f1", path, challenge};
        if (indexed) {
            words.push_back(std::to_string(chosen));
        }
        const unit_reply u = ask(words);
        const auto text = answer_text(u.out, "f1rsp:");
        if (!abnormal(u, o.timeout_s).empty() || u.exit_code != 0 || !text) {
            add(name, false, reply_failure(u, o.timeout_s));
            continue;
        }
        f1_check c;
        try {
            c = check_f1(file, challenge, *text);
        } catch (const admin_error& e) {
            add(name, false, e.message + ": " + shown(*text));
            continue;
        }
        nonces.push_back(c.nonce);
        const std::string id = to_hex(c.record_id.data(), c.record_id.size());
        char crc[64];
        std::snprintf(crc, sizeof crc, "CRC %04x, expected %04x", c.received_crc, c.expected_crc);
        if (c.matches.empty()) {
            add(name, false, "no record has the record_id " + id);
        } else if (c.matches.size() > 1) {
            add(name, false, "the record_id " + id + " stands in several records of " + o.records);
        } else if (!c.valid) {
            add(name, false, std::string(crc) + " (record " + std::to_string(c.matches[0]) + ")");
        } else if (indexed && c.matches[0] != chosen) {
            add(name, false, "answered from record " + std::to_string(c.matches[0]) + ", not record " +
                                 std::to_string(chosen));
        } else {
            add(name, true, "record " + std::to_string(c.matches[0]) + ", " + crc);
        }
    }
    if (nonces.size() < 2) {
        add("f1 nonces differ", false, "only " + std::to_string(nonces.size()) + " f1 answers could be read");
    } else if (nonces[0] == nonces[1]) {
        add("f1 nonces differ", false, "two answers carry the same nonce " + to_hex(nonces[0].data(), nonces[0].size()));
    } else {
        add("f1 nonces differ", true, "every answer carries a nonce of its own");
    }

    // 4. and 5. Signatures: the unit's own key, then every published one.
    auto verdict = [&](const std::string& signature, const std::string& message, std::string& why) {
        const unit_reply u = ask({"f3", signature, message});
        const auto text = answer_text(u.out, "f3rsp:");
        if (!abnormal(u, o.timeout_s).empty() || u.exit_code != 0 || !text || (*text != "ok" && *text != "failed")) {
            why = reply_failure(u, o.timeout_s);
            return std::string();
        }
        return *text;
    };
    if (own) {
        std::string why;
        const std::string ok = verdict(own->signature, own->message, why);
        add("f3 takes a signed message", ok == "ok",
            ok.empty() ? why : "f3rsp:" + ok + " for a message signed with " + own->name);
        const std::string changed = verdict(own->signature, own->message + "-changed", why);
        add("f3 refuses a changed message", changed == "failed",
            changed.empty() ? why : "f3rsp:" + changed + " for the same signature over another message");
    }
    for (const signed_message& p : published) {
        std::string why;
        const std::string answer = verdict(p.signature, p.message, why);
        const std::string name = "f3 refuses the published test key " + p.name;
        if (answer == "ok") {
            r.test_key_accepted = true;
            add(name, false, "the unit accepts signatures made with " + p.name +
                                 ", whose private half is published: anyone can make signatures it accepts");
        } else {
            add(name, answer == "failed", answer.empty() ? why : "f3rsp:failed");
        }
    }
    return r;
}
