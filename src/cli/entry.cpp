// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "cli/entry.h"

#include "cli/commands.h"
#include "output/output.h"

void print_args(int count, char* const* words)
{
    for (int i = 0; i < count; i++) {
        out_word(words[i]);
    }
}

// An exact, case-sensitive match of the whole word. The command words are
// two characters long, so a loop here is cheaper than a call to strcmp.
static bool same_word(const char* word, const char* command)
{
    for (; *command != '\0'; word++, command++) {
        if (*word != *command) {
            return false;
        }
    }
    return *word == '\0';
}

static int dispatch(int argc, char* const* argv)
{
    print_args(argc, argv);
    if (argc < 2) {
        return 0;
    }
    if (same_word(argv[1], "-v")) {
        out_text("Version " KEYRESP_VERSION " \r\n");
        return 0;
    }
    for (const command& c : COMMANDS) {
        if (same_word(argv[1], c.word)) {
            // Checked before a handler opens anything: a key file opened
            // now would take descriptor 1, and the answer would be written
            // into it. Runs that open nothing learn it from their write.
            if (!output_is_open()) {
                return -1;
            }
            return c.handler(argc - 2, argv + 2);
        }
    }
    // An unknown word is not an error: the echo is the whole answer.
    return 0;
}

int keyresp_main(int argc, char* const* argv)
{
    const int status = dispatch(argc, argv);
    // An answer that did not reach the caller is no handled request.
    if (out_flush() != 0) {
        return -1;
    }
    return status;
}
