// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// A PKCS#11 token named by an RFC 7512 URI, and sessions with it:
//
//   pkcs11:token=keyresp;object=fleet?module-path=/usr/lib/softhsm/libsofthsm2.so&pin-source=file:/etc/keyresp/pin
//
// The URI's module (module-path, or module-name for one p11-kit knows) is
// loaded when a token is first named, never before, so that a fleet kept in
// a file never loads one. Its `object` is the label of the fleet's objects
// in the token. The PIN is read from the pin-source file; a PIN in the URI
// itself (pin-value) is refused, since a URI is seen on command lines and
// in process lists.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bytes/secret.h"

class pkcs11_session;

class pkcs11_token {
public:
    // input_error for a URI that cannot be used (not pkcs11:, no module, no
    // object, a pin-value, no token or several matching, a PIN file others
    // may read); key_error when the module itself fails.
    explicit pkcs11_token(const std::string& uri);
    ~pkcs11_token();
    pkcs11_token(const pkcs11_token&) = delete;
    pkcs11_token& operator=(const pkcs11_token&) = delete;

    // The label that the fleet's objects carry (the URI's object).
    const std::string& label() const { return label_; }
    // The token and the label, for messages.
    const std::string& name() const { return name_; }

    // A new session, logged in. key_error when the token refuses (a wrong
    // PIN among others) or is gone.
    std::unique_ptr<pkcs11_session> open_session(bool read_write) const;

    // Calls this process made into any module: what a check costs in a
    // token is counted in them (bench/, /metrics).
    static uint64_t calls();

private:
    struct module;
    std::shared_ptr<module> module_;
    CK_SLOT_ID slot_ = 0;
    secret_bytes pin_;
    std::string label_;
    std::string name_;
};

// One session: one thread's at a time. Closed when destroyed; the module
// stays loaded while a session of it lives, its token object gone or not.
class pkcs11_session {
public:
    pkcs11_session(std::shared_ptr<void> module, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, std::string token);
    ~pkcs11_session();
    pkcs11_session(const pkcs11_session&) = delete;
    pkcs11_session& operator=(const pkcs11_session&) = delete;

    CK_FUNCTION_LIST& functions() const { return *f_; }
    CK_SESSION_HANDLE handle() const { return h_; }
    // Counts one call into the module and hands back its result.
    CK_RV counted(CK_RV rv) const;
    // key_error naming the function, the token and the module's reason
    // unless `rv` is CKR_OK.
    void check(const char* function, CK_RV rv) const;

    // The handles of the objects that match `match` (at most two are
    // looked for: the caller wants one).
    std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> match) const;

private:
    std::shared_ptr<void> module_;
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE h_;
    std::string token_;
};

// An attribute that points at `value`, which must outlive its use.
template <typename T>
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, T& value)
{
    return {type, &value, sizeof value};
}
CK_ATTRIBUTE attribute_bytes(CK_ATTRIBUTE_TYPE type, const void* data, size_t size);
