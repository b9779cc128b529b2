// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The configuration blocks that the docs give operators, read by the tests
// that use them: what a reader copies is what the tests run. A block is
// claimed by the line above it, `<!-- tested: NAME ... -->`.
#pragma once

#include <string>
#include <vector>

// The body of the fenced block that `page` (relative to the source tree)
// claims as `name`. Aborts the test program when the page or the block is
// missing, or the name stands twice.
std::string doc_block(const std::string& page, const std::string& name);

// `text` with every `from` replaced by `to`; aborts the test program when
// `from` does not occur, so that a changed page cannot slip past a test.
std::string replaced(std::string text, const std::string& from, const std::string& to);
// The same where `from` need not occur: a map applied to many texts.
std::string replaced_all(std::string text, const std::string& from, const std::string& to);

// A block's lines, without their line ends.
std::vector<std::string> split_lines(const std::string& text);
