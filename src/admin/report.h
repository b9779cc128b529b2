// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What keyresp-admin prints for a checked f1 answer and for a probe: a line
// or two of text for people, or one JSON object for programs.
#pragma once

#include <ostream>

#include "admin/f1_check.h"
#include "admin/probe_checks.h"

void print_f1_check(std::ostream& out, const f1_check& c, bool json);
void print_probe_report(std::ostream& out, const probe_report& r, bool json);
