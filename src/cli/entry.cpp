#include "cli/entry.h"

#include <cstdio>
#include <cstring>

#include "cli/commands.h"

void print_args(int count, char* const* words)
{
    for (int i = 0; i < count; i++) {
        printf("%s ", words[i]);
    }
}

int keyresp_main(int argc, char* const* argv)
{
    print_args(argc, argv);
    if (argc < 2) {
        return 0;
    }
    if (strcmp(argv[1], "-v") == 0) {
        printf("Version %s \r\n", KEYRESP_VERSION);
        return 0;
    }
    for (const command& c : COMMANDS) {
        if (strcmp(argv[1], c.word) == 0) {
            return c.handler(argc - 2, argv + 2);
        }
    }
    // An unknown word is not an error: the echo is the whole answer.
    return 0;
}
