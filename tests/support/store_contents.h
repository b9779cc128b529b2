// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Every row of every table of a fleet's store, in one text: what a test
// compares to say that a refused request wrote nothing.
#pragma once

#include <string>

std::string store_contents(const std::string& url);
