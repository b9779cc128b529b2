// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// How keyresp-admin ends: its exit codes, and the one way a unit reports
// input it cannot use.
#pragma once

#include <string>

inline constexpr int ADMIN_OK = 0;
inline constexpr int ADMIN_CHECK_FAILED = 1;  // a check or a verification failed
inline constexpr int ADMIN_INPUT_ERROR = 2;   // usage, or input that cannot be used

// Input that cannot be used: the message names the file and the reason.
// main prints it and exits with ADMIN_INPUT_ERROR; nothing is written.
struct admin_error {
    std::string message;
};

[[noreturn]] inline void input_error(const std::string& message)
{
    throw admin_error{message};
}
