// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Runs a program as a process of its own and collects what it printed and
// how it ended. The one process runner of the host side: the probe asks
// units through it, and the tests run keyresp through it.
//
// The process gets an empty standard input and a process group of its own,
// so that ending it ends whatever it started too (an emulator, a remote
// shell and its helpers). It is ended, group and all, when its time is up
// or when it prints more than it may: the caller's memory stays bounded
// whatever the program does.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Where the process's standard output goes.
enum class stdout_to {
    pipe,         // a pipe, read in full
    slow_pipe,    // a pipe whose reader takes one byte at a time
    closed_pipe,  // a pipe that has no reader: the first write raises SIGPIPE
    dev_full,     // /dev/full: every write fails with ENOSPC
    closed,       // descriptor 1 closed
};

struct process_spec {
    std::string file;               // the program, looked up in PATH when it has no slash
    std::vector<std::string> argv;  // the whole argument vector, argv[0] included
    unsigned timeout_s = 30;        // then the group is killed
    size_t output_limit = 0;        // bytes each of standard output and error may hold; 0: no limit
    stdout_to out = stdout_to::pipe;
    size_t address_space = 0;       // RLIMIT_AS of the process in bytes; 0: unchanged
};

struct process_result {
    std::string out;          // standard output, byte for byte (at most output_limit)
    std::string err;          // standard error (at most output_limit)
    int exit_code = -1;       // 0-255 on a normal exit, else -1
    int signal = 0;           // the signal that ended it, when it was not ended here
    bool timed_out = false;   // ended here: no end within timeout_s
    bool over_limit = false;  // ended here: it printed more than output_limit
    int start_error = 0;      // errno of an exec that failed; nothing ran
    long max_rss_kb = 0;      // its peak resident memory, as the kernel counted it
};

process_result run_process(const process_spec& spec);
