// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// How keyresp-admin ends: its exit codes. Input that cannot be used is
// reported with input_error (bytes/error.h); main prints the message and
// exits with ADMIN_INPUT_ERROR.
#pragma once

#include "bytes/error.h"

inline constexpr int ADMIN_OK = 0;
inline constexpr int ADMIN_CHECK_FAILED = 1;  // a check or a verification failed
inline constexpr int ADMIN_INPUT_ERROR = 2;   // usage, or input that cannot be used
