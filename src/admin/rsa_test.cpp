// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/rsa.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "admin/error.h"
#include "support/fixtures.h"
#include "support/model.h"
#include "support/openssl_sign.h"
#include "support/run_program.h"

namespace {

// Checks signing, verification and key generation against openssl as an independent second
// implementation. Signatures are compared byte for byte in one direction, and in the other a
// signature by openssl with a freshly generated key must verify here. The fixed keys come from the
// source tree, while generated ones go to a temporary directory.
const std::string KEYS = KEYRESP_SOURCE_DIR "/tests/keys/";

// PKCS#1 v1.5 signing is deterministic: the same bytes as openssl's, for
// each key size.
TEST(AdminRsa, SignaturesAreOpensslsAndVerify)
{
    for (const std::string name : {"test-only", "test-only-2048"}) {
        const std::string message = "unlock door 7";
        const std::string signature = sign(KEYS + name + "-signing-key.pem", message);
        EXPECT_EQ(signature, model_base64_encode(openssl_sign_raw_digest(KEYS + name + "-signing-key.pem", message)));
        const std::string pub = KEYS + name + "-verify-key.pem";
        EXPECT_TRUE(verify(pub, signature, message)) << name;
        EXPECT_FALSE(verify(pub, signature, message + " ")) << name;
        // The foreign key must have the same size as the verifying one; otherwise verify would
        // throw instead of returning false.
        EXPECT_FALSE(verify(KEYS + "test-only-verify-key.pem", sign(KEYS + "test-only-other-signing-key.pem", message),
                            message));
        // Dropping 4 characters leaves valid base64 that is 3 bytes short, so this reaches the
        // size check and not the decoder's refusal.
        EXPECT_THROW(verify(pub, signature.substr(4), message), admin_error) << name;
    }
    // The usual form, with a DigestInfo, is not the one f3 takes.
    const std::string wrapped =
        model_base64_encode(openssl_sign_digest_info(KEYS + "test-only-signing-key.pem", "m"));
    // The signature is sound and of the right size, so it is only the recovered payload that
    // differs: false, not an exception.
    EXPECT_FALSE(verify(KEYS + "test-only-verify-key.pem", wrapped, "m"));
}

TEST(AdminRsa, KeygenWritesAPairThatOpensslReads)
{
    temp_dir dir;
    const std::string priv = dir.file("p.pem");
    const std::string pub = dir.file("q.pem");
    keygen(1024, priv, pub, false);
    struct stat st {};
    ASSERT_EQ(stat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The argument list starts with the program's own name, as argv[0].
    const program_result text = run_program("/usr/bin/openssl", {"openssl", "pkey", "-pubin", "-in", pub, "-noout", "-text"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("Public-Key: (1024 bit)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Exponent: 65537"), std::string::npos);
    EXPECT_TRUE(verify(pub, model_base64_encode(openssl_sign_raw_digest(priv, "x")), "x"));

    // One existing file is enough to refuse, even though the other path is free.
    EXPECT_THROW(keygen(1024, priv, dir.file("other.pem"), false), admin_error);
    EXPECT_THROW(keygen(1000, dir.file("a"), dir.file("b"), false), admin_error);
}

}  // namespace
