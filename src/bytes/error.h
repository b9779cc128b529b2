// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The host side's one way to report input it cannot use: a message that
// names the input and the reason. The program at the top prints it and
// ends with its input-error status; nothing has been written by then.
#pragma once

#include <string>

struct admin_error {
    std::string message;
};

[[noreturn]] inline void input_error(const std::string& message)
{
    throw admin_error{message};
}
