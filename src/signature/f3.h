// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// f3 SIGNATURE MESSAGE: checks a base64 RSA signature over the SHA-256
// digest of the message word with the built-in key. The one form that
// passes is PKCS#1 v1.5 block type 1 around the bare 32-byte digest.
#pragma once

// Prints "\nf3rsp:ok\n" or "\nf3rsp:failed\n" and returns 0. A signature
// text with a character outside the base64 alphabet prints nothing and
// returns 0. Fewer than two words: nothing printed, -1.
int cmd_f3(int count, char* const* words);
