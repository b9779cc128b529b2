// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/softhsm_token.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/run_program.h"

// `dir_` is declared before the paths, so it is constructed first and its file() can be used in
// the initialisers.
softhsm_token::softhsm_token(const std::string& label)
    : label_(label), token_dir_(dir_.file("tokens")), pin_file_(dir_.file("token.pin"))
{
    mkdir(token_dir_.c_str(), 0700);
    const std::string conf = dir_.file("softhsm2.conf");
    // The unnamed stream closes at the end of the statement, so the configuration is complete on
    // disk before softhsm2-util reads it.
    std::ofstream(conf) << "directories.tokendir = " << token_dir_ << "\nobjectstore.backend = file\n"
                        << "log.level = ERROR\nslots.removable = false\n";
    // Must precede run_program, whose child finds the configuration through the environment. It
    // replaces an earlier value, so programs started later see the token made last.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    const program_result r = run_program("/usr/bin/softhsm2-util", {"softhsm2-util", "--init-token", "--free", "--label", label_,
                                                           "--so-pin", SOFTHSM_SO_PIN, "--pin", SOFTHSM_PIN});
    if (r.exit_code != 0) {
        throw std::runtime_error("softhsm2-util --init-token failed: " + r.out + r.err);
    }
    std::ofstream(pin_file_) << SOFTHSM_PIN << "\n";
    chmod(pin_file_.c_str(), 0600);
}

std::string softhsm_token::uri(const std::string& object) const
{
    return "pkcs11:token=" + label_ + ";object=" + object + "?module-path=" + SOFTHSM_MODULE +
           "&pin-source=file:" + pin_file_;
}
