// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "cli/entry.h"

int main(int argc, char** argv)
{
    return keyresp_main(argc, argv);
}
