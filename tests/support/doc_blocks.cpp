// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/doc_blocks.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

// Cuts named blocks out of documentation pages and fits their text to a test's own paths and
// values. doc_block gives the raw body, and the other functions replace text in it or split it
// into lines and words. Where the page is not as expected, the process ends here with a message,
// so callers handle no error value.
[[noreturn]] void give_up(const std::string& why)
{
    std::cerr << "doc_block: " << why << "\n";
    std::abort();
}

}  // namespace

std::string doc_block(const std::string& page, const std::string& name)
{
    const std::string path = std::string(KEYRESP_SOURCE_DIR) + "/" + page;
    std::ifstream in(path);
    if (!in) {
        give_up("cannot read " + path);
    }
    // The space after the name keeps "store" from claiming a block named "store-replica".
    const std::string claim = "<!-- tested: " + name + " ";
    std::string line;
    std::string body;
    int found = 0;
    bool want = false;
    bool inside = false;
    while (std::getline(in, line)) {
        if (inside) {
            if (line.rfind("```", 0) == 0) {
                inside = false;
                continue;
            }
            body += line + "\n";
            continue;
        }
        if (want && line.rfind("```", 0) == 0) {
            inside = true;
            // Counted at the opening fence. Two blocks under one name would run together in body,
            // but the count of 2 then aborts.
            found++;
        }
        // Set anew by each line outside a wanted block, so the fence must follow its claim
        // directly; a blank line between them drops the claim.
        want = line.rfind(claim, 0) == 0;
    }
    if (found != 1) {
        give_up(page + " claims " + std::to_string(found) + " blocks as \"" + name + "\", not one");
    }
    return body;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    if (text.find(from) == std::string::npos) {
        give_up("\"" + from + "\" is not in the block:\n" + text);
    }
    return replaced_all(std::move(text), from, to);
}

std::string replaced_all(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on after the inserted text, so replacing "a" with "aa" ends. `from` must not
    // be empty, as it would match everywhere without end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> shell_words(const std::string& line)
{
    std::vector<std::string> out;
    std::string word;
    bool quoted = false;
    // Tells an empty quoted word from no word: `a "" b` gives three words, while two blanks in a
    // row add none.
    bool any = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) {
                out.push_back(word);
            }
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) {
        out.push_back(word);
    }
    return out;
}

std::vector<std::string> docs_fence_words(const std::string& line, const std::string& store_url,
                                          const std::string& folder, const std::string& since)
{
    std::vector<std::string> words = shell_words(line);
    if (words.size() < 2 || words[0] != "keyresp-admin" || words[1] != "fence") {
        give_up("not the docs' fence line: " + line);
    }
    // Drops the program's name, leaving "fence" first. Words that match none of the cases below
    // pass through unchanged.
    words.erase(words.begin());
    for (std::string& w : words) {
        if (w.rfind("postgresql://", 0) == 0) {
            w = store_url;
        } else if (w == "/var/lib/keyresp-admin/fleet.changes") {
            w = folder + "/fleet.changes";
        } else if (w == "verifier1.changes" || w == "verifier2.changes") {
            w = folder + "/" + w;
        } else if (w == "2027-01-03T12:00:00Z") {
            w = since;
        }
    }
    return words;
}
