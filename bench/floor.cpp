// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The floor of what one request can cost: a process that starts and ends,
// built and linked exactly like keyresp.
int main()
{
    return 0;
}
