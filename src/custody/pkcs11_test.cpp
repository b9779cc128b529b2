// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// Tokens named by URIs that cannot be used: each refused with a message
// that says what to mend, on a real SoftHSM2 token.
#include "custody/pkcs11.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "custody/token_keyring.h"
#include "support/softhsm_token.h"

namespace {

std::string module_query()
{
    return std::string("module-path=") + SOFTHSM_MODULE;
}

// The message of what `open` threw, and whether it was the key's error
// (the token failed) rather than the operator's input.
struct refusal {
    std::string message;
    bool key = false;
};

template <typename F>
refusal refused(F open)
{
    try {
        open();
    } catch (const key_error& e) {
        return {e.message, true};
    } catch (const admin_error& e) {
        return {e.message, false};
    }
    return {"(nothing was refused)", false};
}

TEST(Pkcs11Token, RefusesWhatItCannotUse)
{
    const softhsm_token hsm;
    const std::string pin = "pin-source=file:" + hsm.pin_file();
    const std::string open_pin = hsm.file("open.pin");
    write_file(open_pin, {'1', '2'});
    chmod(open_pin.c_str(), 0644);
    const std::string shared_pin = hsm.file("shared.pin");
    write_file(shared_pin, {'1', '2'});
    chmod(shared_pin.c_str(), 0660);
    struct named {
        std::string uri;
        const char* says;
        bool key;
    };
    const named cases[] = {
        {"/etc/keyresp/fleet.key", "pkcs11: URI", false},
        {"pkcs11:token=keyresp;object=fleet;bogus=1?" + module_query() + "&" + pin, "not understood", false},
        {"pkcs11:token=keyresp;object=fleet?" + pin, "names no module", false},
        {"pkcs11:token=keyresp?" + module_query() + "&" + pin, "names no object", false},
        {"pkcs11:token=keyresp;object=fleet?" + module_query(), "no pin-source", false},
        {"pkcs11:token=keyresp;object=fleet?" + module_query() + "&pin-value=4711", "pin-source file", false},
        {"pkcs11:token=keyresp;object=fleet?" + module_query() + "&pin-source=env:PIN", "pin-source is a file", false},
        {"pkcs11:token=keyresp;object=fleet?" + module_query() + "&pin-source=file:" + open_pin, "others may read",
         false},
        {"pkcs11:token=keyresp;object=fleet?" + module_query() + "&pin-source=file:" + shared_pin,
         "its group may write the token's PIN", false},
        {"pkcs11:token=keyresp;object=fleet?" + module_query() + "&pin-source=file:" + hsm.file("none"), "none",
         false},
        {"pkcs11:token=keyresp;object=fleet?module-path=/nonexistent/module.so&" + pin, "cannot be loaded", false},
        {"pkcs11:token=other;object=fleet?" + module_query() + "&" + pin, "no token", false},
    };
    for (const named& c : cases) {
        const refusal r = refused([&] { pkcs11_token token(c.uri); });
        EXPECT_NE(r.message.find(c.says), std::string::npos) << c.uri << ": " << r.message;
        EXPECT_EQ(r.key, c.key) << c.uri << ": " << r.message;
    }
}

// The token is there but will not serve: a wrong PIN, a fleet that was
// never put in. Both fail as the key's errors, with what to do.
TEST(Pkcs11Token, AWrongPinOrAMissingFleetIsTheKeysError)
{
    const softhsm_token hsm;
    const std::string wrong_pin = hsm.file("wrong.pin");
    write_file(wrong_pin, {'0', '0', '0', '0', '\n'});
    chmod(wrong_pin.c_str(), 0600);
    const pkcs11_token wrong("pkcs11:token=keyresp;object=fleet?" + module_query() + "&pin-source=file:" + wrong_pin);
    const refusal pin = refused([&] { wrong.open_session(false); });
    EXPECT_TRUE(pin.key);
    EXPECT_NE(pin.message.find("refused the PIN"), std::string::npos) << pin.message;

    const pkcs11_token empty(hsm.uri());
    const refusal missing = refused([&] { token_keyring(empty); });
    EXPECT_TRUE(missing.key);
    EXPECT_NE(missing.message.find("no record_id key"), std::string::npos) << missing.message;
    EXPECT_NE(missing.message.find("fleet-key --pkcs11"), std::string::npos) << missing.message;
}

// Calls are counted: what a check costs in a token is measured in them.
TEST(Pkcs11Token, CountsItsCalls)
{
    const softhsm_token hsm;
    const pkcs11_token token(hsm.uri());
    const uint64_t before = pkcs11_token::calls();
    {
        const auto s = token.open_session(false);
    }
    EXPECT_EQ(pkcs11_token::calls() - before, 3u);  // open, login, close
}

// A session for use changes nothing in the token: read-only, as the
// verifier's are; only the key ceremony asks for one that writes.
TEST(Pkcs11Token, OnlyTheCeremonysSessionsWrite)
{
    const softhsm_token hsm;
    const pkcs11_token token(hsm.uri());
    for (const bool writes : {false, true}) {
        const auto s = token.open_session(writes);
        CK_SESSION_INFO info{};
        ASSERT_EQ(s->functions().C_GetSessionInfo(s->handle(), &info), CKR_OK);
        EXPECT_EQ((info.flags & CKF_RW_SESSION) != 0, writes);
    }
}

}  // namespace
