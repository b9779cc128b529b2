// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A descriptor of this side, closed when it goes.
struct descriptor {
    int fd = -1;
    descriptor() = default;
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() { reset(); }
    void reset()
    {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
};

struct pipe_ends {
    descriptor read;
    descriptor write;
};

// Both ends close on exec: the child's copies of its own ends are made by
// dup2, which clears the flag, and no other child takes ours along.
bool make_pipe(pipe_ends& p)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    p.read.fd = fds[0];
    p.write.fd = fds[1];
    return true;
}

// One stream that this side reads until it closes.
struct stream {
    descriptor& from;
    std::string& into;
    size_t chunk;
};

// Everything between fork and exec: only calls that are safe there.
[[noreturn]] void start_child(const process_spec& spec, char* const* args, int out_write, int err_write,
                              int exec_write)
{
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(null);
    dup2(err_write, 2);
    switch (spec.out) {
    case stdout_to::closed:
        close(1);
        break;
    case stdout_to::dev_full: {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
        close(full);
        break;
    }
    default:
        dup2(out_write, 1);
        break;
    }
    if (out_write >= 0) {
        close(out_write);
    }
    close(err_write);
    // What the program does about a reader that has gone is its own
    // affair: it starts with the default action, whatever ours is.
    signal(SIGPIPE, SIG_DFL);
    if (spec.address_space > 0) {
        const rlimit cap{spec.address_space, spec.address_space};
        setrlimit(RLIMIT_AS, &cap);
    }
    execvp(spec.file.c_str(), args);
    const int err = errno;
    ssize_t ignored = write(exec_write, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

// Reads what is there into the stream's string, and closes the stream at
// its end. Past `limit` bytes (0: no limit) it keeps `limit` bytes and sets
// `over`.
void take(stream& s, size_t limit, bool& over)
{
    char buf[4096];
    const ssize_t n = read(s.from.fd, buf, s.chunk < sizeof buf ? s.chunk : sizeof buf);
    if (n < 0 && errno == EINTR) {
        return;
    }
    if (n <= 0) {
        s.from.reset();
        return;
    }
    auto got = static_cast<size_t>(n);
    if (limit > 0 && s.into.size() + got > limit) {
        got = limit - s.into.size();
        over = true;
    }
    s.into.append(buf, got);
}

// 0 once the program runs (the pipe closed on exec), or the errno of an
// exec that failed.
int exec_result(descriptor& exec_read)
{
    int exec_errno = 0;
    ssize_t got = 0;
    while ((got = read(exec_read.fd, &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    exec_read.reset();
    return got == static_cast<ssize_t>(sizeof exec_errno) ? exec_errno : 0;
}

// Reads both streams until they close, the time is up or one of them holds
// more than the limit.
void collect(const process_spec& spec, descriptor& out, descriptor& err, process_result& r)
{
    stream streams[2] = {{out, r.out, spec.out == stdout_to::slow_pipe ? size_t{1} : size_t{4096}},
                         {err, r.err, 4096}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(spec.timeout_s);
    while ((out.fd >= 0 || err.fd >= 0) && !r.over_limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            r.timed_out = true;
            return;
        }
        pollfd p[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            return;
        }
        for (int i = 0; i < 2 && !r.over_limit; i++) {
            if (streams[i].from.fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                take(streams[i], spec.output_limit, r.over_limit);
            }
        }
    }
}

// Waits for the process, after ending its whole group when the run was cut
// short, and records how it ended.
void reap(pid_t pid, process_result& r)
{
    const bool cut = r.timed_out || r.over_limit;
    if (cut) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.max_rss_kb = usage.ru_maxrss;
    if (cut) {
        return;
    }
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
}

}  // namespace

process_result run_process(const process_spec& spec)
{
    process_result r;
    std::vector<std::string> argv = spec.argv;
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    pipe_ends out;
    pipe_ends err;
    pipe_ends exec;  // carries errno when exec fails; closes on success
    const bool out_piped = spec.out == stdout_to::pipe || spec.out == stdout_to::slow_pipe ||
                           spec.out == stdout_to::closed_pipe;
    if ((out_piped && !make_pipe(out)) || !make_pipe(err) || !make_pipe(exec)) {
        r.start_error = errno;
        return r;
    }
    // No reader from the start, so that the first write fails, whenever it
    // comes.
    if (spec.out == stdout_to::closed_pipe) {
        out.read.reset();
    }
    const pid_t pid = fork();
    const int fork_errno = errno;
    if (pid == 0) {
        start_child(spec, args.data(), out.write.fd, err.write.fd, exec.write.fd);
    }
    out.write.reset();
    err.write.reset();
    exec.write.reset();
    if (pid < 0) {
        r.start_error = fork_errno;
        return r;
    }
    r.start_error = exec_result(exec.read);
    if (r.start_error == 0) {
        collect(spec, out.read, err.read, r);
    }
    out.read.reset();
    err.read.reset();
    reap(pid, r);
    if (r.start_error != 0) {
        r.exit_code = -1;
    }
    return r;
}
