// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Runs a program as a separate process with an exact argument vector and
// collects what it wrote and how it ended.
#pragma once

#include <string>
#include <vector>

#include "admin/process.h"

// How it ended and what it printed; the runner is keyresp-admin's.
using program_result = process_result;

// `argv` is the whole argument vector, argv[0] included, so a test can pass
// any program path text it likes. The child is killed after `timeout_s`,
// which only a hang reaches.
program_result run_program(const std::string& file, const std::vector<std::string>& argv,
                           unsigned timeout_s = 30);

// The same with the child's address space capped at `address_space` bytes.
program_result run_program_capped(const std::string& file, const std::vector<std::string>& argv,
                                  size_t address_space);

// Runs a program of the target: under $KEYRESP_EMULATOR (qemu-user, which
// sets argv[0] with -0) when that is set; else behind $KEYRESP_WRAPPER, a
// command and its words split at blanks (valgrind, say; argv[0] is then the
// file's path); else directly.
program_result run_target(const std::string& file, const std::vector<std::string>& argv,
                          unsigned timeout_s = 30, stdout_to where = stdout_to::pipe);

// The keyresp under test: $KEYRESP_BIN, else the one this build made.
std::string keyresp_path();

// What keyresp echoes for `program` run with `words`: each word followed by
// one blank, no line end.
std::string echo_of(const std::string& program, const std::vector<std::string>& words);

// keyresp with argv[0] = keyresp_path() and the given words behind it.
program_result run_keyresp(const std::vector<std::string>& words, unsigned timeout_s = 30,
                           stdout_to where = stdout_to::pipe);

// keyresp-admin of this build with `words` behind it.
program_result run_admin(const std::vector<std::string>& words, unsigned timeout_s = 30);

// `s` without the line ends at its end.
std::string without_line_end(std::string s);
