// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/run_program.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KEYRESP_DEFAULT_BIN
#define KEYRESP_DEFAULT_BIN "keyresp"
#endif

namespace {

void drain(int fd, std::string& into, bool& open, size_t chunk)
{
    char buf[4096];
    const ssize_t n = read(fd, buf, chunk < sizeof buf ? chunk : sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        open = false;
    }
}

}  // namespace

namespace {

program_result run(const std::string& file, const std::vector<std::string>& argv, unsigned timeout_s,
                   size_t address_space, stdout_to where = stdout_to::pipe)
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        std::abort();
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        std::abort();
    }
    if (pid == 0) {
        dup2(err_pipe[1], 2);
        switch (where) {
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
            dup2(out_pipe[1], 1);
            break;
        }
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        // What the program does about a reader that has gone is its own
        // affair: it starts with the default action, whatever ours is.
        signal(SIGPIPE, SIG_DFL);
        // The alarm survives exec, so a program that hangs is ended.
        alarm(timeout_s);
        if (address_space > 0) {
            const rlimit cap{address_space, address_space};
            setrlimit(RLIMIT_AS, &cap);
        }
        execvp(file.c_str(), args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    program_result r{{}, {}, -1, 0};
    // A reader that has gone: the child's first write raises SIGPIPE.
    if (where == stdout_to::closed_pipe) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    const size_t chunk = where == stdout_to::slow_pipe ? 1 : 4096;
    bool out_open = out_pipe[0] >= 0;
    bool err_open = true;
    while (out_open || err_open) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            drain(out_pipe[0], r.out, out_open, chunk);
        }
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            drain(err_pipe[0], r.err, err_open, 4096);
        }
    }
    if (out_pipe[0] >= 0) {
        close(out_pipe[0]);
    }
    close(err_pipe[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

}  // namespace

program_result run_program(const std::string& file, const std::vector<std::string>& argv,
                           unsigned timeout_s)
{
    return run(file, argv, timeout_s, 0);
}

program_result run_program_capped(const std::string& file, const std::vector<std::string>& argv,
                                  size_t address_space)
{
    return run(file, argv, 30, address_space);
}

program_result run_target(const std::string& file, const std::vector<std::string>& argv,
                          unsigned timeout_s, stdout_to where)
{
    const char* emulator = std::getenv("KEYRESP_EMULATOR");
    const char* wrapper = std::getenv("KEYRESP_WRAPPER");
    if ((emulator == nullptr || *emulator == '\0') && wrapper != nullptr && *wrapper != '\0') {
        std::vector<std::string> wrapped;
        std::string word;
        for (const char* p = wrapper;; p++) {
            if (*p == ' ' || *p == '\0') {
                if (!word.empty()) {
                    wrapped.push_back(word);
                }
                word.clear();
                if (*p == '\0') {
                    break;
                }
            } else {
                word.push_back(*p);
            }
        }
        wrapped.push_back(file);
        if (!argv.empty()) {
            wrapped.insert(wrapped.end(), argv.begin() + 1, argv.end());
        }
        return run(wrapped[0], wrapped, timeout_s * 10, 0, where);
    }
    if (emulator == nullptr || *emulator == '\0') {
        return run(file, argv, timeout_s, 0, where);
    }
    std::vector<std::string> emulated{emulator, "-0", argv.empty() ? file : argv[0], file};
    if (!argv.empty()) {
        emulated.insert(emulated.end(), argv.begin() + 1, argv.end());
    }
    return run(emulator, emulated, timeout_s, 0, where);
}

std::string keyresp_path()
{
    const char* env = std::getenv("KEYRESP_BIN");
    return env != nullptr && *env != '\0' ? env : KEYRESP_DEFAULT_BIN;
}

std::string echo_of(const std::string& program, const std::vector<std::string>& words)
{
    std::string s = program + " ";
    for (const std::string& w : words) {
        s += w + " ";
    }
    return s;
}

program_result run_keyresp(const std::vector<std::string>& words, unsigned timeout_s, stdout_to where)
{
    std::vector<std::string> argv{keyresp_path()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_target(argv[0], argv, timeout_s, where);
}
