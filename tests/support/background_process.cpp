// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/background_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <csignal>

// Starts a program by fork and exec and later stops it by signal. The child sets itself up in a
// fixed order, session, namespace, log, user, and exits with 125, 126 or 127 when the namespace,
// the user or the exec fails.
extern char** environ;

pid_t start_background(const std::vector<std::string>& argv, const std::string& log, bool as_postgres,
                       const std::vector<std::string>& env, const std::string& netns)
{
    const int ns = netns.empty() ? -1 : open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (!netns.empty() && ns < 0) {
        return -1;
    }
    const passwd* pg = as_postgres && geteuid() == 0 ? getpwnam("postgres") : nullptr;
    // Made before the fork: between fork and exec only what is safe there.
    std::vector<char*> environment;
    for (char** e = environ; *e != nullptr; e++) {
        environment.push_back(*e);
    }
    for (const std::string& e : env) {
        environment.push_back(const_cast<char*>(e.c_str()));
    }
    environment.push_back(nullptr);
    std::vector<char*> words;
    for (const std::string& w : argv) {
        words.push_back(const_cast<char*>(w.c_str()));
    }
    words.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) {
        if (ns >= 0) {
            close(ns);
        }
        return pid;
    }
    setsid();
    // Entered before the user is changed: only root may.
    if (ns >= 0 && setns(ns, CLONE_NEWNET) != 0) {
        _exit(125);
    }
    // Opened before the user changes, so the postgres user needs no right to create files there.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    // Groups go before the user: once setuid has given up root, the process may no longer change
    // them.
    if (pg != nullptr && (setgroups(0, nullptr) != 0 || setgid(pg->pw_gid) != 0 || setuid(pg->pw_uid) != 0)) {
        _exit(126);
    }
    execvpe(words[0], words.data(), environment.data());
    _exit(127);
}

void end_background(pid_t& pid, int signal)
{
    if (pid <= 0) {
        return;
    }
    kill(-pid, signal);
    // The group exists only once the child has run setsid; a signal sent before that reaches the
    // child through this call.
    kill(pid, signal);
    waitpid(pid, nullptr, 0);
    pid = 0;
}
