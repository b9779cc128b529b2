// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// f1 KEYFILE CHALLENGE [INDEX [NONCE]]: answers a base64 challenge with the
// base64 of a record's record_id, the CRC-16 over a fresh nonce and the
// decoded challenge started from the record's crc_seed, and the nonce.
#pragma once

// Prints "\nf1rsp:<answer>\n" and returns 0, or prints "\nf1rsp:faild\n"
// and returns -1. Fewer than two words: nothing printed, -1.
int cmd_f1(int count, char* const* words);
