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

// One end of a pipe that this side reads until it closes.
struct stream {
    int fd = -1;
    std::string* into = nullptr;
    size_t chunk = 4096;
};

void close_fd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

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

// Reads what is there into the stream's string. Returns false when the
// stream has closed or holds more than `limit` bytes (0: no limit); then at
// most `limit` bytes are kept.
bool take(stream& s, size_t limit, bool& over)
{
    char buf[4096];
    const ssize_t n = read(s.fd, buf, s.chunk < sizeof buf ? s.chunk : sizeof buf);
    if (n < 0 && errno == EINTR) {
        return true;
    }
    if (n <= 0) {
        close_fd(s.fd);
        return false;
    }
    auto got = static_cast<size_t>(n);
    if (limit > 0 && s.into->size() + got > limit) {
        got = limit - s.into->size();
        over = true;
    }
    s.into->append(buf, got);
    return !over;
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

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int exec_pipe[2] = {-1, -1};  // carries errno when exec fails; closes on success
    const bool out_piped = spec.out == stdout_to::pipe || spec.out == stdout_to::slow_pipe ||
                           spec.out == stdout_to::closed_pipe;
    if ((out_piped && pipe2(out_pipe, O_CLOEXEC) != 0) || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(exec_pipe, O_CLOEXEC) != 0) {
        r.start_error = errno;
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &exec_pipe[0], &exec_pipe[1]}) {
            close_fd(*fd);
        }
        return r;
    }
    // No reader from the start, so that the first write fails, whenever it
    // comes.
    if (spec.out == stdout_to::closed_pipe) {
        close_fd(out_pipe[0]);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        start_child(spec, args.data(), out_pipe[1], err_pipe[1], exec_pipe[1]);
    }
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(exec_pipe[1]);
    if (pid < 0) {
        r.start_error = errno;
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        close_fd(exec_pipe[0]);
        return r;
    }
    int exec_errno = 0;
    ssize_t got = 0;
    while ((got = read(exec_pipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    close_fd(exec_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        r.start_error = exec_errno;
        return r;
    }

    stream streams[2] = {{out_pipe[0], &r.out, spec.out == stdout_to::slow_pipe ? size_t{1} : size_t{4096}},
                         {err_pipe[0], &r.err, 4096}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(spec.timeout_s);
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            r.timed_out = true;
            break;
        }
        pollfd p[2] = {{streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2 && !r.over_limit; i++) {
            if (streams[i].fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                take(streams[i], spec.output_limit, r.over_limit);
            }
        }
        if (r.over_limit) {
            break;
        }
    }
    if (r.timed_out || r.over_limit) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    for (stream& s : streams) {
        close_fd(s.fd);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.max_rss_kb = usage.ru_maxrss;
    if (r.timed_out || r.over_limit) {
        return r;
    }
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}
