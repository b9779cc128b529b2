// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What keyresp-admin prints: a line or two of text for people, or one JSON
// object for programs.
#pragma once

#include <ostream>

#include "admin/f1_check.h"
#include "admin/probe_checks.h"
#include "store/store.h"

void print_f1_check(std::ostream& out, const f1_check& c, bool json);
void print_probe_report(std::ostream& out, const probe_report& r, bool json);

// The fleet's: an issued challenge (text: "ID CHALLENGE [INDEX]", one line
// that a shell's read takes apart), a verdict, a unit's state.
void print_issued(std::ostream& out, const issued_challenge& c, bool json);
void print_check_outcome(std::ostream& out, const check_outcome& c, bool json);
void print_unit(std::ostream& out, const unit_status& u, bool json);

