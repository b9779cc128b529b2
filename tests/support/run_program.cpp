// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/run_program.h"

#include <cstdlib>

#ifndef KEYRESP_DEFAULT_BIN
#define KEYRESP_DEFAULT_BIN "keyresp"
#endif

namespace {

// The runners in this file all end here. An `address_space` of 0 is what the callers without a cap
// pass.
program_result run(const std::string& file, const std::vector<std::string>& argv, unsigned timeout_s,
                   size_t address_space, stdout_to where = stdout_to::pipe)
{
    process_spec spec;
    spec.file = file;
    spec.argv = argv;
    spec.timeout_s = timeout_s;
    spec.address_space = address_space;
    spec.out = where;
    return run_process(spec);
}

}  // namespace

program_result run_program(const std::string& file, const std::vector<std::string>& argv,
                           unsigned timeout_s)
{
    return run(file, argv, timeout_s, 0);
}

program_result run_program_capped(const std::string& file, const std::vector<std::string>& argv,
                                  size_t address_space)
{
    return run(file, argv, 30, address_space);
}

program_result run_target(const std::string& file, const std::vector<std::string>& argv,
                          unsigned timeout_s, stdout_to where)
{
    const char* emulator = std::getenv("KEYRESP_EMULATOR");
    const char* wrapper = std::getenv("KEYRESP_WRAPPER");
    // The emulator wins when both variables are set, and an empty variable counts as unset.
    if ((emulator == nullptr || *emulator == '\0') && wrapper != nullptr && *wrapper != '\0') {
        std::vector<std::string> wrapped;
        std::string word;
        // The loop also visits the closing NUL, which ends the last word like a blank does. Empty
        // words are dropped, so blanks in a row or at either end add no argument.
        for (const char* p = wrapper;; p++) {
            if (*p == ' ' || *p == '\0') {
                if (!word.empty()) {
                    wrapped.push_back(word);
                }
                word.clear();
                if (*p == '\0') {
                    break;
                }
            } else {
                word.push_back(*p);
            }
        }
        // The file stands where argv[0] was, since the wrapper finds the program by this word:
        // "valgrind -q" with file /b/keyresp and argv {keyresp, x} runs valgrind -q /b/keyresp x.
        wrapped.push_back(file);
        if (!argv.empty()) {
            wrapped.insert(wrapped.end(), argv.begin() + 1, argv.end());
        }
        // A wrapper may slow the program a lot, so the limit is ten times as long: 30 seconds
        // become 300.
        return run(wrapped[0], wrapped, timeout_s * 10, 0, where);
    }
    if (emulator == nullptr || *emulator == '\0') {
        return run(file, argv, timeout_s, 0, where);
    }
    // The word after -0 is the argv[0] the program sees, and the file after it is what gets
    // loaded. An empty argv falls back to the file's path, and the check below keeps begin() + 1
    // within the vector.
    std::vector<std::string> emulated{emulator, "-0", argv.empty() ? file : argv[0], file};
    if (!argv.empty()) {
        emulated.insert(emulated.end(), argv.begin() + 1, argv.end());
    }
    return run(emulator, emulated, timeout_s, 0, where);
}

std::string keyresp_path()
{
    const char* env = std::getenv("KEYRESP_BIN");
    return env != nullptr && *env != '\0' ? env : KEYRESP_DEFAULT_BIN;
}

std::string echo_of(const std::string& program, const std::vector<std::string>& words)
{
    // The blank after the program is there even without words: keyresp with {a, b} gives "keyresp
    // a b ", and with none "keyresp ".
    std::string s = program + " ";
    for (const std::string& w : words) {
        s += w + " ";
    }
    return s;
}

program_result run_keyresp(const std::vector<std::string>& words, unsigned timeout_s, stdout_to where)
{
    std::vector<std::string> argv{keyresp_path()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_target(argv[0], argv, timeout_s, where);
}

// Goes through run_program, not run_target, so neither the emulator nor the wrapper applies to the
// admin program.
program_result run_admin(const std::vector<std::string>& words, unsigned timeout_s)
{
    std::vector<std::string> argv{KEYRESP_DEFAULT_ADMIN};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_program(argv[0], argv, timeout_s);
}

std::string without_line_end(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}
