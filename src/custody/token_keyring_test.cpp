// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The fleet's keys in a real SoftHSM2 token: what the token computes is
// what the fleet key file gives, the keys never leave it, and a token that
// fails is an error, never an answer.
#include "custody/token_keyring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "custody/fleet_source.h"
#include "fleet/fleet.h"
#include "support/softhsm_token.h"

namespace {

const byte_string KEY = [] {
    byte_string k(FLEET_KEY_SIZE);
    for (size_t i = 0; i < k.size(); i++) {
        k[i] = static_cast<uint8_t>(7 * i + 3);
    }
    return k;
}();

class TokenKeyring : public ::testing::Test {
protected:
    softhsm_token hsm;
    std::unique_ptr<pkcs11_token> token = std::make_unique<pkcs11_token>(hsm.uri());

    void SetUp() override { put_fleet_keys(*token, KEY); }
};

// Records, seeds and sealed seeds agree with the fleet key file's, both
// ways, for units and indexes across their ranges.
TEST_F(TokenKeyring, ComputesWhatTheFleetKeyFileGives)
{
    const fleet file(KEY);
    const fleet in_token(token_keyring(*token));
    EXPECT_EQ(in_token.key_id(), file.key_id());
    const record_place places[] = {{0, 0}, {1, 2}, {12345, 419'429}, {UNIT_NUMBER_LIMIT - 1, RECORD_INDEX_LIMIT - 1}};
    for (const record_place p : places) {
        const uint64_t id = file.record_id(p);
        EXPECT_EQ(in_token.record_id(p), id) << p.unit;
        EXPECT_EQ(in_token.locate(id), p) << p.unit;
        EXPECT_EQ(in_token.crc_seed(id), file.crc_seed(id)) << p.unit;
        const byte_string nonce = random_bytes(SEAL_NONCE_SIZE);
        EXPECT_EQ(in_token.seal_seed(id, p, 0x1234, nonce), file.seal_seed(id, p, 0x1234, nonce));
        EXPECT_EQ(in_token.open_seed(id, p, file.seal_seed(id, p, 0xfeed, nonce)), 0xfeed);
        EXPECT_EQ(file.open_seed(id, p, in_token.seal_seed(id, p, 0xcafe, nonce)), 0xcafe);
    }
    EXPECT_EQ(in_token.key_file(77, 1024), file.key_file(77, 1024));
}

// A sealed seed changed, or moved to another record, does not open: the
// record's fault, answered as such, not the token's.
TEST_F(TokenKeyring, ASealThatDoesNotMatchIsNoSeedAndNoError)
{
    const fleet in_token(token_keyring(*token));
    const record_place p{5, 6};
    const uint64_t id = in_token.record_id(p);
    const byte_string sealed = in_token.seal_seed(id, p, 0x4242, random_bytes(SEAL_NONCE_SIZE));
    byte_string changed = sealed;
    changed.back() ^= 1;
    EXPECT_EQ(in_token.open_seed(id, p, changed), std::nullopt);
    EXPECT_EQ(in_token.open_seed(id, {5, 7}, sealed), std::nullopt);
    EXPECT_EQ(in_token.open_seed(id + 1, p, sealed), std::nullopt);
    EXPECT_EQ(in_token.open_seed(id, p, byte_string(3)), std::nullopt);
    EXPECT_EQ(in_token.open_seed(id, p, sealed), 0x4242);  // the session still works
}

// The token hands out no key: each is sensitive, never extractable, for
// its one purpose only.
TEST_F(TokenKeyring, KeysStayInTheTokenAndServeOnePurpose)
{
    const auto s = token->open_session(false);
    const std::string label = token->label();
    struct expected {
        const char* id;
        CK_BBOOL encrypt, decrypt, sign;
    };
    const expected keys[] = {{"record_id ff1", 1, 0, 0}, {"crc_seed hmac", 0, 0, 1}, {"seal aes-gcm", 1, 1, 0}};
    for (const expected& k : keys) {
        const std::string id = k.id;
        const auto found = s->find({attribute_bytes(CKA_LABEL, label.data(), label.size()),
                                    attribute_bytes(CKA_ID, id.data(), id.size())});
        ASSERT_EQ(found.size(), 1u) << id;
        uint8_t value[64];
        CK_ATTRIBUTE read = attribute_bytes(CKA_VALUE, value, sizeof value);
        EXPECT_EQ(s->functions().C_GetAttributeValue(s->handle(), found[0], &read, 1), CKR_ATTRIBUTE_SENSITIVE) << id;
        CK_BBOOL sensitive = 0, extractable = 1, encrypt = 0, decrypt = 0, sign = 0, wrap = 1, derive = 1;
        CK_ATTRIBUTE flags[] = {attribute(CKA_SENSITIVE, sensitive), attribute(CKA_EXTRACTABLE, extractable),
                                attribute(CKA_ENCRYPT, encrypt),     attribute(CKA_DECRYPT, decrypt),
                                attribute(CKA_SIGN, sign),           attribute(CKA_WRAP, wrap),
                                attribute(CKA_DERIVE, derive)};
        ASSERT_EQ(s->functions().C_GetAttributeValue(s->handle(), found[0], flags, std::size(flags)), CKR_OK) << id;
        EXPECT_EQ(sensitive, CK_TRUE) << id;
        EXPECT_EQ(extractable, CK_FALSE) << id;
        EXPECT_EQ(encrypt, k.encrypt) << id;
        EXPECT_EQ(decrypt, k.decrypt) << id;
        EXPECT_EQ(sign, k.sign) << id;
        EXPECT_EQ(wrap, CK_FALSE) << id;
        EXPECT_EQ(derive, CK_FALSE) << id;
    }
}

// One fleet a label: a second ceremony under it is refused and changes
// nothing; another label holds another fleet beside it.
TEST_F(TokenKeyring, ALabelHoldsOneFleet)
{
    byte_string other = KEY;
    other[0] ^= 1;
    EXPECT_THROW(put_fleet_keys(*token, other), admin_error);
    EXPECT_EQ(fleet(token_keyring(*token)).key_id(), fleet(KEY).key_id());

    const pkcs11_token second(hsm.uri("second"));
    put_fleet_keys(second, other);
    EXPECT_EQ(fleet(token_keyring(second)).key_id(), fleet(other).key_id());
    EXPECT_EQ(fleet(token_keyring(*token)).key_id(), fleet(KEY).key_id());
}

// A session the token closed fails the next computation with key_error,
// never a wrong record; a keyring opened after it works.
TEST_F(TokenKeyring, AClosedSessionIsAnErrorAndANewOneWorks)
{
    const fleet in_token(token_keyring(*token));
    const uint64_t id = in_token.record_id({9, 9});
    const byte_string sealed = in_token.seal_seed(id, {9, 9}, 1, random_bytes(SEAL_NONCE_SIZE));
    {
        const auto s = token->open_session(false);
        CK_SESSION_INFO info{};
        ASSERT_EQ(s->functions().C_GetSessionInfo(s->handle(), &info), CKR_OK);
        ASSERT_EQ(s->functions().C_CloseAllSessions(info.slotID), CKR_OK);
    }
    EXPECT_THROW(in_token.record_id({9, 9}), key_error);
    EXPECT_THROW(in_token.crc_seed(id), key_error);
    EXPECT_THROW(in_token.seal_seed(id, {9, 9}, 1, random_bytes(SEAL_NONCE_SIZE)), key_error);
    EXPECT_THROW(in_token.open_seed(id, {9, 9}, sealed), key_error);
    EXPECT_EQ(fleet(token_keyring(*token)).record_id({9, 9}), id);
}

// A fleet_source named by a URI computes in the token; by a path, from
// the file; both give the same records.
TEST_F(TokenKeyring, ASourceIsAFileOrAToken)
{
    const std::string path = hsm.file("fleet.key");
    write_file(path, bytes(KEY.begin(), KEY.end()));
    chmod(path.c_str(), 0600);
    const fleet_source from_token(hsm.uri());
    const fleet_source from_file(path);
    EXPECT_TRUE(from_token.in_token());
    EXPECT_FALSE(from_file.in_token());
    EXPECT_EQ(from_token.open().record_id({3, 4}), from_file.open().record_id({3, 4}));
    EXPECT_TRUE(names_token("pkcs11:token=x"));
    EXPECT_FALSE(names_token("./pkcs11:token=x"));
}

}  // namespace

namespace {

// A second key under the fleet's label and id (put there by the token's own
// tools, say) is refused, never one of the two taken at random.
TEST_F(TokenKeyring, TwoKeysUnderOneNameAreRefused)
{
    const auto s = token->open_session(true);
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    const std::string id = "seal aes-gcm";
    const byte_string value = random_bytes(32);
    std::vector<CK_ATTRIBUTE> a{
        {CKA_CLASS, &secret, sizeof secret},
        {CKA_KEY_TYPE, &aes, sizeof aes},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, const_cast<char*>(token->label().data()), token->label().size()},
        {CKA_ID, const_cast<char*>(id.data()), id.size()},
        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
    };
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(s->functions().C_CreateObject(s->handle(), a.data(), a.size(), &made), CKR_OK);
    try {
        const fleet keys(token_keyring(*token));
        ADD_FAILURE() << "two seal keys were taken";
    } catch (const key_error& e) {
        EXPECT_NE(e.message.find("more than one seal key"), std::string::npos) << e.message;
    }
}

}  // namespace

namespace {

// A tag that does not match is the record's; anything else the token's,
// whatever else it is. A general error is asked about, nothing else.
TEST(SealMismatch, TheRecordsFaultOnlyForATagThatDoesNotMatch)
{
    const struct {
        CK_RV rv;
        bool own_opens;
        bool mismatch;
        bool asked;
    } rows[] = {
        {CKR_ENCRYPTED_DATA_INVALID, false, true, false},
        {CKR_ENCRYPTED_DATA_LEN_RANGE, false, true, false},
        {CKR_GENERAL_ERROR, true, true, true},
        {CKR_GENERAL_ERROR, false, false, true},
        {CKR_SESSION_HANDLE_INVALID, true, false, false},
        {CKR_DEVICE_REMOVED, true, false, false},
        {CKR_DEVICE_ERROR, true, false, false},
        {CKR_KEY_HANDLE_INVALID, true, false, false},
        {CKR_OPERATION_NOT_INITIALIZED, true, false, false},
        {CKR_BUFFER_TOO_SMALL, true, false, false},
    };
    for (const auto& r : rows) {
        bool asked = false;
        EXPECT_EQ(seal_mismatch(r.rv, [&] {
                      asked = true;
                      return r.own_opens;
                  }),
                  r.mismatch)
            << std::hex << r.rv;
        EXPECT_EQ(asked, r.asked) << std::hex << r.rv;
    }
}

}  // namespace
