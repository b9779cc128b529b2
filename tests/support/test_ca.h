// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A certificate authority of a test's own, made by the openssl command in
// a folder: certificates for a server on 127.0.0.1 and for clients, with
// the dates a test asks for, revoked into a CRL.
#pragma once

#include <string>

struct issued_certificate {
    std::string cert;  // PEM files
    std::string key;
    std::string serial;  // as openssl prints it (hex)
};

class test_ca {
public:
    // The CA's key and self-signed certificate, CN `name`, in `folder`
    // (made); a failing openssl is a test failure and an abort.
    test_ca(const std::string& folder, const std::string& name);

    const std::string& cert() const { return cert_; }

    // A certificate for `name`: a server's (127.0.0.1 and localhost, an
    // RSA key, so that a client may offer RSA key exchange) or a client's.
    // `start` and `end` as openssl's YYYYMMDDHHMMSSZ; "" for now and 30
    // days on.
    issued_certificate issue(const std::string& name, bool server, const std::string& start = "",
                             const std::string& end = "");
    void revoke(const issued_certificate& c);
    // A CRL of every certificate revoked so far, written to `path`.
    void write_crl(const std::string& path);

private:
    std::string folder_;
    std::string cert_;
    int issued_ = 0;
};
