// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/background_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

// Forks, and in the child sets up session, log and user before exec; the parent gets the pid, or
// -1 if the fork failed, and a failed exec shows only as exit status 127.
pid_t start_background(const std::vector<std::string>& argv, const std::string& log, bool as_postgres)
{
    const passwd* pg = as_postgres && geteuid() == 0 ? getpwnam("postgres") : nullptr;
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    setsid();
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    // Groups go first and the user last, because after setuid the process may no longer change its
    // groups.
    if (pg != nullptr && (setgroups(0, nullptr) != 0 || setgid(pg->pw_gid) != 0 || setuid(pg->pw_uid) != 0)) {
        _exit(126);
    }
    std::vector<char*> words;
    for (const std::string& w : argv) {
        words.push_back(const_cast<char*>(w.c_str()));
    }
    words.push_back(nullptr);
    execvp(words[0], words.data());
    _exit(127);
}

void end_background(pid_t& pid, int signal)
{
    if (pid <= 0) {
        return;
    }
    // The group exists only once the child has run setsid, so the pid is signalled as well.
    kill(-pid, signal);
    kill(pid, signal);
    waitpid(pid, nullptr, 0);
    pid = 0;
}
