// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The command words that hand a request to a handler, in the order they are
// compared. Every handler takes the number of words after the command word
// and those words, and returns 0 or -1.
#pragma once

#include <array>

#include "responder/f1.h"
#include "responder/f2.h"
#include "signature/f3.h"

using command_handler = int (*)(int count, char* const* words);

struct command {
    const char* word;
    command_handler handler;
};

inline constexpr std::array COMMANDS{
    command{"f1", cmd_f1},
    command{"f2", cmd_f2},
    command{"f3", cmd_f3},
};
