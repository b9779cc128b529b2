// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// f2 KEYFILE [INDEX]: reads out one whole record, crc_seed included, as
// base64.
#pragma once

// Prints "\nf2rsp:<16 characters>\n" and returns 0, or prints
// "\nf2rsp:faild\n" and returns -1. No words: nothing printed, -1.
int cmd_f2(int count, char* const* words);
