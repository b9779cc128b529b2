// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A server program the tests start and leave running: a session of its
// own (so that a group kill reaches what it starts), its output appended
// to a log file, as the postgres user when the tests run as root and it
// asks to.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// `env`: NAME=VALUE entries added to the environment it inherits;
// `netns`: the network namespace (a name `ip netns` made) it runs in, ""
// for this process's.
pid_t start_background(const std::vector<std::string>& argv, const std::string& log, bool as_postgres,
                       const std::vector<std::string>& env = {}, const std::string& netns = "");
// `signal` to its group and itself, then waits for it; `pid` becomes 0.
void end_background(pid_t& pid, int signal);
