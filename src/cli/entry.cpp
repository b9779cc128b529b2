// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "cli/entry.h"

#include <cstring>

#include "cli/commands.h"
#include "cli/output.h"

void print_args(int count, char* const* words)
{
    for (int i = 0; i < count; i++) {
        out_text(words[i]);
        out_byte(' ');
    }
}

static int dispatch(int argc, char* const* argv)
{
    print_args(argc, argv);
    if (argc < 2) {
        return 0;
    }
    if (strcmp(argv[1], "-v") == 0) {
        out_text("Version " KEYRESP_VERSION " \r\n");
        return 0;
    }
    for (const command& c : COMMANDS) {
        if (strcmp(argv[1], c.word) == 0) {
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
