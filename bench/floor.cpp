// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The floor of what one request can cost: a process that starts and ends,
// built and linked exactly like keyresp.
//
// Built with KEYRESP_FLOOR_DEAD_TEXT=N, it also carries N bytes of text
// that never run: what the size of a program's text alone costs each time
// it is started.
#ifdef KEYRESP_FLOOR_DEAD_TEXT
#define KEYRESP_STRING(x) #x
#define KEYRESP_EXPAND(x) KEYRESP_STRING(x)
extern "C" const char keyresp_dead_text[];
asm(".pushsection .text.keyresp_dead_text,\"ax\",@progbits\n"
    ".globl keyresp_dead_text\n"
    "keyresp_dead_text:\n"
    ".space " KEYRESP_EXPAND(KEYRESP_FLOOR_DEAD_TEXT) "\n"
    ".popsection\n");
#endif

int main()
{
#ifdef KEYRESP_FLOOR_DEAD_TEXT
    // A reference, so that the linker keeps the section.
    asm volatile("" : : "r"(keyresp_dead_text));
#endif
    return 0;
}
