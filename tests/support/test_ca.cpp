// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/test_ca.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/run_program.h"

namespace {

// Each openssl call of the class goes through here. A non-zero exit code prints the command's
// error output and aborts the whole test program, so callers check nothing and can count on the
// files an earlier step wrote.
std::string openssl(std::vector<std::string> args)
{
    // The argument vector is passed whole, argv[0] included; after this, args.at(1) is the
    // subcommand, such as "req", that the failure message names.
    args.insert(args.begin(), "openssl");
    const program_result r = run_program("/usr/bin/openssl", args, 120);
    if (r.exit_code != 0) {
        std::fprintf(stderr, "openssl %s failed: %s\n", args.at(1).c_str(), r.err.c_str());
        std::abort();
    }
    return r.out;
}

}  // namespace

test_ca::test_ca(const std::string& folder, const std::string& name) : folder_(folder), cert_(folder + "/ca.crt")
{
    std::filesystem::create_directories(folder_ + "/issued");
    // openssl ca wants its database file to exist, even when empty; opening the stream creates it.
    std::ofstream(folder_ + "/index.txt").flush();
    // The next serial in hex, which openssl advances: the first certificate gets 1000, the second
    // 1001.
    std::ofstream(folder_ + "/serial") << "1000\n";
    std::ofstream(folder_ + "/crlnumber") << "1000\n";
    // $dir is expanded by openssl, and issue() picks [server] or [client] by name. Without
    // unique_subject = no, a second valid certificate for the same name would be refused. The
    // temporary stream closes at the end of the statement, so the file is complete before openssl
    // reads it.
    std::ofstream(folder_ + "/ca.cnf") << "[ca]\ndefault_ca = test\n"
                                          "[test]\n"
                                          "dir = "
                                       << folder_
                                       << "\n"
                                          "database = $dir/index.txt\n"
                                          "new_certs_dir = $dir/issued\n"
                                          "certificate = $dir/ca.crt\n"
                                          "private_key = $dir/ca.key\n"
                                          "serial = $dir/serial\n"
                                          "crlnumber = $dir/crlnumber\n"
                                          "default_md = sha256\n"
                                          "default_days = 30\n"
                                          "default_crl_days = 30\n"
                                          "policy = any\n"
                                          "unique_subject = no\n"
                                          "[any]\ncommonName = supplied\n"
                                          "[server]\n"
                                          "basicConstraints = CA:FALSE\n"
                                          "keyUsage = digitalSignature, keyEncipherment\n"
                                          "extendedKeyUsage = serverAuth\n"
                                          "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
                                          "crlDistributionPoints = URI:http://127.0.0.1/keyresp-test-ca.crl\n"
                                          "[client]\n"
                                          "basicConstraints = CA:FALSE\n"
                                          "keyUsage = digitalSignature\n"
                                          "extendedKeyUsage = clientAuth\n";
    // Key and certificate go where ca.cnf looks for them. -nodes leaves the key unencrypted, so
    // that no later call asks for a passphrase; cRLSign is there for write_crl().
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             folder_ + "/ca.key", "-out", cert_, "-days", "30", "-subj", "/CN=" + name, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

issued_certificate test_ca::issue(const std::string& name, bool server, const std::string& start,
                                  const std::string& end)
{
    // Files are named by a count, 1.crt, 1.key and 1.csr first, so two certificates for one name
    // do not overwrite each other.
    const std::string base = folder_ + "/" + std::to_string(++issued_);
    issued_certificate c{base + ".crt", base + ".key", ""};
    if (server) {
        openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.key, "-out", base + ".csr", "-subj",
                 "/CN=" + name});
    } else {
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", c.key, "-out",
                 base + ".csr", "-subj", "/CN=" + name});
    }
    // -batch answers the signing questions that would otherwise wait for input. The extensions
    // come from the CA's configuration, chosen by `server`, not from the request.
    std::vector<std::string> words{"ca",         "-batch", "-notext",   "-config", folder_ + "/ca.cnf",
                                   "-extensions", server ? "server" : "client", "-in", base + ".csr", "-out",
                                   c.cert};
    // Each date is passed only when given; otherwise openssl starts at now and ends by
    // default_days.
    if (!start.empty()) {
        words.insert(words.end(), {"-startdate", start});
    }
    if (!end.empty()) {
        words.insert(words.end(), {"-enddate", end});
    }
    openssl(words);
    c.serial = without_line_end(openssl({"x509", "-in", c.cert, "-noout", "-serial"}));
    // "serial=1000" becomes "1000".
    c.serial = c.serial.substr(c.serial.find('=') + 1);
    return c;
}

void test_ca::revoke(const issued_certificate& c)
{
    // Only marks the certificate in index.txt; a CRL written earlier does not change, so
    // write_crl() has to follow.
    openssl({"ca", "-config", folder_ + "/ca.cnf", "-revoke", c.cert});
}

void test_ca::write_crl(const std::string& path)
{
    openssl({"ca", "-config", folder_ + "/ca.cnf", "-gencrl", "-out", path});
}
