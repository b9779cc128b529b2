// The command words that hand a request to a handler, in the order they are
// compared. Every handler takes the number of words after the command word
// and those words, and returns 0 or -1.
#pragma once

#include <array>

using command_handler = int (*)(int count, char* const* words);

struct command {
    const char* word;
    command_handler handler;
};

inline constexpr std::array<command, 0> COMMANDS{};
