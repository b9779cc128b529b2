// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
/* wolfCrypt for keyresp on the device: exactly what f3 needs, an RSA public
 * key from its modulus and exponent, wc_RsaSSL_VerifyInline and SHA-256. Used
 * with WOLFSSL_USER_SETTINGS, for the mipsel device and for the same
 * profile built for the host. */
#ifndef KEYRESP_WOLFCRYPT_USER_SETTINGS_H
#define KEYRESP_WOLFCRYPT_USER_SETTINGS_H

/* No TLS, no file system, no threads, no RNG: one verification per process. */
#define WOLFCRYPT_ONLY
#define SINGLE_THREADED
#define NO_FILESYSTEM
#define NO_WRITEV
#define NO_DEV_RANDOM
#define WC_NO_RNG
#define NO_ERROR_STRINGS
#define NO_WOLFSSL_MEMORY
#define WOLFSSL_NO_ASM

/* No heap. The key's big numbers are fixed arrays inside RsaKey, and
 * scratch numbers live on the stack (no WOLFSSL_SMALL_STACK). The one
 * allocation on f3's path is the copy of the signature that the non-inline
 * wc_RsaSSL_Verify would make (RsaPrivateDecryptEx, freed by
 * wc_RsaCleanup); without malloc it works in the caller's output buffer
 * instead. Any other XMALLOC is NULL, so a path that needed the heap would
 * fail its check rather than link an allocator. */
#define WOLFSSL_NO_MALLOC

/* RSA, signature verification only, in place (f3 checks the signature in
 * its own buffer). No blinding and no constant-time padding check: there
 * is no private key and no secret to hide. */
#define WOLFSSL_RSA_PUBLIC_ONLY
#define WOLFSSL_RSA_VERIFY_ONLY
#define WOLFSSL_RSA_VERIFY_INLINE
#define WC_NO_RSA_OAEP
#undef  WC_RSA_BLINDING

/* Multiple precision: the SP integer code. WOLFSSL_SP_MATH without _ALL
 * refuses 1024-bit keys; SP_INT_BITS covers the largest key a build may
 * carry. */
#define WOLFSSL_SP_MATH_ALL
#define SP_INT_BITS 4096
#define WOLFSSL_SP_SMALL

/* Small code over fast code where f3 hardly notices: every 4 KiB page of
 * keyresp's text costs each request, f1 and f2 included, over a thousand
 * instructions of the device's kernel to map and unmap, run or not
 * (bench/guest_cost.py). SHA-256 in a loop instead of unrolled rounds, and
 * division by half words instead of a 64-bit division helper: together
 * 1.8 KB less, for about 0.2% more instructions in f3. */
#define USE_SLOW_SHA256
#define WOLFSSL_SP_DIV_WORD_HALF

/* Algorithms that f3 never touches. NO_DH is not set: together with
 * WOLFSSL_RSA_PUBLIC_ONLY it does not compile in this version; dh.c is
 * simply not built. */
#define NO_AES
#define NO_DES3
#define NO_RC4
#define NO_MD4
#define NO_MD5
#define NO_SHA
#define NO_HMAC
#define NO_PWDBASED
#define NO_DSA
#define NO_OLD_TLS
#define NO_PSK
#define NO_ASN_TIME
#define NO_CODING
#define NO_SIG_WRAPPER
#define WOLFSSL_NO_PEM

#endif
