// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Captures what the code under test writes to standard output, in-process.
#pragma once

#include <string>

class stdout_capture {
public:
    stdout_capture();
    ~stdout_capture();
    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;

    // Stops capturing and returns everything written since construction.
    std::string finish();

private:
    int saved_ = -1;
    int file_ = -1;
};
