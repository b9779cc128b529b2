// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A keyresp that gets one thing wrong, for the probe's tests. It runs the
// real keyresp and spoils its answer in one way:
//
//   probe_standin MODE KEYRESP WORDS...
//
//   crc         f1 answers carry a CRC with one bit changed
//   position    f2 reads the record after the one asked for
//   echo-blank  the blank behind the last echoed word is missing
//   nonce       f1 answers all carry the same nonce
//   f3-accepts  f3 says ok to anything
//   hang        f2 never answers
//   exit255     every request ends with exit status 255
#include <string>
#include <unistd.h>
#include <vector>

#include "codec/formats.h"
#include "support/model.h"
#include "support/run_program.h"

namespace {

void emit(const std::string& out)
{
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = write(1, out.data() + done, out.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        return 2;
    }
    const std::string mode = argv[1];
    const std::string keyresp = argv[2];
    std::vector<std::string> words(argv + 3, argv + argc);
    const std::string command = words.empty() ? "" : words[0];

    if (mode == "hang" && command == "f2") {
        for (;;) {
            pause();
        }
    }
    if (mode == "position" && command == "f2" && words.size() >= 3) {
        words[2] = std::to_string(std::stoll(words[2]) + 1);
    }
    if (mode == "nonce" && command == "f1") {
        if (words.size() < 4) {
            words.push_back("-1");
        }
        words.resize(4);
        words.push_back("AAECAwQFBgcICQoL");
    }

    std::vector<std::string> argv_keyresp{keyresp};
    argv_keyresp.insert(argv_keyresp.end(), words.begin(), words.end());
    const program_result r = run_program(keyresp, argv_keyresp);
    std::string out = r.out;

    if (mode == "crc" && command == "f1") {
        const size_t at = out.rfind("\nf1rsp:");
        if (at != std::string::npos) {
            auto answer = model_base64_decode(out.substr(at + 7, 32));
            if (answer && answer->size() == F1_ANSWER_SIZE) {
                (*answer)[F1_ANSWER_CRC_OFFSET + 1] ^= 0x01;
                out = out.substr(0, at + 7) + model_base64_encode(*answer) + "\n";
            }
        }
    }
    if (mode == "echo-blank") {
        const size_t at = out.find(command == "-v" ? " Version " : " \n");
        if (at != std::string::npos) {
            out.erase(at, 1);
        }
    }
    if (mode == "f3-accepts" && command == "f3") {
        const size_t at = out.rfind("\nf3rsp:");
        out = (at == std::string::npos ? out : out.substr(0, at)) + "\nf3rsp:ok\n";
        emit(out);
        return 0;
    }
    emit(out);
    if (mode == "exit255") {
        return 255;
    }
    return r.exit_code < 0 ? 1 : r.exit_code;
}
