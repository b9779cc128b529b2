// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/openssl_sign.h"

#include <cstdlib>
#include <cstdio>
#include <vector>

#include "support/run_program.h"

namespace {

// Runs the openssl command on files in a folder of its own for each call, and hands back the bytes
// it wrote. The public functions write their input, run one or two commands through this helper,
// and read the result before the folder goes. The helper puts the program's name first as argv[0]
// and aborts on a nonzero exit, so no caller sees a failed command's output.
void openssl(std::vector<std::string> args)
{
    args.insert(args.begin(), "openssl");
    const program_result r = run_program("/usr/bin/openssl", args);
    if (r.exit_code != 0) {
        std::fprintf(stderr, "openssl failed: %s\n", r.err.c_str());
        std::abort();
    }
}

}  // namespace

bytes openssl_sign_raw_digest(const std::string& private_key, const std::string& message)
{
    temp_dir dir;
    write_file(dir.file("msg"), bytes(message.begin(), message.end()));
    openssl({"dgst", "-sha256", "-binary", "-out", dir.file("dig"), dir.file("msg")});
    // Signing in a second command keeps the digest's algorithm out of the signature, which dgst
    // -sign would put in.
    openssl({"pkeyutl", "-sign", "-inkey", private_key, "-in", dir.file("dig"), "-out", dir.file("sig")});
    return read_file(dir.file("sig"));
}

bytes openssl_sha256(const std::string& message)
{
    temp_dir dir;
    write_file(dir.file("msg"), bytes(message.begin(), message.end()));
    openssl({"dgst", "-sha256", "-binary", "-out", dir.file("dig"), dir.file("msg")});
    return read_file(dir.file("dig"));
}

bytes openssl_sign_payload(const std::string& private_key, const bytes& payload)
{
    temp_dir dir;
    write_file(dir.file("payload"), payload);
    openssl({"pkeyutl", "-sign", "-inkey", private_key, "-in", dir.file("payload"), "-out", dir.file("sig")});
    return read_file(dir.file("sig"));
}

bytes openssl_sign_digest_info(const std::string& private_key, const std::string& message)
{
    temp_dir dir;
    write_file(dir.file("msg"), bytes(message.begin(), message.end()));
    // dgst hashes and signs in one go, so it takes the message itself.
    openssl({"dgst", "-sha256", "-sign", private_key, "-out", dir.file("sig"), dir.file("msg")});
    return read_file(dir.file("sig"));
}
