// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/admin.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

// clang-format off
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/asn_public.h>
#include <wolfssl/wolfcrypt/random.h>
#include <wolfssl/wolfcrypt/rsa.h>
#include <wolfssl/wolfcrypt/sha256.h>
// clang-format on

#include "codec/base64.h"
#include "codec/crc16.h"

namespace {

// A key-record file is a bare run of these records with no header. Bytes 0 to 7 of a record are
// its record_id and bytes 8 and 9, high byte first, are the value check_f1 starts the CRC from.
// Record i therefore begins at byte i * 10.
constexpr size_t RECORD_SIZE = 10;
constexpr size_t MIN_RECORDS = 1024;
constexpr size_t MAX_RECORDS = 419430;

[[noreturn]] void fail(int code, const std::string& message)
{
    throw admin_error{code, message};
}

// Reads errno as it stands at the call, so it must run before any other call that could overwrite
// errno.
std::string reason()
{
    return std::strerror(errno);
}

// The limit is inclusive: a file of exactly limit bytes is returned. It is tested after each
// chunk, so an oversized file is given up at most one 65,536-byte chunk past the limit, not read
// to its end.
byte_string read_file(const std::string& path, size_t limit)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        fail(ADMIN_INPUT_ERROR, path + ": " + reason());
    }
    byte_string content;
    char buf[65536];
    // The last chunk is usually short: read then reports failure although gcount is above zero, so
    // the second test keeps those bytes. The loop ends on a read that delivers nothing.
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        content.insert(content.end(), buf, buf + f.gcount());
        if (content.size() > limit) {
            fail(ADMIN_INPUT_ERROR, path + ": larger than " + std::to_string(limit) + " bytes");
        }
    }
    // End of file also makes read fail, so only badbit tells a real read error from a normal end.
    if (f.bad()) {
        fail(ADMIN_INPUT_ERROR, path + ": read error");
    }
    return content;
}

// Ties wolfCrypt's generator to a scope, so it is freed on every way out, a thrown admin_error
// included. Copying is deleted because two owners would free the same state twice. If wc_InitRng
// fails the constructor throws and the destructor does not run.
struct rng {
    WC_RNG r{};
    rng()
    {
        if (wc_InitRng(&r) != 0) {
            fail(ADMIN_INPUT_ERROR, "the random source cannot be started");
        }
    }
    ~rng() { wc_FreeRng(&r); }
    rng(const rng&) = delete;
    rng& operator=(const rng&) = delete;
};

// The same ownership rule as rng, for a key: an rsa_key starts empty and is filled by
// load_private, load_public or wc_MakeRsaKey.
struct rsa_key {
    RsaKey k{};
    rsa_key()
    {
        if (wc_InitRsaKey(&k, nullptr) != 0) {
            fail(ADMIN_INPUT_ERROR, "cannot prepare an RSA key");
        }
    }
    ~rsa_key() { wc_FreeRsaKey(&k); }
    rsa_key(const rsa_key&) = delete;
    rsa_key& operator=(const rsa_key&) = delete;
};

byte_string sha256(const std::string& message)
{
    byte_string digest(WC_SHA256_DIGEST_SIZE);
    wc_Sha256 sha;
    if (wc_InitSha256(&sha) != 0 ||
        wc_Sha256Update(&sha, reinterpret_cast<const byte*>(message.data()), static_cast<word32>(message.size())) != 0 ||
        wc_Sha256Final(&sha, digest.data()) != 0) {
        fail(ADMIN_INPUT_ERROR, "SHA-256 failed");
    }
    return digest;
}

// PEM (any of the usual private-key forms) or DER; returns DER.
byte_string key_der(const std::string& path, bool is_private)
{
    // The cap of 1 << 20 bytes also keeps the size well inside the int that the PEM calls take.
    const byte_string file = read_file(path, 1 << 20);
    const std::string text(file.begin(), file.end());
    // Without a PEM header the bytes are passed on unchecked as DER; the decode in load_private or
    // load_public is what rejects a file that holds no key.
    if (text.find("-----BEGIN") == std::string::npos) {
        return file;
    }
    // Base64 spends four characters on three bytes, so the DER inside a PEM file is shorter than
    // the file and a buffer of the file's size is enough.
    byte_string der(file.size());
    const int n = is_private
                      ? wc_KeyPemToDer(file.data(), static_cast<int>(file.size()), der.data(),
                                       static_cast<int>(der.size()), nullptr)
                      : wc_PubKeyPemToDer(file.data(), static_cast<int>(file.size()), der.data(),
                                          static_cast<int>(der.size()));
    if (n <= 0) {
        fail(ADMIN_INPUT_ERROR, path + ": not a PEM " + (is_private ? "private" : "public") + " key");
    }
    der.resize(static_cast<size_t>(n));
    return der;
}

void load_private(const std::string& path, rsa_key& key)
{
    const byte_string der = key_der(path, true);
    // The decoder takes its start offset from here and moves it past what it has read, so it must
    // begin at 0.
    word32 at = 0;
    if (wc_RsaPrivateKeyDecode(der.data(), &at, &key.k, static_cast<word32>(der.size())) != 0) {
        fail(ADMIN_INPUT_ERROR, path + ": not an RSA private key");
    }
}

void load_public(const std::string& path, rsa_key& key)
{
    const byte_string der = key_der(path, false);
    word32 at = 0;
    if (wc_RsaPublicKeyDecode(der.data(), &at, &key.k, static_cast<word32>(der.size())) != 0) {
        fail(ADMIN_INPUT_ERROR, path + ": not an RSA public key");
    }
}

std::string pem(const byte_string& der, int type)
{
    // Base64 makes the data a third longer, and line breaks and the BEGIN and END lines come on
    // top. 1,200 bytes of DER give 1,600 characters before those, against a buffer of 2,656. The
    // result is cut to the length reported.
    std::string out(der.size() * 2 + 256, '\0');
    const int n = wc_DerToPem(der.data(), static_cast<word32>(der.size()), reinterpret_cast<byte*>(out.data()),
                              static_cast<word32>(out.size()), type);
    if (n <= 0) {
        fail(ADMIN_INPUT_ERROR, "cannot write the key as PEM");
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

// Each call starts and frees its own generator, so callers share no state. For n of 0 the
// generator is not asked and the result is empty.
byte_string random_bytes(size_t n)
{
    rng r;
    byte_string out(n);
    if (n > 0 && wc_RNG_GenerateBlock(&r.r, out.data(), static_cast<word32>(n)) != 0) {
        fail(ADMIN_INPUT_ERROR, "the random source failed");
    }
    return out;
}

std::string to_base64(const byte_string& bytes)
{
    std::string text(base64_encoded_len(static_cast<uint32_t>(bytes.size())), '\0');
    base64_encode(bytes.data(), static_cast<uint32_t>(bytes.size()), text.data(), nullptr);
    return text;
}

std::optional<byte_string> decode_strict(const std::string& text)
{
    // Room for three bytes per started group of four characters, plus one: 32 characters give 8
    // groups and a buffer of 25. The decoder then reports the real length in n.
    byte_string out(3 * ((text.size() + 3) / 4) + 1);
    int32_t n = 0;
    if (base64_decode(text.data(), static_cast<uint32_t>(text.size()), out.data(), &n) != 0) {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(n));
    // Only text that this tool would have written: it round-trips.
    if (to_base64(out) != text) {
        return std::nullopt;
    }
    return out;
}

std::string to_hex(const uint8_t* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // High half first, so the byte 0x4f becomes "4f" and n bytes give 2n digits.
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

byte_string read_key_file(const std::string& path)
{
    // The largest file let through is 419,430 * 10 = 4,194,300 bytes, so the test below needs to
    // look only at the lower bound and the remainder. 10,240 bytes pass as 1,024 records; 10,245
    // bytes leave a remainder of 5 and are refused.
    const byte_string file = read_file(path, MAX_RECORDS * RECORD_SIZE);
    if (file.size() % RECORD_SIZE != 0 || file.size() / RECORD_SIZE < MIN_RECORDS) {
        fail(ADMIN_INPUT_ERROR, path + ": " + std::to_string(file.size()) +
                                    " bytes is not a key-record file (10-byte records, 1,024 to 419,430 of them)");
    }
    return file;
}

void write_new_file(const std::string& path, const byte_string& content, bool force)
{
    // An early answer for the common case, before anything is written; the link below is what
    // enforces the rule.
    if (!force && access(path.c_str(), F_OK) == 0) {
        fail(ADMIN_INPUT_ERROR, path + ": exists (use --force to replace it)");
    }
    // Written beside its final place and renamed into it, so that no reader
    // ever sees half a file.
    std::string temp = path + ".XXXXXX";
    // The temporary name is in the same directory as the target, since rename and link do not work
    // across file systems. mkstemp replaces the X characters in temp itself, which is why the
    // string must be writable.
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        fail(ADMIN_INPUT_ERROR, path + ": " + reason());
    }
    size_t done = 0;
    bool ok = fchmod(fd, 0600) == 0;
    // write may take only part of the data; done moves on by what it took and the rest is offered
    // again. A result of zero or less ends the loop as a failure.
    while (ok && done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // The data is flushed to the disk before the name is put in place, so that the final name does
    // not come to refer to content still unwritten.
    ok = ok && fsync(fd) == 0;
    // Taken before close and unlink, either of which can change errno.
    const std::string why = reason();
    // close stands first in the expression so that the descriptor is released even when an earlier
    // step failed.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(temp.c_str());
        fail(ADMIN_INPUT_ERROR, path + ": " + why);
    }
    // Without --force a link, which fails on an existing name, puts the file
    // in place: a file that appeared since the check above is not replaced.
    const bool placed = force ? rename(temp.c_str(), path.c_str()) == 0 : link(temp.c_str(), path.c_str()) == 0;
    // Saved before unlink, which sets errno itself after a successful rename because the temporary
    // name is then gone. After a link the file has two names, and the unlink removes the temporary
    // one.
    const int err = errno;
    const std::string why_place = reason();
    unlink(temp.c_str());
    if (!placed) {
        fail(ADMIN_INPUT_ERROR, path + ": " + (err == EEXIST ? "exists (use --force to replace it)" : why_place));
    }
}

// Draws whole records at random, then makes the ids distinct. The ids matter to check_f1, which
// accepts an answer only when exactly one record carries its id.
byte_string make_records(uint32_t count)
{
    if (count < MIN_RECORDS || count > MAX_RECORDS) {
        fail(ADMIN_INPUT_ERROR, "--count must be 1,024 to 419,430");
    }
    byte_string file = random_bytes(static_cast<size_t>(count) * RECORD_SIZE);
    std::set<byte_string> seen;
    for (size_t i = 0; i < count; i++) {
        uint8_t* id = file.data() + i * RECORD_SIZE;
        // insert reports false for an id already seen. Only the 8 id bytes are drawn again, bytes
        // 8 and 9 stay, and the loop repeats because the new id could collide too.
        while (!seen.insert(byte_string(id, id + 8)).second) {
            const byte_string fresh = random_bytes(8);
            std::copy(fresh.begin(), fresh.end(), id);
        }
    }
    return file;
}

// Finds the record an answer names and recomputes its CRC. Unusable input throws; an answer that
// is well formed but wrong comes back with valid false, so the caller can still show what was
// compared.
f1_check check_f1(const byte_string& key_file, const std::string& challenge, const std::string& answer)
{
    std::string word = answer;
    const size_t tag = word.find("f1rsp:");
    if (tag != std::string::npos) {
        // The tag is 6 characters long and may stand anywhere in the text; whatever precedes it is
        // dropped.
        word = word.substr(tag + 6);
    }
    // Line ends and trailing blanks have to go first, because decode_strict refuses text that does
    // not round-trip exactly.
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) {
        word.pop_back();
    }
    const auto decoded = decode_strict(word);
    if (!decoded || decoded->size() != 22) {
        fail(ADMIN_INPUT_ERROR, "the answer is not the base64 of a 22-byte f1 answer");
    }
    // The challenge decodes as keyresp decodes it: the complete bytes.
    byte_string challenge_bytes(3 * ((challenge.size() + 3) / 4) + 1);
    int32_t n = 0;
    // The length is tested first, so a challenge of 64 characters or more never reaches the
    // decoder.
    if (challenge.size() > 63 ||
        base64_decode(challenge.data(), static_cast<uint32_t>(challenge.size()), challenge_bytes.data(), &n) != 0) {
        fail(ADMIN_INPUT_ERROR, "the challenge is not a base64 word of at most 63 characters");
    }
    challenge_bytes.resize(static_cast<size_t>(n));

    f1_check c;
    // The 22 bytes are 8 of record_id, 2 of CRC with the high byte first, and 12 of nonce.
    c.record_id.assign(decoded->begin(), decoded->begin() + 8);
    c.received_crc = static_cast<uint16_t>((*decoded)[8] << 8 | (*decoded)[9]);
    c.nonce.assign(decoded->begin() + 10, decoded->end());
    // The scan goes on after a hit so that matches lists duplicates as well.
    for (size_t i = 0; i < key_file.size() / RECORD_SIZE; i++) {
        if (std::equal(c.record_id.begin(), c.record_id.end(), key_file.begin() + static_cast<std::ptrdiff_t>(i * RECORD_SIZE))) {
            c.matches.push_back(static_cast<uint32_t>(i));
        }
    }
    // With no match or several there is no single record to compute from, so expected_crc stays 0
    // and valid stays false.
    if (c.matches.size() == 1) {
        const uint8_t* record = key_file.data() + c.matches[0] * RECORD_SIZE;
        byte_string crc_in = c.nonce;
        crc_in.insert(crc_in.end(), challenge_bytes.begin(), challenge_bytes.end());
        // The record's last two bytes seed the CRC: 0x12 and 0x34 start it at 0x1234. It then runs
        // over the nonce followed by the challenge, and swapping the two would change the result.
        c.expected_crc = crc16_update(crc_in.data(), static_cast<uint32_t>(crc_in.size()),
                                      static_cast<uint16_t>(record[8] << 8 | record[9]));
        c.valid = c.expected_crc == c.received_crc;
    }
    return c;
}

void keygen(int bits, const std::string& private_path, const std::string& public_path, bool force)
{
    if (bits != 1024 && bits != 2048 && bits != 3072 && bits != 4096) {
        fail(ADMIN_INPUT_ERROR, "--bits must be 1024, 2048, 3072 or 4096");
    }
    rng r;
    rsa_key key;
    if (wc_MakeRsaKey(&key.k, bits, WC_RSA_EXPONENT, &r.r) != 0) {
        fail(ADMIN_INPUT_ERROR, "RSA key generation failed");
    }
    // The private key's DER holds several numbers of modulus or half-modulus size. For 2048 bits
    // the modulus is 256 bytes and the buffer 2,816; the public key below needs little more than
    // the modulus and gets 384.
    byte_string der(static_cast<size_t>(bits) / 8 * 10 + 256);
    int n = wc_RsaKeyToDer(&key.k, der.data(), static_cast<word32>(der.size()));
    if (n <= 0) {
        fail(ADMIN_INPUT_ERROR, "cannot encode the private key");
    }
    der.resize(static_cast<size_t>(n));
    const std::string private_pem = pem(der, PRIVATEKEY_TYPE);
    der.assign(static_cast<size_t>(bits) / 8 + 128, 0);
    n = wc_RsaKeyToPublicDer(&key.k, der.data(), static_cast<word32>(der.size()));
    if (n <= 0) {
        fail(ADMIN_INPUT_ERROR, "cannot encode the public key");
    }
    der.resize(static_cast<size_t>(n));
    const std::string public_pem = pem(der, PUBLICKEY_TYPE);
    // Both names are checked before either file is written, so an existing public key file does
    // not leave a new private key behind without its partner.
    if (!force) {
        for (const std::string& p : {private_path, public_path}) {
            if (access(p.c_str(), F_OK) == 0) {
                fail(ADMIN_INPUT_ERROR, p + ": exists (use --force to replace it)");
            }
        }
    }
    write_new_file(private_path, byte_string(private_pem.begin(), private_pem.end()), true);
    write_new_file(public_path, byte_string(public_pem.begin(), public_pem.end()), true);
    // write_new_file creates files with mode 0600; the public half is opened to other readers
    // here.
    chmod(public_path.c_str(), 0644);
}

std::string sign(const std::string& private_path, const std::string& message)
{
    rsa_key key;
    load_private(private_path, key);
    rng r;
    // The private-key operation draws on this generator for blinding where wolfCrypt is built with
    // it, so r has to live until signing is done.
    wc_RsaSetRNG(&key.k, &r.r);
    const byte_string digest = sha256(message);
    // A signature is as long as the modulus: 256 bytes for a 2048-bit key, which to_base64 turns
    // into 344 characters.
    byte_string signature(static_cast<size_t>(wc_RsaEncryptSize(&key.k)));
    const int n = wc_RsaSSL_Sign(digest.data(), static_cast<word32>(digest.size()), signature.data(),
                                 static_cast<word32>(signature.size()), &key.k, &r.r);
    if (n <= 0) {
        fail(ADMIN_INPUT_ERROR, private_path + ": signing failed");
    }
    signature.resize(static_cast<size_t>(n));
    return to_base64(signature);
}

// Returns false for a well-formed signature that does not match. A signature that is not strict
// base64, or not as long as the key's modulus, throws instead.
bool verify(const std::string& public_path, const std::string& signature, const std::string& message)
{
    rsa_key key;
    load_public(public_path, key);
    const auto sig = decode_strict(signature);
    const auto size = static_cast<size_t>(wc_RsaEncryptSize(&key.k));
    if (!sig || sig->size() != size) {
        fail(ADMIN_INPUT_ERROR, "the signature is not the base64 of " + std::to_string(size) + " bytes");
    }
    byte_string payload(size);
    const int n = wc_RsaSSL_Verify(sig->data(), static_cast<word32>(sig->size()), payload.data(),
                                   static_cast<word32>(payload.size()), &key.k);
    const byte_string digest = sha256(message);
    // n is the length of the unpadded payload, or negative on failure, so testing it first also
    // covers a failed call. The payload must be the bare 32-byte digest: one with the usual
    // 19-byte SHA-256 prefix would be 51 bytes long and is refused.
    return n == static_cast<int>(digest.size()) && std::equal(digest.begin(), digest.end(), payload.begin());
}
