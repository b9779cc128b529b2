// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/capture_stdout.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Points descriptor 1 at an unlinked temporary file, which lives on through its open descriptor,
// until finish() restores the saved one and reads the file back.
stdout_capture::stdout_capture()
{
    std::fflush(stdout);
    char name[] = "/tmp/keyresp-stdout-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) {
        std::abort();
    }
    unlink(name);
    saved_ = dup(1);
    dup2(file_, 1);
}

stdout_capture::~stdout_capture()
{
    finish();
}

std::string stdout_capture::finish()
{
    std::string out;
    if (saved_ < 0) {
        return out;
    }
    // Text still in the stdio buffer must reach the file before descriptor 1 is switched back.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(file_);
    file_ = -1;
    return out;
}
