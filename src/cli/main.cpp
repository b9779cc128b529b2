#include "cli/entry.h"

int main(int argc, char** argv)
{
    return keyresp_main(argc, argv);
}
