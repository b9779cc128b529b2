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

// A docs line's words as sh splits that line: at blanks, a "quoted" word
// whole, its quotes gone.
std::vector<std::string> shell_words(const std::string& line);

// The docs' fence line (keyresp-admin fence ... of the cluster's restore)
// as words for keyresp-admin, the store, changes files (the station's
// fleet.changes, verifier1.changes, verifier2.changes, all in `folder`)
// and time the test's.
std::vector<std::string> docs_fence_words(const std::string& line, const std::string& store_url,
                                          const std::string& folder, const std::string& since);
