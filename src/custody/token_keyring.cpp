// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "custody/token_keyring.h"

#include <functional>

#include <string>
#include <vector>

#include "fleet/keys.h"

namespace {

// Does the fleet's cryptography inside a PKCS#11 token, and puts the keys there in the first
// place. The ceremony derives the keys, creates them as token objects under the token's label, and
// removes what it created if a step fails. A keyring later opens its own read-only session, finds
// the same objects by label and id, and keeps only their handles. Each computation then runs as an
// init call followed by the work on that one session, so an FF1 run must be ended before a seal
// can start its own encryption. Failures of the token surface as key_error, while a seal that does
// not match gives an empty result.
const std::string RECORD_ID_KEY = "record_id ff1";
const std::string CRC_SEED_KEY = "crc_seed hmac";
const std::string SEAL_KEY = "seal aes-gcm";
const std::string KEY_ID_APPLICATION = "keyresp fleet key id";

// Not const, because an attribute holds a plain void pointer to its value. They live at namespace
// scope so that the templates built below can go on pointing at them after the building function
// returns.
CK_OBJECT_CLASS SECRET_KEY = CKO_SECRET_KEY;
CK_OBJECT_CLASS DATA = CKO_DATA;

// The search template for a key, and also the first attributes of a key being created, so that
// what the ceremony writes is what the keyring later finds. The attributes point into the token's
// label and into `id`; both must outlive the vector.
std::vector<CK_ATTRIBUTE> named(const pkcs11_token& token, const std::string& id)
{
    return {attribute(CKA_CLASS, SECRET_KEY), attribute_bytes(CKA_LABEL, token.label().data(), token.label().size()),
            attribute_bytes(CKA_ID, id.data(), id.size())};
}

// The key id is a data object, told apart by its application string where the keys are told apart
// by CKA_ID. The label's storage belongs to `token`, which must outlive the result.
std::vector<CK_ATTRIBUTE> key_id_object(const pkcs11_token& token)
{
    return {attribute(CKA_CLASS, DATA), attribute_bytes(CKA_LABEL, token.label().data(), token.label().size()),
            attribute_bytes(CKA_APPLICATION, KEY_ID_APPLICATION.data(), KEY_ID_APPLICATION.size())};
}

// Insists on exactly one match. The search returns at most two handles, which is enough to tell
// none, one and several apart: 0 gives "no seal key", 2 gives "more than one seal key", both as
// key_error.
CK_OBJECT_HANDLE one(const pkcs11_session& s, const pkcs11_token& token, const std::vector<CK_ATTRIBUTE>& match,
                     const std::string& what)
{
    const auto found = s.find(match);
    if (found.size() != 1) {
        key_failure(token.name() + ": " + (found.empty() ? "no " : "more than one ") + what +
                    "; put the fleet's keys in with keyresp-admin fleet-key --pkcs11");
    }
    return found[0];
}

// FF1's AES: one encryption operation for a run, its key ready in the
// token from the first block to end_run, and no longer.
class token_aes final : public block_cipher {
public:
    token_aes(const pkcs11_session& s, CK_OBJECT_HANDLE key) : s_(s), key_(key) {}

    void encrypt(const uint8_t* in, uint8_t* out) override
    {
        CK_FUNCTION_LIST& f = s_.functions();
        // The first block of a run pays for C_EncryptInit and later blocks reuse the operation, so
        // a run of 10 blocks makes 12 calls: one init, ten updates, one final. The flag is set
        // only after the init has succeeded, so a failed init leaves nothing to end.
        if (!running_) {
            CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
            s_.check("C_EncryptInit", s_.counted(f.C_EncryptInit(s_.handle(), &ecb, key_)));
            running_ = true;
        }
        CK_ULONG len = AES_BLOCK_SIZE;
        const CK_RV rv = s_.counted(
            f.C_EncryptUpdate(s_.handle(), const_cast<uint8_t*>(in), AES_BLOCK_SIZE, out, &len));
        if (rv != CKR_OK || len != AES_BLOCK_SIZE) {
            // Must come before the check, which throws: otherwise the flag would stay set and the
            // next block would skip its init.
            end_run();
            // A short output that came with CKR_OK is turned into an error code, since check lets
            // CKR_OK pass and the caller would go on with an incomplete block.
            s_.check("C_EncryptUpdate", rv == CKR_OK ? CKR_DATA_LEN_RANGE : rv);
        }
    }

    void end_run() noexcept override
    {
        if (running_) {
            // ECB over whole blocks leaves no remainder, so this buffer only satisfies the call.
            // The result is counted but not checked, as a noexcept method has no way to report it.
            uint8_t rest[AES_BLOCK_SIZE];
            CK_ULONG len = sizeof rest;
            s_.counted(s_.functions().C_EncryptFinal(s_.handle(), rest, &len));
            running_ = false;
        }
    }

private:
    const pkcs11_session& s_;
    CK_OBJECT_HANDLE key_;
    bool running_ = false;
};

// Member order matters: the session is declared first, so it is open before the lookups use it and
// outlives the cipher that refers to it.
class in_token final : public fleet_keyring {
public:
    explicit in_token(const pkcs11_token& token)
        : s_(token.open_session(false)),
          record_id_(*s_, one(*s_, token, named(token, RECORD_ID_KEY), "record_id key")),
          crc_seed_(one(*s_, token, named(token, CRC_SEED_KEY), "crc_seed key")),
          seal_(one(*s_, token, named(token, SEAL_KEY), "seal key"))
    {
        const CK_OBJECT_HANDLE id = one(*s_, token, key_id_object(token), "key id");
        key_id_.resize(16);
        CK_ATTRIBUTE value = attribute_bytes(CKA_VALUE, key_id_.data(), key_id_.size());
        s_->check("C_GetAttributeValue", s_->counted(s_->functions().C_GetAttributeValue(s_->handle(), id, &value, 1)));
        // Catches a stored id shorter than 16 bytes. A longer one does not fit the buffer, so the
        // module reports an error and the check above throws.
        if (value.ulValueLen != key_id_.size()) {
            key_failure(token.name() + ": the key id is not 16 bytes");
        }
    }

    const byte_string& key_id() const override { return key_id_; }
    block_cipher& record_id_cipher() override { return record_id_; }

    std::array<uint8_t, MAC_SIZE> crc_seed_mac(std::span<const uint8_t> message) override
    {
        CK_FUNCTION_LIST& f = s_->functions();
        CK_MECHANISM hmac{CKM_SHA256_HMAC, nullptr, 0};
        s_->check("C_SignInit", s_->counted(f.C_SignInit(s_->handle(), &hmac, crc_seed_)));
        std::array<uint8_t, MAC_SIZE> mac{};
        CK_ULONG len = mac.size();
        s_->check("C_Sign", s_->counted(f.C_Sign(s_->handle(), const_cast<uint8_t*>(message.data()), message.size(),
                                                 mac.data(), &len)));
        if (len != MAC_SIZE) {
            key_failure("C_Sign gave a MAC of " + std::to_string(len) + " bytes");
        }
        return mac;
    }

    byte_string seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                     std::span<const uint8_t> plain) override
    {
        CK_GCM_PARAMS gcm = params(nonce, aad);
        CK_MECHANISM m{CKM_AES_GCM, &gcm, sizeof gcm};
        CK_FUNCTION_LIST& f = s_->functions();
        s_->check("C_EncryptInit", s_->counted(f.C_EncryptInit(s_->handle(), &m, seal_)));
        // GCM output is the ciphertext, as long as the plain text, with the tag appended. Any
        // other length is refused below.
        byte_string sealed(plain.size() + SEAL_TAG_SIZE);
        CK_ULONG len = sealed.size();
        s_->check("C_Encrypt", s_->counted(f.C_Encrypt(s_->handle(), const_cast<uint8_t*>(plain.data()), plain.size(),
                                                       sealed.data(), &len)));
        if (len != sealed.size()) {
            key_failure("C_Encrypt gave a sealed seed of " + std::to_string(len) + " bytes");
        }
        return sealed;
    }

    std::optional<byte_string> open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                    std::span<const uint8_t> sealed) override
    {
        // Too short to hold even a tag, so it is answered as a mismatch without a call to the
        // token.
        if (sealed.size() < SEAL_TAG_SIZE) {
            return std::nullopt;
        }
        // As large as the sealed input, which is more than the plain text needs because the tag is
        // not written out. decrypt then shrinks it.
        byte_string plain(sealed.size());
        const CK_RV rv = decrypt(nonce, aad, sealed, plain);
        if (rv == CKR_OK) {
            return plain;
        }
        // Reaches the return below only for a mismatch. Otherwise `rv` is an error, so check
        // throws key_error.
        if (!seal_mismatch(rv, [this] { return opens_its_own_seal(); })) {
            s_->check("C_Decrypt", rv);
        }
        return std::nullopt;
    }

private:
    std::unique_ptr<pkcs11_session> s_;
    token_aes record_id_;
    CK_OBJECT_HANDLE crc_seed_;
    CK_OBJECT_HANDLE seal_;
    byte_string key_id_;

    // `plain` is resized to what the token wrote.
    CK_RV decrypt(std::span<const uint8_t> nonce, std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                  byte_string& plain)
    {
        CK_GCM_PARAMS gcm = params(nonce, aad);
        CK_MECHANISM m{CKM_AES_GCM, &gcm, sizeof gcm};
        CK_FUNCTION_LIST& f = s_->functions();
        // A failed init throws here instead of being returned, so it cannot be taken for a tag
        // that does not match.
        s_->check("C_DecryptInit", s_->counted(f.C_DecryptInit(s_->handle(), &m, seal_)));
        CK_ULONG len = plain.size();
        const CK_RV rv = s_->counted(
            f.C_Decrypt(s_->handle(), const_cast<uint8_t*>(sealed.data()), sealed.size(), plain.data(), &len));
        plain.resize(rv == CKR_OK ? len : 0);
        return rv;
    }

    // Seals two known bytes and opens them again on the same session. Success shows that the token
    // and its seal key still work, which puts the blame for a general error on the record.
    bool opens_its_own_seal()
    {
        const uint8_t nonce[12] = {};
        const uint8_t known[2] = {0x6b, 0x72};
        try {
            const byte_string sealed = seal(nonce, {}, known);
            byte_string plain(sealed.size());
            return decrypt(nonce, {}, sealed, plain) == CKR_OK && plain == byte_string(known, known + 2);
        } catch (const key_error&) {
            // Swallowed so that the caller reports the C_Decrypt failure it started with, not the
            // failure of this probe.
            return false;
        }
    }

    static CK_GCM_PARAMS params(std::span<const uint8_t> nonce, std::span<const uint8_t> aad)
    {
        CK_GCM_PARAMS p{};
        p.iv_ptr = const_cast<uint8_t*>(nonce.data());
        p.iv_len = nonce.size();
        // PKCS#11 wants the nonce length in bytes and in bits: 12 bytes give 96. The structure
        // only points at the nonce and aad, so both must live until the operation is done.
        p.iv_bits = nonce.size() * 8;
        p.aad_ptr = const_cast<uint8_t*>(aad.data());
        p.aad_len = aad.size();
        p.tag_bits = SEAL_TAG_SIZE * 8;
        return p;
    }
};

}  // namespace

// The callback costs extra token calls and runs only for CKR_GENERAL_ERROR. CKR_DEVICE_REMOVED,
// for one, gives false without asking.
bool seal_mismatch(CK_RV rv, const std::function<bool()>& own_seal_opens)
{
    // Some modules (SoftHSM2 among them) tell a tag that does not match
    // only as a general error: then a seal of the token's own must open.
    return rv == CKR_ENCRYPTED_DATA_INVALID || rv == CKR_ENCRYPTED_DATA_LEN_RANGE ||
           (rv == CKR_GENERAL_ERROR && own_seal_opens());
}

std::unique_ptr<fleet_keyring> token_keyring(const pkcs11_token& token)
{
    return std::make_unique<in_token>(token);
}

void put_fleet_keys(const pkcs11_token& token, std::span<const uint8_t> fleet_key)
{
    const fleet_keys keys = derive_fleet_keys(fleet_key);
    const auto s = token.open_session(true);
    // Any one of the four objects is enough to refuse, so a partly removed fleet is not filled up
    // with keys from another one.
    if (!s->find(named(token, RECORD_ID_KEY)).empty() || !s->find(named(token, CRC_SEED_KEY)).empty() ||
        !s->find(named(token, SEAL_KEY)).empty() || !s->find(key_id_object(token)).empty()) {
        input_error(token.name() + ": the token holds a fleet under this label already; name another object, or "
                                   "remove the old one with the token's own tools first");
    }
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_KEY_TYPE aes = CKK_AES;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    struct key {
        const std::string& id;
        const secret_bytes& value;
        CK_KEY_TYPE* type;
        bool sign;
        bool decrypt;
    };
    const key made[] = {
        {RECORD_ID_KEY, keys.record_id_key, &aes, false, false},
        {CRC_SEED_KEY, keys.crc_seed_key, &generic, true, false},
        {SEAL_KEY, keys.seal_key, &aes, false, true},
    };
    std::vector<CK_OBJECT_HANDLE> created;
    CK_FUNCTION_LIST& f = s->functions();
    // CKA_TOKEN makes the object outlast the session. The handle is recorded only after a
    // successful creation, so the cleanup destroys just what this ceremony made.
    const auto create = [&](std::vector<CK_ATTRIBUTE> a) {
        a.push_back(attribute(CKA_TOKEN, yes));
        a.push_back(attribute(CKA_MODIFIABLE, no));
        CK_OBJECT_HANDLE h = 0;
        s->check("C_CreateObject", s->counted(f.C_CreateObject(s->handle(), a.data(), a.size(), &h)));
        created.push_back(h);
    };
    try {
        for (const key& k : made) {
            std::vector<CK_ATTRIBUTE> a = named(token, k.id);
            // Sensitive and never extractable: the token computes with the
            // key and gives it to nobody, itself wrapped included. One use
            // each, so that no key can be turned to another purpose.
            a.push_back(attribute(CKA_KEY_TYPE, *k.type));
            a.push_back(attribute(CKA_PRIVATE, yes));
            a.push_back(attribute(CKA_SENSITIVE, yes));
            a.push_back(attribute(CKA_EXTRACTABLE, no));
            // With the table above, record_id gets encrypt alone, crc_seed gets sign alone, and
            // seal gets encrypt and decrypt.
            a.push_back(attribute(CKA_ENCRYPT, k.sign ? no : yes));
            a.push_back(attribute(CKA_DECRYPT, k.decrypt ? yes : no));
            a.push_back(attribute(CKA_SIGN, k.sign ? yes : no));
            a.push_back(attribute(CKA_VERIFY, no));
            a.push_back(attribute(CKA_WRAP, no));
            a.push_back(attribute(CKA_UNWRAP, no));
            a.push_back(attribute(CKA_DERIVE, no));
            a.push_back(attribute_bytes(CKA_VALUE, k.value.data(), k.value.size()));
            create(a);
        }
        std::vector<CK_ATTRIBUTE> a = key_id_object(token);
        // Not private, so it can be read without a login, unlike the keys.
        a.push_back(attribute(CKA_PRIVATE, no));
        a.push_back(attribute_bytes(CKA_VALUE, keys.key_id.data(), keys.key_id.size()));
        create(a);
    } catch (...) {
        // Results are counted but not checked, so that the error that stopped the ceremony is the
        // one rethrown.
        for (const CK_OBJECT_HANDLE h : created) {
            s->counted(f.C_DestroyObject(s->handle(), h));
        }
        throw;
    }
}
