// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
/* libstdc++'s configuration headers, made for glibc, test the glibc version
 * with this macro, which musl does not have. No glibc is ever present, so
 * every such test is false. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
